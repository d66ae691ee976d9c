#pragma once
// Recently typed shell commands, read once per server start from the history files of PowerShell,
// bash, zsh and fish, newest first per file, without repeats, at most 100. Clients offer them as
// shortcuts.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/server_lists.hpp"

namespace quarn::server::session {

inline constexpr std::size_t kMaxRecentCommands = 100;
inline constexpr std::uintmax_t kMaxCommandHistoryFileBytes = 4194304;  // larger files are skipped

// The shared list; readers copy it under the read lock.
class RecentCommandStore {
public:
    std::vector<core::TerminalCommandHistory> commands() const;
    void replace(std::vector<core::TerminalCommandHistory> commands);

private:
    mutable std::shared_mutex mutex_;
    std::vector<core::TerminalCommandHistory> commands_;
};

// The variables that locate the history files.
struct CommandHistoryEnvironment {
    std::optional<std::string> appdata;
    std::optional<std::string> home;
    std::optional<std::string> userprofile;
    static CommandHistoryEnvironment from_process();
};

// The history files in the order they are read: the two PowerShell histories under APPDATA, then
// .bash_history, .zsh_history and .local/share/fish/fish_history in the home folder (HOME, else
// USERPROFILE).
std::vector<std::filesystem::path> command_history_candidates(const CommandHistoryEnvironment& env);

// The commands of one file in file order, parsed by the file's name (compared ignoring ASCII case):
// fish's "- cmd: " lines, zsh's extended-history lines without their time stamp, any other file one
// command per line. A carriage return before a line feed is dropped.
std::vector<std::string> parse_command_history(std::string_view file_name, std::string_view text);

// Reads the candidates in order until 100 commands are taken. Missing, oversized, non-regular and
// unreadable files are skipped; a .zsh_history is read after undoing zsh's byte escaping.
std::vector<core::TerminalCommandHistory> scan_command_history(
    const std::vector<std::filesystem::path>& candidates);

// Starts the scan thread, which fills `store` once. A thread that cannot be started is logged and the
// list stays empty; false then.
bool start_recent_command_scan(std::shared_ptr<RecentCommandStore> store,
                               CommandHistoryEnvironment env = CommandHistoryEnvironment::from_process());

}  // namespace quarn::server::session
