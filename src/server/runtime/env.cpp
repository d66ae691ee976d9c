#include "server/runtime/env.hpp"

#include <pwd.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/logging.hpp"
#include "common/unicode_trim.hpp"
#include "core/utf8.hpp"

namespace quarn::server::runtime {

namespace {

}  // namespace

std::shared_ptr<spdlog::logger> server_log() {
    return common::logger_for("quarn_server");
}

std::optional<std::filesystem::path> home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
        *result->pw_dir) {
        return std::filesystem::path(result->pw_dir);
    }
    return std::nullopt;
}

std::filesystem::path home_folder_or_temp() {
    if (auto home = home_folder()) return *home;
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : temp;
}

bool ensure_private_folder(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> read_env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !core::valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::uint16_t> parse_u16_strict(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> read_env_u16(const char* name) {
    auto text = read_env_text(name);
    if (!text) return std::nullopt;
    return parse_u16_strict(*text);
}

std::optional<std::string> normalize_tls_path(std::string_view text) {
    const std::string_view trimmed = common::trim_unicode_whitespace(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<TlsPair> resolve_tls_pair(std::optional<std::string> cert, std::optional<std::string> key,
                                        std::string_view source) {
    if (cert && key) return TlsPair{std::move(*cert), std::move(*key)};
    if (cert || key) {
        server_log()->warn(
            "Ignoring TLS configuration from {} because both certificate and private key paths are "
            "required.",
            source);
    }
    return std::nullopt;
}

}  // namespace quarn::server::runtime
