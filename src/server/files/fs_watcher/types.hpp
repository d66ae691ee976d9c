#pragma once
// Shared records of the watch service: the notification broadcast to its consumers, watch modes, the
// error of a watch request, and the path rules every comparison of the service uses.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"

namespace quarn::server::files::fs_watcher {

enum class FileSystemChangeKind { Created = 0, Modified = 1, Removed = 2, NameChanged = 3, Other = 4 };
std::string_view change_kind_name(FileSystemChangeKind kind);

struct FileSystemNotification {
    std::vector<std::filesystem::path> paths;
    FileSystemChangeKind kind = FileSystemChangeKind::Other;
    std::optional<std::filesystem::path> watched_root;
    std::chrono::system_clock::time_point timestamp;
    // The watcher lost events it cannot name (the kernel's queue overflowed): every watch is stale.
    bool overflow = false;
};

enum class WatchMode { NonRecursive = 0, Recursive = 1 };
std::string_view watch_mode_name(WatchMode mode);

struct PathRef {
    std::size_t recursive_refs = 0;
    std::size_t non_recursive_refs = 0;
    WatchMode mode() const { return recursive_refs > 0 ? WatchMode::Recursive : WatchMode::NonRecursive; }
};

struct FsWatcherError {
    enum class Kind {
        PathNotFound,
        NotADirectory,
        AlreadyWatched,
        NotWatched,
        ForbiddenPath,
        Watcher,
        SessionFailed
    };
    Kind kind;
    std::string detail;  // the path, or the inner error's text
    // Watcher: set when no watch was left to add, saying which limit was reached.
    std::optional<std::string> limit;
    std::string message() const;
};

// The form every equality and containment test uses: "/" turned into "\", a "\\?\UNC\" prefix into
// "\\", a "\\?\" prefix dropped, trailing "\" removed. The root folder is the empty text.
std::string comparable_path(const std::filesystem::path& path);
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);
// Equal to `root` or below it by whole components; every absolute path lies within "/".
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// The canonical form of an existing path (the path unchanged when that fails); PathNotFound when it
// does not exist.
expected<std::filesystem::path, FsWatcherError> normalize_existing_path(const std::filesystem::path& path);
// Refuses "/" and the top-level system folders ("/usr", "/home", "/tmp", ...); deeper paths pass.
expected<void, FsWatcherError> ensure_watch_path_allowed(const std::filesystem::path& path);

// Whether the service's diagnostic events are logged (QUARN_FS_WATCHER_LOG non-empty; read once).
bool diagnostics_enabled();

}  // namespace quarn::server::files::fs_watcher
