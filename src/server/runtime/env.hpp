#pragma once
// Small readers of the process environment shared by start-up and the command-line actions: the home
// folder, port overrides (PORT, CONFIG_PORT) and the TLS file pair given by two optional paths.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace quarn::server::runtime {

// The logger of the server runtime's own lines (target "quarn_server").
std::shared_ptr<spdlog::logger> server_log();

// HOME when set and not empty, else the account's home folder; nothing when neither is known.
std::optional<std::filesystem::path> home_folder();
// home_folder(), else the system's temporary folder.
std::filesystem::path home_folder_or_temp();
// Creates the folder and its missing parents, each new one 0700; false when that fails.
bool ensure_private_folder(const std::filesystem::path& folder);

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> read_env_text(const char* name);

// The whole value as an unsigned decimal 16-bit number: digits only with one optional leading '+',
// nothing trimmed, at most 65535 (0 included). Anything else, or an unset variable, gives nothing.
std::optional<std::uint16_t> parse_u16_strict(std::string_view text);
std::optional<std::uint16_t> read_env_u16(const char* name);

// Trimmed; blank gives nothing.
std::optional<std::string> normalize_tls_path(std::string_view text);

struct TlsPair {
    std::string cert_path;
    std::string key_path;
    bool operator==(const TlsPair&) const = default;
};

// Both paths: the pair. Neither: nothing. Only one: a warning naming `source`, and nothing.
std::optional<TlsPair> resolve_tls_pair(std::optional<std::string> cert, std::optional<std::string> key,
                                        std::string_view source);

}  // namespace quarn::server::runtime
