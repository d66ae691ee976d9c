#include "server/config/store.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/async/async.hpp"
#include "common/async/spawn_blocking.hpp"
#include "common/atomic_write.hpp"
#include "common/secrets/secrets.hpp"
#include "common/unicode_trim.hpp"
#include "core/utf8.hpp"
#include "server/config/document.hpp"
#include "server/config/validation.hpp"

namespace quarn::server::config {

namespace secrets = common::secrets;

// ---- ConfigError --------------------------------------------------------------------------------

std::string ConfigError::to_string() const {
    switch (kind_) {
        case Kind::Io:
            return "I/O error: " + message_;
        case Kind::Serialize:
            return "Failed to serialize configuration: " + message_;
        case Kind::Validation:
            return "Configuration validation failed: " + message_;
        case Kind::BadRequest:
            return "Bad request: " + message_;
    }
    return message_;
}

std::string ConfigError::debug_string() const {
    static constexpr std::array<const char*, 4> kNames = {"Io", "Serialize", "Validation", "BadRequest"};
    std::string out = kNames[static_cast<std::size_t>(kind_)];
    out += "(\"";
    for (char c : message_) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += "\")";
    return out;
}

namespace {

bool blank(std::string_view text) {
    return common::trim_unicode_whitespace(text).empty();
}

std::string host_name() {
    std::array<char, 256> buf{};
    if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
    return buf.data();
}

// ---- Secrets the store protects (the document writer protects the server keys and environment) ----

template <class F>
void for_each_addon_config_map(TerminalServerConfig& c, F&& f) {
    for (auto& [id, entry] : c.addons.entries)
        f(entry.user_config);
    f(c.ddns.user_config);
    f(c.asr.provider_config);
    for (LlmProviderConfig* s :
         {static_cast<LlmProviderConfig*>(&c.llm.terminal), static_cast<LlmProviderConfig*>(&c.llm.git),
          static_cast<LlmProviderConfig*>(&c.llm.git_conflict), &c.llm.chat, &c.llm.voice_polish,
          static_cast<LlmProviderConfig*>(&c.llm.code_analysis),
          static_cast<LlmProviderConfig*>(&c.llm.translation)}) {
        f(s->user_config);
    }
}

bool is_unprotected(std::string_view value) {
    return !value.empty() && !value.starts_with(secrets::kProtectedPrefix);
}

bool has_unprotected_values(TerminalServerConfig& c) {
    bool found = false;
    for_each_addon_config_map(c, [&](const StringMap& map) {
        for (const auto& [key, value] : map)
            found = found || is_unprotected(value);
    });
    return found || (c.asr.access_token && is_unprotected(*c.asr.access_token));
}

expected<void, std::string> protect_addon_config(TerminalServerConfig& c) {
    expected<void, std::string> result;
    for_each_addon_config_map(c, [&](StringMap& map) {
        for (auto& [key, value] : map) {
            if (!result) return;
            auto stored = secrets::encrypt_config_value(value);
            if (!stored) {
                result = unexpected(std::move(stored.error()));
                return;
            }
            value = std::move(*stored);
        }
    });
    if (result && c.asr.access_token) {
        auto stored = secrets::encrypt_config_value(*c.asr.access_token);
        if (!stored) return unexpected(std::move(stored.error()));
        c.asr.access_token = std::move(*stored);
    }
    return result;
}

// ---- Load ---------------------------------------------------------------------------------------

struct Loaded {
    TerminalServerConfig config;
    bool needs_write = false;
};

// Brings a document that was read up to date; true in `needs_write` when the file must be rewritten.
Loaded normalize_loaded(ParsedConfig parsed) {
    Loaded out{std::move(parsed.config), parsed.generated_secrets || parsed.clear_secrets};
    TerminalServerConfig& c = out.config;
    bool changed = false;
    changed |= ensure_server_id(c);
    changed |= ensure_server_name(c);
    if (blank(c.server.secret_key)) {
        c.server.secret_key = secrets::generate_server_secret_key();
        changed = true;
    }
    // The LLM provider of the terminal observer moved to the "llm" section.
    if (auto legacy = std::exchange(c.terminal.llm_provider, std::nullopt); legacy && !blank(*legacy)) {
        if (!c.llm.terminal.provider) {
            c.llm.terminal.provider = std::string(common::trim_unicode_whitespace(*legacy));
            c.llm.terminal.enabled = true;
            changed = true;
        }
    }
    // The DNS provider's settings moved from its addon entry to the "ddns" section.
    if (c.ddns.user_config.empty() && c.ddns.provider) {
        if (auto it = c.addons.entries.find(*c.ddns.provider); it != c.addons.entries.end()) {
            StringMap settings = std::move(it->second.user_config);
            c.addons.entries.erase(it);
            if (!settings.empty()) {
                c.ddns.user_config = std::move(settings);
                changed = true;
            }
        }
    }
    if (c.asr.port == 0) {
        c.asr.port = kDefaultAsrPort;
        changed = true;
    }
    if (blank(c.asr.bind_address)) {
        c.asr.bind_address = default_asr_bind_address();
        changed = true;
    }
    if (c.version < kCurrentVersion) {
        c.mcp.enabled = true;
        c.version = kCurrentVersion;
        changed = true;
    }
    if (blank(c.mcp.access_token)) {
        c.mcp.access_token = secrets::generate_random_token(kMcpAccessTokenLength);
        changed = true;
    }
    out.needs_write = out.needs_write || changed || has_unprotected_values(c);
    return out;
}

expected<Loaded, ConfigError> read_or_create(const std::filesystem::path& path) {
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    if (ec) return unexpected(ConfigError::io(path.string() + ": " + ec.message()));
    if (!exists) {
        Loaded fresh{TerminalServerConfig::make_default(), true};
        ensure_server_id(fresh.config);
        ensure_server_name(fresh.config);
        return fresh;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return unexpected(ConfigError::io(path.string() + ": " + std::generic_category().message(errno)));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return unexpected(ConfigError::io(path.string() + ": the file could not be read"));
    auto parsed = parse_config_document(text.str());
    if (!parsed) return unexpected(ConfigError::serialize(describe_json_error(parsed.error())));
    return normalize_loaded(std::move(*parsed));
}

}  // namespace

// ---- Module functions ---------------------------------------------------------------------------

expected<std::filesystem::path, ConfigError> config_file_path() {
    if (const char* file = std::getenv("TERMINAL_SERVER_CONFIG_FILE"); file && core::valid_utf8(file))
        return std::filesystem::path(file);
    const char* home = std::getenv("USERPROFILE");
    if (!home) home = std::getenv("HOME");
    if (!home || !*home)
        return unexpected(ConfigError::validation("unable to determine user home directory"));
    return std::filesystem::path(home) / ".ostrelterminal" / "server.json";
}

expected<std::string, ConfigError> stored_config_text(const TerminalServerConfig& config) {
    TerminalServerConfig stored = config;
    if (auto r = protect_addon_config(stored); !r)
        return unexpected(ConfigError::validation("failed to encrypt addon config: " + r.error()));
    auto text = serialize_config(stored);
    if (!text) {
        return unexpected(text.error().kind == DocumentWriteError::Kind::Protect
                              ? ConfigError::validation(std::move(text.error().message))
                              : ConfigError::serialize(std::move(text.error().message)));
    }
    return std::move(*text);
}

expected<void, ConfigError> persist_config_blocking(const std::filesystem::path& path,
                                                    const TerminalServerConfig& config) {
    auto text = stored_config_text(config);
    if (!text) return unexpected(std::move(text.error()));
    if (auto r = common::atomic_write(path, *text, /*is_private=*/true); !r)
        return unexpected(ConfigError::io(std::move(r.error())));
    return {};
}

Async<expected<void, ConfigError>> persist_config(std::filesystem::path path, TerminalServerConfig config) {
    auto job = [path = std::move(path), config = std::move(config)] {
        return persist_config_blocking(path, config);
    };
    co_return co_await common::async::spawn_blocking(std::move(job));
}

bool ensure_server_id(TerminalServerConfig& config) {
    if (!blank(config.server.server_id)) return false;
    config.server.server_id = common::random_uuid_v4();
    return true;
}

bool ensure_server_name(TerminalServerConfig& config) {
    if (!blank(config.server.name)) return false;
    std::string host = host_name();
    config.server.name =
        !host.empty() && core::valid_utf8(host) ? std::move(host) : std::string(kDefaultServerName);
    return true;
}

core::ServerInfo public_server_info(const TerminalServerConfig& config) {
    core::ServerInfo info;
    info.config_port = config.server.config_port;
    info.voice_enabled = config.asr.enabled;
    info.voice_polish_enabled = config.llm.voice_polish.is_usable();
    info.git_commit_message_llm_valid = config.llm.git.is_usable();
    info.translation_llm_valid = config.llm.translation.is_usable();
    info.remote_desktop_enabled = config.remote_desktop.enabled;
    return info;
}

// ---- ConfigManager ------------------------------------------------------------------------------

ConfigManager::ConfigManager(Private, std::filesystem::path path, TerminalServerConfig config,
                             TerminalServerConfig as_read, std::vector<SectionProblem> held)
    : path_(std::move(path)), held_(std::move(held)), as_read_(std::move(as_read)) {
    auto [sender, receiver] = common::async::make_watch(std::move(config));
    sender_ = std::move(sender);  // the first receiver goes: receivers exist only through subscribe()
}

namespace {

// What the file gets for `config`: the held sections as they were read.
TerminalServerConfig file_form(const TerminalServerConfig& config, const TerminalServerConfig& as_read,
                               const std::vector<SectionProblem>& held) {
    TerminalServerConfig out = config;
    for (const auto& problem : held)
        copy_section(out, as_read, problem.section);
    return out;
}

}  // namespace

ConfigManager::Result ConfigManager::load_from_path_blocking(const std::filesystem::path& path) {
    auto loaded = read_or_create(path);
    if (!loaded) return unexpected(std::move(loaded.error()));
    // A feature section that fails its checks costs that feature, not the server: it goes off.
    TerminalServerConfig as_read = loaded->config;
    std::vector<SectionProblem> held = feature_section_problems(loaded->config);
    for (const auto& problem : held)
        switch_off_section(loaded->config, problem.section);
    if (auto valid = validate_config(loaded->config); !valid)
        return unexpected(ConfigError::validation(std::move(valid.error())));
    for (const auto& problem : held)
        spdlog::warn(
            "[config] {}: {}. Turned off until this is set right in the Web UI: {}; the file keeps the "
            "setting as written.",
            path.string(), problem.message, problem.feature);
    if (loaded->needs_write) {
        if (auto written = persist_config_blocking(path, file_form(loaded->config, as_read, held)); !written)
            return unexpected(std::move(written.error()));
        spdlog::info("[config] Wrote the configuration to {}.", path.string());
    }
    return std::make_shared<ConfigManager>(Private{}, path, std::move(loaded->config), std::move(as_read),
                                           std::move(held));
}

std::vector<SectionProblem> ConfigManager::section_problems() const {
    std::lock_guard lock(held_mutex_);
    return held_;
}

Async<ConfigManager::Result> ConfigManager::load_from_path(std::filesystem::path path) {
    auto job = [path = std::move(path)] { return load_from_path_blocking(path); };
    co_return co_await common::async::spawn_blocking(std::move(job));
}

Async<ConfigManager::Result> ConfigManager::load() {
    auto path = config_file_path();
    if (!path) co_return unexpected(std::move(path.error()));
    co_return co_await load_from_path(std::move(*path));
}

TerminalServerConfig ConfigManager::current() const {
    return *sender_.borrow();
}

Async<TerminalServerConfig> ConfigManager::snapshot() const {
    co_return current();
}

Async<expected<void, ConfigError>> ConfigManager::commit(const TerminalServerConfig& next) {
    if (auto valid = validate_config(next); !valid)
        co_return unexpected(ConfigError::validation(valid.error()));
    // A held section that this change leaves as it is stays held; one it gives a new value is the
    // user's again.
    std::vector<SectionProblem> held = section_problems();
    const TerminalServerConfig live = current();
    std::erase_if(held, [&](const SectionProblem& p) { return !same_section(next, live, p.section); });
    auto written = co_await persist_config(path_, file_form(next, as_read_, held));
    if (!written) co_return unexpected(std::move(written.error()));
    {
        std::lock_guard lock(held_mutex_);
        for (const auto& problem : held_) {
            if (std::find(held.begin(), held.end(), problem) == held.end())
                spdlog::info("[config] The \"{}\" section was saved anew; {} follows it again.",
                             problem.section, problem.feature);
        }
        held_ = std::move(held);
    }
    // Published also when nobody listens yet, so a late subscriber starts from the current value.
    sender_.send(next);
    co_return expected<void, ConfigError>();
}

Async<expected<TerminalServerConfig, ConfigError>> ConfigManager::replace(TerminalServerConfig config) {
    auto self = shared_from_this();
    auto guard = co_await update_lock_.lock();
    auto committed = co_await commit(config);
    if (!committed) co_return unexpected(std::move(committed.error()));
    co_return config;
}

Async<expected<ConfigUpdateResult, ConfigError>> ConfigManager::apply_patch(ConfigPatchRequest patch) {
    auto self = shared_from_this();
    auto guard = co_await update_lock_.lock();
    ConfigUpdateResult result{current(), false};
    result.restart_required = apply_config_patch(result.config, patch);
    auto committed = co_await commit(result.config);
    if (!committed) co_return unexpected(std::move(committed.error()));
    co_return result;
}

Async<expected<TerminalServerConfig, ConfigError>> ConfigManager::update(Change change) {
    auto self = shared_from_this();
    auto guard = co_await update_lock_.lock();
    TerminalServerConfig next = current();
    if (auto changed = change(next); !changed) co_return unexpected(std::move(changed.error()));
    auto committed = co_await commit(next);
    if (!committed) co_return unexpected(std::move(committed.error()));
    co_return next;
}

}  // namespace quarn::server::config
