#include "server/session/recent_commands.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "common/async/thread_name.hpp"
#include "common/unicode_trim.hpp"
#include "server/session/shell_integration_process.hpp"

namespace quarn::server::session {

namespace {

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The path in double quotes with quotes and backslashes escaped, as the log lines show paths.
std::string quoted(const std::filesystem::path& path) {
    std::string out = "\"";
    for (const char c : path.string()) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// zsh writes a byte that collides with its internal tokens as 0x83 followed by the byte xor 0x20.
std::string unmetafy_zsh(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) == 0x83 && i + 1 < text.size()) {
            out += static_cast<char>(text[++i] ^ 0x20);
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::string replace_escaped_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::vector<core::TerminalCommandHistory> RecentCommandStore::commands() const {
    std::shared_lock lock(mutex_);
    return commands_;
}

void RecentCommandStore::replace(std::vector<core::TerminalCommandHistory> commands) {
    std::unique_lock lock(mutex_);
    commands_ = std::move(commands);
}

CommandHistoryEnvironment CommandHistoryEnvironment::from_process() {
    return {env_value("APPDATA"), env_value("HOME"), env_value("USERPROFILE")};
}

std::vector<std::filesystem::path> command_history_candidates(const CommandHistoryEnvironment& env) {
    std::vector<std::filesystem::path> candidates;
    if (env.appdata) {
        const std::filesystem::path appdata(*env.appdata);
        candidates.push_back(appdata / "Microsoft" / "Windows" / "PowerShell" / "PSReadLine" /
                             "ConsoleHost_history.txt");
        candidates.push_back(appdata / "Microsoft" / "PowerShell" / "PSReadLine" / "ConsoleHost_history.txt");
    }
    if (const auto& home = env.home ? env.home : env.userprofile) {
        const std::filesystem::path folder(*home);
        candidates.push_back(folder / ".bash_history");
        candidates.push_back(folder / ".zsh_history");
        candidates.push_back(folder / ".local" / "share" / "fish" / "fish_history");
    }
    return candidates;
}

std::vector<std::string> parse_command_history(std::string_view file_name, std::string_view text) {
    const auto name = ascii_lower(file_name);
    std::vector<std::string> commands;
    for (const auto line : split_lines(text)) {
        if (name == "fish_history") {
            static constexpr std::string_view kPrefix = "- cmd: ";
            const auto trimmed = common::trim_ascii_whitespace_start(line);
            if (trimmed.starts_with(kPrefix))
                commands.push_back(replace_escaped_newlines(trimmed.substr(kPrefix.size())));
        } else if (name == ".zsh_history") {
            // Extended history: ": <start>:<duration>;<command>".
            const auto semicolon = line.find(';');
            if (line.starts_with(": ") && semicolon != std::string_view::npos) {
                commands.emplace_back(line.substr(semicolon + 1));
            } else {
                commands.emplace_back(line);
            }
        } else {
            commands.emplace_back(line);
        }
    }
    return commands;
}

std::vector<core::TerminalCommandHistory> scan_command_history(
    const std::vector<std::filesystem::path>& candidates) {
    std::vector<core::TerminalCommandHistory> result;
    std::set<std::string, std::less<>> taken;
    for (const auto& path : candidates) {
        if (result.size() >= kMaxRecentCommands) break;
        std::error_code error;
        const auto status = std::filesystem::status(path, error);
        if (error || !std::filesystem::exists(status)) {
            spdlog::debug("Terminal command history not available at {}", quoted(path));
            continue;
        }
        if (!std::filesystem::is_regular_file(status)) continue;
        const auto size = std::filesystem::file_size(path, error);
        if (error || size > kMaxCommandHistoryFileBytes) continue;

        std::ifstream in(path, std::ios::binary);
        std::ostringstream buffer;
        buffer << in.rdbuf();
        std::string text = buffer.str();
        const auto file_name = path.filename().string();
        if (ascii_lower(file_name) == ".zsh_history") text = unmetafy_zsh(text);
        if (!in.good() && !in.eof()) {
            spdlog::debug("Failed to read terminal command history at {}", quoted(path));
            continue;
        }
        if (!valid_utf8(text)) {
            spdlog::debug("Failed to read terminal command history at {}", quoted(path));
            continue;
        }
        const auto commands = parse_command_history(file_name, text);
        spdlog::info("Terminal command history file {} produced {} command(s)", quoted(path),
                     commands.size());
        for (auto it = commands.rbegin(); it != commands.rend(); ++it) {
            const auto trimmed = common::trim_unicode_whitespace(*it);
            if (trimmed.empty() || taken.contains(trimmed)) continue;
            taken.emplace(trimmed);
            result.push_back({std::string(trimmed)});
            if (result.size() >= kMaxRecentCommands) break;
        }
    }
    return result;
}

bool start_recent_command_scan(std::shared_ptr<RecentCommandStore> store, CommandHistoryEnvironment env) {
    try {
        std::thread([store = std::move(store), env = std::move(env)] {
            common::async::set_current_thread_name("quarn-cmd-scan");
            store->replace(scan_command_history(command_history_candidates(env)));
        }).detach();
        return true;
    } catch (const std::system_error& error) {
        spdlog::warn("Failed to spawn terminal command history scan thread: {}", error.what());
        return false;
    }
}

}  // namespace quarn::server::session
