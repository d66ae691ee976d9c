#pragma once
// client.json: the application's settings and its list of servers, and the entry that stands for the
// local server (read from the local server's own server.json).
//
// The file is read once at start-up and rewritten whole after every change of a setting or of the
// server list. Writes replace the file atomically (0600 in a 0700 folder); server keys are stored
// encrypted for this user and machine. Reading is lenient per key: a value that does not fit its key
// resets that key alone (with a warning naming its JSON path); a file that is not JSON at all is kept
// beside it as "client.json.broken-<unix seconds>" and the defaults are used.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/i18n/i18n.hpp"
#include "app/theme_config.hpp"
#include "core/expected.hpp"
#include "core/json/rules.hpp"

namespace quarn::app {

// ---- Enumerations of the file ----------------------------------------------------------------------

QUARN_DESCRIBE_ENUM(ThemeModeConfig, System, Light, Dark)
QUARN_JSON_ENUM_NAMES(ThemeModeConfig, "system", "light", "dark")

QUARN_DESCRIBE_ENUM(WindowThemeConfig, Amber, Frost, Aurora, Nebula, Anime, Cosmos, Cyber, Inkpaint)

// The window layer's order of the same themes (the numbering the interface holds).
enum class WindowTheme : std::uint8_t { Aurora, Frost, Amber, Nebula, Anime, Cosmos, Cyber, Inkpaint };
// Conversions by name: Aurora stays Aurora whatever its number.
WindowThemeConfig window_theme_to_config(WindowTheme theme);
WindowTheme window_theme_from_config(WindowThemeConfig theme);

enum class LocaleConfig : std::uint8_t {
    System,
    En,
    ZhCn,
    ZhTw,
    Ko,
    Ja,
    De,
    Fr,
    Es,
    Pt,
    Nl,
    Ru,
    Pl,
    Uk,
    Vi,
    Th,
    Ms,
    Id,
    Ar
};
QUARN_DESCRIBE_ENUM(LocaleConfig, System, En, ZhCn, ZhTw, Ko, Ja, De, Fr, Es, Pt, Nl, Ru, Pl, Uk, Vi, Th, Ms,
                    Id, Ar)

// ---- Records ---------------------------------------------------------------------------------------

struct ClientManagedServer {
    std::string id;
    std::string name;
    std::string host;        // "wss://host:port" or "ws://..."; a bare host is completed when connecting
    std::string secret_key;  // in memory the usable key (plain or "sha256:<hex>"); stored encrypted
    bool strict_tls = false;
    std::string ca_pem;
    // The identity ("SHA256:...") of a server trusted on first use, recorded at its first login; written
    // only once known.
    std::optional<std::string> pinned_key;

    // The entry of the local server: its id, name, port and key from ~/.ostrelterminal/server.json.
    static ClientManagedServer local_default();
    bool operator==(const ClientManagedServer&) const = default;
};
QUARN_DESCRIBE(ClientManagedServer, (id, name, host, secret_key, strict_tls, ca_pem, pinned_key))
QUARN_JSON_RECORD(ClientManagedServer, core::json::plain, core::json::defaulted("id"),
                  core::json::defaulted("name"), core::json::defaulted("host"),
                  core::json::defaulted("secret_key").secret(), core::json::defaulted("strict_tls"),
                  core::json::defaulted("ca_pem"))

struct ClientConfig {
    std::uint32_t version = 1;
    ThemeModeConfig theme_mode = ThemeModeConfig::System;
    WindowThemeConfig window_theme = WindowThemeConfig::Aurora;
    LocaleConfig language = LocaleConfig::System;
    std::string font = "San Francisco";
    std::uint16_t terminal_font_size = 14;
    std::string terminal_font = "Cascadia Mono";
    std::string terminal_theme = "Default";
    std::string editor_font = "Courier";
    std::uint16_t editor_font_size = 12;
    std::uint16_t editor_tab_width = 4;
    std::int32_t server_index = -1;  // negative or out of range: the local server
    std::vector<ClientManagedServer> servers;
    std::string microphone_device_key;
    bool windows_explorer_context_menu = false;
    bool linux_file_manager_context_menu = false;

    bool operator==(const ClientConfig&) const = default;
};
QUARN_DESCRIBE(ClientConfig,
               (version, theme_mode, window_theme, language, font, terminal_font_size, terminal_font,
                terminal_theme, editor_font, editor_font_size, editor_tab_width, server_index, servers,
                microphone_device_key, windows_explorer_context_menu, linux_file_manager_context_menu))
QUARN_JSON_RECORD(ClientConfig, core::json::plain, core::json::defaulted("version"),
                  core::json::defaulted("theme_mode"), core::json::defaulted("window_theme"),
                  core::json::defaulted("language"), core::json::defaulted("font"),
                  core::json::defaulted("terminal_font_size"), core::json::defaulted("terminal_font"),
                  core::json::defaulted("terminal_theme"), core::json::defaulted("editor_font"),
                  core::json::defaulted("editor_font_size"), core::json::defaulted("editor_tab_width"),
                  core::json::defaulted("server_index"), core::json::defaulted("servers"),
                  core::json::defaulted("microphone_device_key"),
                  core::json::defaulted("windows_explorer_context_menu"),
                  core::json::defaulted("linux_file_manager_context_menu"))

// The part of the local server's server.json that the application reads (its "server" object).
struct LocalServerConfig {
    std::optional<std::string> server_id;
    std::uint16_t relay_port = 7878;
    std::optional<std::string> name;
    std::optional<std::string> secret_key;
    bool operator==(const LocalServerConfig&) const = default;
};
QUARN_DESCRIBE(LocalServerConfig, (server_id, relay_port, name, secret_key))
QUARN_JSON_RECORD(LocalServerConfig, core::json::plain, core::json::defaulted("relay_port"),
                  core::json::field("secret_key").secret())

// The root of server.json as far as the application reads it.
struct LocalTerminalServerConfig {
    std::optional<LocalServerConfig> server;
};
QUARN_DESCRIBE(LocalTerminalServerConfig, (server))

// ---- Files -----------------------------------------------------------------------------------------

// USERPROFILE when set and non-empty, else HOME when set and non-empty, else
// "unable to determine user home directory".
expected<std::filesystem::path, std::string> user_home_dir();
// TERMINAL_CLIENT_CONFIG_FILE when set (unchanged), else <home>/.ostrelterminal/client.json.
expected<std::filesystem::path, std::string> config_file_path();

// Writes the whole file: `path` gets `text` or fails without touching the previous file.
using ConfigFileWriter =
    std::function<expected<void, std::string>(const std::filesystem::path&, std::string_view)>;
// The stored text: pretty JSON, two-space indentation, keys in declaration order, server keys
// encrypted. Fails rather than write a key in clear.
expected<std::string, std::string> serialize_client_config(const ClientConfig& config);
// Serialises and replaces the file atomically (0600; missing folders 0700). `writer` replaces the
// file write (tests).
expected<void, std::string> persist_to_path(const std::filesystem::path& path, const ClientConfig& config,
                                            const ConfigFileWriter& writer = {});

struct ParsedClientConfig {
    ClientConfig config;
    std::vector<std::string> warnings;  // one per value that was reset to its default
};
// Reads a whole document leniently. Fails only when the text is not one JSON object.
expected<ParsedClientConfig, std::string> parse_client_config(std::string_view text);

struct LoadedClientConfig {
    ClientConfig config;
    std::vector<std::string> warnings;                 // also logged
    std::optional<std::filesystem::path> broken_copy;  // where an unreadable file was kept
};
// Start-up's load: defaults written when the file is missing, defaults used (and logged) when it
// cannot be read. Never fails.
LoadedClientConfig load_client_config();
LoadedClientConfig load_client_config_from(const std::filesystem::path& path);

// ---- Local server ----------------------------------------------------------------------------------

// The "server" object of a server.json text; anything unreadable gives the defaults.
LocalServerConfig parse_local_server_config(std::string_view text);
// The entry for a local server with these settings. An "enc-v2:" key is decrypted (this user and
// machine wrote it); a "sha256:" key is kept, the login proves with the hash; a key that cannot be
// decrypted becomes "".
ClientManagedServer local_server_entry(const LocalServerConfig& settings);

// True when the address names this machine: empty, "localhost", 127.0.0.1 or ::1 (scheme, port and
// path ignored, case-insensitive).
bool local_address_matches(std::string_view address);
// The trimmed text when it is not empty, else the fallback.
std::string non_empty_or(std::string_view text, std::string_view fallback);

// ---- Language --------------------------------------------------------------------------------------

// The language setting as an interface language; "System" follows the system's locale.
i18n::Locale locale_from_config(LocaleConfig language);
LocaleConfig locale_to_config(i18n::Locale locale);
// The language of a locale identifier such as "zh_TW.UTF-8", "pt_BR" or "C".
i18n::Locale locale_from_identifier(std::string_view identifier);
// The system's locale identifier: the first non-empty of LC_ALL, LC_MESSAGES and LANG.
std::optional<std::string> system_locale_identifier();

}  // namespace quarn::app
