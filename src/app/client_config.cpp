#include "app/client_config.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/describe/enum_from_string.hpp>
#include <boost/describe/enum_to_string.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "common/atomic_write.hpp"
#include "common/secrets/secrets.hpp"
#include "common/unicode_trim.hpp"
#include "core/json/document.hpp"

namespace quarn::app {
namespace json = core::json;
namespace secrets = common::secrets;

namespace {

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// ---- Lenient reading ---------------------------------------------------------------------------------

// Calls `fn` with each member's key and the text of its value. Fails when `text` is not one
// well-formed JSON object.
template <class Fn>
expected<void, std::string> for_each_member(std::string_view text, Fn&& fn) {
    json::Reader r(text);
    if (!r.begin_object()) return unexpected(r.error().message());
    std::string key;
    for (bool first = true;; first = false) {
        std::string_view key_view;
        auto next = r.next_member(first, key_view);
        if (next == json::Reader::Next::Error) return unexpected(r.error().message());
        if (next == json::Reader::Next::End) break;
        key.assign(key_view);
        const std::size_t start = r.checkpoint().pos;
        if (!r.skip_value()) return unexpected(r.error().message());
        fn(key, text.substr(start, r.checkpoint().pos - start));
    }
    if (!r.at_end()) {
        r.fail_here("trailing characters");
        return unexpected(r.error().message());
    }
    return {};
}

// Collects the members of one object of the file, each read on its own.
class LenientObject {
public:
    LenientObject(std::string path, std::vector<std::string>& warnings)
        : path_(std::move(path)), warnings_(warnings) {}

    // Reads `value_text` into `out` when it fits; otherwise warns and leaves `out` as it is.
    template <class T>
    void read(std::string_view key, std::string_view value_text, T& out) {
        if (!first_sight(key)) return;
        auto value = json::read_document<T>(value_text);
        if (!value) {
            warn(key, value.error().description);
            return;
        }
        out = std::move(*value);
    }

    // A key given twice keeps its first value.
    bool first_sight(std::string_view key) {
        if (std::find(seen_.begin(), seen_.end(), key) != seen_.end()) {
            warn(key, "duplicate field");
            return false;
        }
        seen_.emplace_back(key);
        return true;
    }

    void warn(std::string_view key, std::string_view description) {
        warnings_.push_back(member_path(key) + ": " + std::string(description));
    }
    std::string member_path(std::string_view key) const {
        return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
    }
    std::vector<std::string>& warnings() { return warnings_; }

private:
    std::string path_;
    std::vector<std::string>& warnings_;
    std::vector<std::string> seen_;
};

ClientManagedServer read_server(std::string_view text, const std::string& path,
                                std::vector<std::string>& warnings) {
    ClientManagedServer server;
    LenientObject object(path, warnings);
    auto result = for_each_member(text, [&](const std::string& key, std::string_view value) {
        if (key == "id")
            object.read(key, value, server.id);
        else if (key == "name")
            object.read(key, value, server.name);
        else if (key == "host")
            object.read(key, value, server.host);
        else if (key == "secret_key")
            object.read(key, value, server.secret_key);
        else if (key == "strict_tls")
            object.read(key, value, server.strict_tls);
        else if (key == "ca_pem")
            object.read(key, value, server.ca_pem);
        else if (key == "pinned_key")
            object.read(key, value, server.pinned_key);
    });
    (void)result;  // the caller checked that the element is an object and the text is well formed
    // A stored key is decrypted for use; one that cannot be stays as stored (logins then fail).
    if (!server.secret_key.empty())
        server.secret_key = secrets::deserialize_server_secret_key(server.secret_key);
    return server;
}

void read_servers(std::string_view text, LenientObject& root, std::vector<ClientManagedServer>& out) {
    if (!root.first_sight("servers")) return;
    json::Reader r(text);
    if (r.peek() != json::Token::Array) {
        root.warn("servers", "invalid type: " + r.describe_next() + ", expected a sequence");
        return;
    }
    r.begin_array();
    std::vector<ClientManagedServer> servers;
    for (std::size_t index = 0;; ++index) {
        auto next = r.next_element(index == 0);
        if (next != json::Reader::Next::Item) break;  // the whole text was checked as well formed
        const std::size_t start = r.checkpoint().pos;
        const bool is_object = r.peek() == json::Token::Object;
        if (!r.skip_value()) break;
        const std::string path = root.member_path("servers") + "[" + std::to_string(index) + "]";
        if (!is_object) {
            root.warnings().push_back(path +
                                      ": invalid type, expected struct ClientManagedServer; entry skipped");
            continue;
        }
        servers.push_back(read_server(text.substr(start, r.checkpoint().pos - start), path, root.warnings()));
    }
    out = std::move(servers);
}

// ---- Writing -----------------------------------------------------------------------------------------

expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view text) {
    return common::atomic_write(path, text, true);
}

std::string read_whole_file(const std::filesystem::path& path, std::error_code& ec) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ec = std::make_error_code(std::errc::io_error);
        return {};
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) ec = std::make_error_code(std::errc::io_error);
    return std::move(buffer).str();
}

}  // namespace

// ---- Window themes -----------------------------------------------------------------------------------

WindowThemeConfig window_theme_to_config(WindowTheme theme) {
    switch (theme) {
        case WindowTheme::Aurora:
            return WindowThemeConfig::Aurora;
        case WindowTheme::Frost:
            return WindowThemeConfig::Frost;
        case WindowTheme::Amber:
            return WindowThemeConfig::Amber;
        case WindowTheme::Nebula:
            return WindowThemeConfig::Nebula;
        case WindowTheme::Anime:
            return WindowThemeConfig::Anime;
        case WindowTheme::Cosmos:
            return WindowThemeConfig::Cosmos;
        case WindowTheme::Cyber:
            return WindowThemeConfig::Cyber;
        case WindowTheme::Inkpaint:
            return WindowThemeConfig::Inkpaint;
    }
    return WindowThemeConfig::Aurora;
}

WindowTheme window_theme_from_config(WindowThemeConfig theme) {
    switch (theme) {
        case WindowThemeConfig::Aurora:
            return WindowTheme::Aurora;
        case WindowThemeConfig::Frost:
            return WindowTheme::Frost;
        case WindowThemeConfig::Amber:
            return WindowTheme::Amber;
        case WindowThemeConfig::Nebula:
            return WindowTheme::Nebula;
        case WindowThemeConfig::Anime:
            return WindowTheme::Anime;
        case WindowThemeConfig::Cosmos:
            return WindowTheme::Cosmos;
        case WindowThemeConfig::Cyber:
            return WindowTheme::Cyber;
        case WindowThemeConfig::Inkpaint:
            return WindowTheme::Inkpaint;
    }
    return WindowTheme::Aurora;
}

// ---- Files -------------------------------------------------------------------------------------------

expected<std::filesystem::path, std::string> user_home_dir() {
    for (const char* name : {"USERPROFILE", "HOME"}) {
        if (auto value = env_value(name); value && !value->empty()) return std::filesystem::path(*value);
    }
    return unexpected(std::string("unable to determine user home directory"));
}

expected<std::filesystem::path, std::string> config_file_path() {
    if (auto value = env_value("TERMINAL_CLIENT_CONFIG_FILE")) return std::filesystem::path(*value);
    auto home = user_home_dir();
    if (!home) return unexpected(home.error());
    return *home / ".ostrelterminal" / "client.json";
}

expected<std::string, std::string> serialize_client_config(const ClientConfig& config) {
    ClientConfig stored = config;
    stored.version = 1;
    for (auto& server : stored.servers) {
        auto key = secrets::normalize_server_secret_key_for_storage(server.secret_key);
        if (!key)
            return unexpected("Failed to protect the secret key of server " + server.name + ": " +
                              key.error());
        server.secret_key = std::move(*key);
    }
    return json::write_document(stored, json::Style::Pretty);
}

expected<void, std::string> persist_to_path(const std::filesystem::path& path, const ClientConfig& config,
                                            const ConfigFileWriter& writer) {
    auto text = serialize_client_config(config);
    if (!text) return unexpected(text.error());
    return writer ? writer(path, *text) : write_private_file(path, *text);
}

expected<ParsedClientConfig, std::string> parse_client_config(std::string_view text) {
    ParsedClientConfig parsed;
    ClientConfig& c = parsed.config;
    LenientObject root("", parsed.warnings);
    auto result = for_each_member(text, [&](const std::string& key, std::string_view value) {
        if (key == "version")
            root.read(key, value, c.version);
        else if (key == "theme_mode")
            root.read(key, value, c.theme_mode);
        else if (key == "window_theme")
            root.read(key, value, c.window_theme);
        else if (key == "language")
            root.read(key, value, c.language);
        else if (key == "font")
            root.read(key, value, c.font);
        else if (key == "terminal_font_size")
            root.read(key, value, c.terminal_font_size);
        else if (key == "terminal_font")
            root.read(key, value, c.terminal_font);
        else if (key == "terminal_theme")
            root.read(key, value, c.terminal_theme);
        else if (key == "editor_font")
            root.read(key, value, c.editor_font);
        else if (key == "editor_font_size")
            root.read(key, value, c.editor_font_size);
        else if (key == "editor_tab_width")
            root.read(key, value, c.editor_tab_width);
        else if (key == "server_index")
            root.read(key, value, c.server_index);
        else if (key == "servers")
            read_servers(value, root, c.servers);
        else if (key == "microphone_device_key")
            root.read(key, value, c.microphone_device_key);
        else if (key == "windows_explorer_context_menu")
            root.read(key, value, c.windows_explorer_context_menu);
        else if (key == "linux_file_manager_context_menu")
            root.read(key, value, c.linux_file_manager_context_menu);
    });
    if (!result) return unexpected(result.error());
    c.version = 1;
    return parsed;
}

LoadedClientConfig load_client_config_from(const std::filesystem::path& path) {
    LoadedClientConfig loaded;
    auto fail = [&](const std::string& error) {
        spdlog::warn("Failed to load client config, using defaults: {}", error);
        loaded.config = ClientConfig{};
    };
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        if (auto written = persist_to_path(path, ClientConfig{}); !written) fail(written.error());
        return loaded;
    }
    std::string text = read_whole_file(path, ec);
    if (ec) {
        fail("Failed to read " + path.string() + ": " + ec.message());
        return loaded;
    }
    auto parsed = parse_client_config(text);
    if (!parsed) {
        // Kept beside the file: the next persist would otherwise overwrite it with the defaults.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        std::filesystem::path copy = path;
        copy += ".broken-" + std::to_string(seconds);
        std::string error = parsed.error();
        if (auto kept = write_private_file(copy, text)) {
            loaded.broken_copy = copy;
            error += " (the file was kept as " + copy.string() + ")";
        } else {
            error += " (a copy could not be kept: " + kept.error() + ")";
        }
        fail(error);
        return loaded;
    }
    loaded.config = std::move(parsed->config);
    loaded.warnings = std::move(parsed->warnings);
    for (const auto& warning : loaded.warnings)
        spdlog::warn("[config] client.json: a bad value was reset to its default: {}", warning);
    return loaded;
}

LoadedClientConfig load_client_config() {
    auto path = config_file_path();
    if (!path) {
        spdlog::warn("Failed to load client config, using defaults: {}", path.error());
        return {};
    }
    return load_client_config_from(*path);
}

// ---- Local server ------------------------------------------------------------------------------------

LocalServerConfig parse_local_server_config(std::string_view text) {
    auto root = json::read_document<LocalTerminalServerConfig>(text);
    if (!root || !root->server) return {};
    return *root->server;
}

ClientManagedServer local_server_entry(const LocalServerConfig& settings) {
    ClientManagedServer entry;
    entry.id = non_empty_or(settings.server_id.value_or(""), "local");
    entry.name = non_empty_or(settings.name.value_or(""), "Local");
    entry.host = "wss://localhost:" + std::to_string(settings.relay_port);
    std::string key(common::trim_unicode_whitespace(settings.secret_key.value_or("")));
    if (key.starts_with("enc-v")) {
        auto plain = secrets::decrypt_server_secret_key(key);
        key = plain && !secrets::is_protected_server_secret_key(*plain) ? *plain : std::string();
    }
    entry.secret_key = std::move(key);
    return entry;
}

ClientManagedServer ClientManagedServer::local_default() {
    LocalServerConfig settings;
    if (auto home = user_home_dir()) {
        const auto path = *home / ".ostrelterminal" / "server.json";
        std::error_code ec;
        if (std::filesystem::is_regular_file(path, ec)) {
            std::string text = read_whole_file(path, ec);
            if (!ec) settings = parse_local_server_config(text);
        }
    }
    return local_server_entry(settings);
}

bool local_address_matches(std::string_view address) {
    std::string text = lower_ascii(common::trim_unicode_whitespace(address));
    if (text.empty()) return true;
    std::string_view rest = text;
    for (std::string_view scheme : {"wss://", "ws://"}) {
        if (rest.starts_with(scheme)) {
            rest.remove_prefix(scheme.size());
            break;
        }
    }
    std::string_view host;
    if (rest.starts_with('[')) {
        auto close = rest.find(']');
        host = close == std::string_view::npos ? rest : rest.substr(0, close + 1);
    } else {
        host = rest.substr(0, rest.find_first_of(":/"));
    }
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1";
}

std::string non_empty_or(std::string_view text, std::string_view fallback) {
    auto trimmed = common::trim_unicode_whitespace(text);
    return std::string(trimmed.empty() ? fallback : trimmed);
}

// ---- Language ----------------------------------------------------------------------------------------

i18n::Locale locale_from_identifier(std::string_view identifier) {
    std::string id = lower_ascii(common::trim_unicode_whitespace(identifier));
    std::replace(id.begin(), id.end(), '_', '-');
    const std::string code = id.substr(0, id.find('-'));
    using L = i18n::Locale;
    if (code == "zh") {
        const bool traditional = id.find("tw") != std::string::npos || id.find("hk") != std::string::npos ||
                                 id.find("mo") != std::string::npos || id.find("hant") != std::string::npos;
        return traditional ? L::ZhTw : L::ZhCn;
    }
    static constexpr std::pair<std::string_view, L> kCodes[] = {
        {"ko", L::Ko}, {"ja", L::Ja}, {"de", L::De}, {"fr", L::Fr}, {"es", L::Es},
        {"pt", L::Pt}, {"nl", L::Nl}, {"ru", L::Ru}, {"pl", L::Pl}, {"uk", L::Uk},
        {"vi", L::Vi}, {"th", L::Th}, {"ms", L::Ms}, {"id", L::Id}, {"ar", L::Ar},
    };
    for (const auto& [name, locale] : kCodes) {
        if (code == name) return locale;
    }
    return L::En;
}

std::optional<std::string> system_locale_identifier() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto value = env_value(name); value && !value->empty()) return value;
    }
    return std::nullopt;
}

i18n::Locale locale_from_config(LocaleConfig language) {
    if (language == LocaleConfig::System) {
        auto identifier = system_locale_identifier();
        return identifier ? locale_from_identifier(*identifier) : i18n::Locale::En;
    }
    // The file's names are the Locale names.
    auto name = boost::describe::enum_to_string(language, "En");
    return i18n::locale_from_code(name).value_or(i18n::Locale::En);
}

LocaleConfig locale_to_config(i18n::Locale locale) {
    LocaleConfig out = LocaleConfig::En;
    boost::describe::enum_from_string(std::string(i18n::locale_code(locale)).c_str(), out);
    return out;
}

}  // namespace quarn::app
