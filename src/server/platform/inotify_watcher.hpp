#pragma once
// The server's file-system watcher on inotify: one descriptor and one thread ("quarn-fs-watch") polling
// it and an eventfd that stops it.
//
// - A folder watched non-recursively is one inotify watch (creations, deletions, modifications, writes
//   closed, attribute changes, moves in and out, the folder's own deletion and move).
// - A file is watched through its parent folder and its events are filtered by name, so a save that
//   renames a new file over it is seen like a write.
// - A recursive root watches every folder below it without following links, ".git" first. Folders
//   created or moved in later are added and scanned, and what the scan finds is reported as created
//   (it may have appeared before the watch did). A folder moved out is dropped.
// - The events of one read that share their kind and watched root are delivered together, at most
//   1,024 paths at a time. The kernel's queue overflow is delivered as an Overflow event: what was lost
//   is unknown.
// - Watches are budgeted (half the system's fs.inotify.max_user_watches unless set): a recursive root
//   that would pass the budget, or that the kernel refuses for lack of watches, keeps the folders
//   already added and logs one warning naming the limit.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/expected.hpp"

namespace quarn::server::platform {

enum class FsEventKind { Created, Modified, Removed, NameChanged, Overflow };

struct FsEvent {
    FsEventKind kind = FsEventKind::Modified;
    std::vector<std::filesystem::path> paths;  // empty for Overflow
};

class InotifyWatcher {
public:
    static constexpr std::size_t kMaxPathsPerEvent = 1024;

    // Called on the watcher's thread, never with the watcher's lock held.
    using Callback = std::function<void(const FsEvent&)>;

    struct Options {
        // Most inotify watches this watcher adds; 0 means half of fs.inotify.max_user_watches.
        std::size_t watch_budget = 0;
    };

    // The error is the system's text.
    static expected<std::unique_ptr<InotifyWatcher>, std::string> create(Callback callback, Options options);
    ~InotifyWatcher();
    InotifyWatcher(const InotifyWatcher&) = delete;
    InotifyWatcher& operator=(const InotifyWatcher&) = delete;

    struct WatchError {
        std::string message;  // "{path}: {reason}"
        // No watch was left to add (the budget or the system's limit): later folders fail alike.
        bool limit = false;
        std::string reason;
    };
    // Starts watching an existing folder or file. A path already watched is watched again in the new
    // mode only after unwatch().
    expected<void, WatchError> watch(const std::filesystem::path& path, bool recursive);
    // Stops watching a path given to watch(); the error says it was not watched.
    expected<void, std::string> unwatch(const std::filesystem::path& path);

    // Inotify watches held now (one per watched folder, shared by every path that needs it).
    std::size_t descriptor_count() const;
    std::size_t watch_budget() const;

    struct State;

private:
    explicit InotifyWatcher(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Half of /proc/sys/fs/inotify/max_user_watches (8,192 when it cannot be read).
std::size_t default_watch_budget();

}  // namespace quarn::server::platform
