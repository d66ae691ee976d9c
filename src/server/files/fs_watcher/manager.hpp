#pragma once
// The server's one watch service. It owns the inotify watcher, counts references to every watched path
// per mode so that sessions share one watch, keeps per session the watch set its owning terminal
// connection asked for (open file, explorer folders, repository, quick-command file), and turns the
// watcher's events into refreshes: notifications are collected for 500 ms after the first one that
// touches a watch and then dispatched as fresh file contents and listings for the owner, and fresh git
// data and quick-command lists for every viewer of the session.
//
// Locks: `inner_` (watcher, references, sessions) before `state_` (the watched paths the event callback
// reads); neither is held across an await. The callback runs on the watcher's thread and takes only
// `state_`.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/async/async.hpp"
#include "common/async/broadcast.hpp"
#include "core/protocol/file_messages.hpp"
#include "core/protocol/git_branch_messages.hpp"
#include "core/protocol/git_messages.hpp"
#include "core/protocol/message.hpp"
#include "core/protocol/workspace_messages.hpp"
#include "core/records/watch.hpp"
#include "server/files/fs_watcher/ignore_matcher.hpp"
#include "server/files/fs_watcher/types.hpp"
#include "server/platform/inotify_watcher.hpp"
#include "server/session/services.hpp"

namespace quarn::server::files::fs_watcher {

namespace fs = std::filesystem;
using core::SessionId;
using session::Viewer;
// What the watch service needs of the session manager. Errors are the session error's text.
class WatchHost {
public:
    virtual ~WatchHost() = default;
    struct GitRootError {
        bool not_a_repository = false;  // git said so: not an error of the request
        std::string message;
    };
    struct CommandPaths {
        std::string root;
        std::string file;
    };
    // A client's path resolved against the session's viewing folder, else its working folder.
    virtual Async<expected<std::string, std::string>> resolve_fs_watch_path(SessionId session,
                                                                            std::string path) = 0;
    // The same for many paths at once; the first failure fails them all.
    virtual Async<expected<std::vector<std::string>, std::string>> resolve_fs_watch_paths(
        SessionId session, std::vector<std::string> paths) = 0;
    // The top of the work tree that holds the session's working folder.
    virtual Async<expected<std::string, GitRootError>> resolve_git_watch_path(SessionId session) = 0;
    virtual Async<expected<CommandPaths, std::string>> command_paths(SessionId session) = 0;
    virtual Async<core::protocol::Message> command_list(SessionId session) = 0;
    virtual Async<expected<core::protocol::FileContent, std::string>> read_file(SessionId session,
                                                                                std::string path,
                                                                                std::uint64_t max_size) = 0;
    virtual Async<expected<core::protocol::GitChangedFilesList, std::string>> git_changed_files(
        SessionId session, std::optional<std::string> commit) = 0;
    virtual Async<expected<core::protocol::GitBranchesResult, std::string>> git_branches(
        SessionId session) = 0;
    virtual Async<expected<core::protocol::GitLogList, std::string>> git_log(SessionId session) = 0;
    // A listing that neither moves the viewing folder nor sends git's marks later.
    virtual Async<expected<core::protocol::PathContentList, std::string>> list_watched_path_content(
        SessionId session, std::string path) = 0;
    // Sends a copy to every viewer of the session; false when the session is gone.
    virtual Async<bool> send_to_viewers(SessionId session, core::protocol::Message message) = 0;
};

struct FileContentWatch {
    core::FsWatchFileContent request;
    fs::path watched_path;
};

struct GitWatch {
    fs::path root;
    IgnoreMatcher ignore;
    std::optional<std::string> commit;
};

struct DirectoryWatch {
    std::string requested_path;
    fs::path watched_path;
};

struct QuickCommandsWatch {
    fs::path repo_root;
    fs::path quarn_dir;
    fs::path commands_path;
    bool watching_quarn_dir = false;
    bool same_as(const QuickCommandsWatch& other) const {
        return repo_root == other.repo_root && quarn_dir == other.quarn_dir &&
               commands_path == other.commands_path && watching_quarn_dir == other.watching_quarn_dir;
    }
};

struct SessionWatchState {
    Viewer owner;
    std::optional<FileContentWatch> file_content;
    std::optional<core::FsWatchGit> git_request;
    std::optional<GitWatch> git;
    std::vector<DirectoryWatch> directories;
    std::optional<QuickCommandsWatch> quick_commands;
    // Non-zero while the directories of the latest request are being added in batches: the token of
    // that request's batches.
    std::uint64_t adding_directories = 0;
    bool empty() const {
        return !file_content && !git_request && !git && directories.empty() && !quick_commands &&
               adding_directories == 0;
    }
};

template <class T>
struct PartUpdate {
    enum class Op { Unchanged, Clear, Set } op = Op::Unchanged;
    std::optional<T> value;
    static PartUpdate set(T v) { return {Op::Set, std::move(v)}; }
    static PartUpdate clear() { return {Op::Clear, std::nullopt}; }
};

// Directories an apply leaves to be added in batches, for the state whose `adding_directories` is
// `token`.
struct PendingDirectories {
    std::uint64_t token = 0;
    std::vector<DirectoryWatch> directories;
};

// How the batches went: the folders that are not watched, and why.
struct DirectoriesAdded {
    std::size_t asked = 0;
    std::size_t unwatched = 0;
    std::string reason;
};

struct SessionWatchUpdate {
    PartUpdate<FileContentWatch> file_content;
    PartUpdate<core::FsWatchGit> git_request;
    PartUpdate<GitWatch> git;
    PartUpdate<std::vector<DirectoryWatch>> directories;
    PartUpdate<QuickCommandsWatch> quick_commands;
};

// The refreshes one or more notifications call for, each list without duplicates by its key.
struct TriggeredWatches {
    struct File {
        Viewer owner;
        SessionId session;
        core::FsWatchFileContent request;
    };
    struct Git {
        Viewer owner;
        SessionId session;
        std::optional<std::string> commit;
    };
    struct Directory {
        Viewer owner;
        SessionId session;
        std::string requested_path;
    };
    std::vector<File> files;
    std::vector<Git> git;
    std::vector<SessionId> git_history;
    std::vector<SessionId> git_branches;
    std::vector<Directory> directories;
    std::vector<SessionId> quick_commands;

    bool is_empty() const {
        return files.empty() && git.empty() && git_history.empty() && git_branches.empty() &&
               directories.empty() && quick_commands.empty();
    }
    void add_file(File file);
    void add_git(Git git);
    void add_git_history(SessionId session);
    void add_git_branches(SessionId session);
    void add_directory(Directory directory);
    void add_quick_commands(SessionId session);
    void merge(TriggeredWatches other);
};

class FsWatcherManager final : public session::FsWatcherManager,
                               public std::enable_shared_from_this<FsWatcherManager> {
public:
    static constexpr std::size_t kChannelCapacity = 4096;
    static constexpr auto kWindow = std::chrono::milliseconds(500);

    struct Options {
        std::size_t watch_budget = 0;  // 0: half of the system's limit
    };
    // The watcher thread starts here; run() must be spawned for anything to be dispatched.
    static expected<std::shared_ptr<FsWatcherManager>, std::string> create(std::shared_ptr<WatchHost> host,
                                                                           Options options);
    ~FsWatcherManager() override;

    // ---- requests ----
    static constexpr std::size_t kDirectoryBatch = 1024;

    Async<expected<session::FsWatchApplied, session::FsWatchFailure>> update_session_watches(
        SessionId session, core::FsWatchConfig config, Viewer owner) override;
    Async<void> remove_session(SessionId session) override;
    Async<void> remove_session_if_owner(SessionId session, Viewer owner) override;
    Async<expected<void, std::string>> refresh_session_git_watch(SessionId session) override;
    Async<expected<void, std::string>> refresh_session_quick_commands(SessionId session) override;

    // With `directories` false the directory part stays unchanged, whatever the config says.
    Async<expected<SessionWatchUpdate, FsWatcherError>> build_session_watch_update(
        SessionId session, const core::FsWatchConfig& config, bool directories = true);
    // Everything but the new directories, which it leaves to add_directories().
    expected<PendingDirectories, FsWatcherError> apply_session_watch_update(SessionId session,
                                                                            SessionWatchUpdate update,
                                                                            const Viewer& owner);
    // Adds them in batches that each hold the lock briefly, a long list on the blocking pool, up to the
    // watch limit; stops early when a newer request replaced them or the session went.
    Async<DirectoriesAdded> add_directories(SessionId session, PendingDirectories pending);
    bool has_session_directory_watch(SessionId session, const fs::path& path) const;

    // ---- path references, shared with other watchers of the server ----
    expected<void, FsWatcherError> add_path_ref(const fs::path& path, bool recursive);
    void remove_path_ref(const fs::path& path, bool recursive);
    common::async::BroadcastReceiver<FileSystemNotification> subscribe() const { return sender_.subscribe(); }

    // ---- event side ----
    // The event loop; ends when the manager goes away.
    Async<void> run();
    TriggeredWatches triggered_watches(const FileSystemNotification& notification);
    TriggeredWatches all_session_watches() const;
    Async<void> dispatch_triggered_watches(TriggeredWatches batch);
    Async<void> dispatch_quick_commands_refresh(SessionId session);

    // ---- inspection and test hooks ----
    std::optional<PathRef> path_ref(const fs::path& path) const;
    std::map<fs::path, WatchMode> watched_paths() const;
    std::optional<SessionWatchState> session_state(SessionId session) const;
    std::size_t descriptor_count() const;
    // While held, the loop receives nothing (notifications pile up in the channel).
    void hold_loop(bool held) { held_.store(held); }
    bool loop_held() const { return held_.load(); }
    // Broadcasts a notification as the watcher's callback does.
    void publish(FileSystemNotification notification);

private:
    struct Inner {
        std::unique_ptr<platform::InotifyWatcher> watcher;
        std::map<fs::path, PathRef> path_refs;
        std::map<SessionId, SessionWatchState> sessions;
    };

    explicit FsWatcherManager(std::shared_ptr<WatchHost> host);
    void on_platform_event(const platform::FsEvent& event);

    expected<void, FsWatcherError> add_path_ref_locked(Inner& inner, const fs::path& path, bool recursive);
    void remove_path_ref_locked(Inner& inner, const fs::path& path, bool recursive);
    void unwatch_session_paths_locked(Inner& inner, const SessionWatchState& state);
    void remove_quick_commands_refs_locked(Inner& inner, const QuickCommandsWatch& watch);
    void sync_watch_state_locked(const Inner& inner);
    void remove_session_now(SessionId session);
    DirectoriesAdded add_pending_directories(SessionId session, PendingDirectories pending);
    // "applied fs watcher session state", with the diagnostic log on.
    void log_applied_locked(const Inner& inner, SessionId session, const SessionWatchState& state);
    Async<expected<PartUpdate<QuickCommandsWatch>, FsWatcherError>> build_quick_commands_watch_update(
        SessionId session);
    void reconcile_quick_commands_watch_dirs_locked(Inner& inner);
    void refresh_ignore_matchers_locked(Inner& inner, const FileSystemNotification& notification);

    std::shared_ptr<WatchHost> host_;
    common::async::BroadcastSender<FileSystemNotification> sender_;
    std::shared_ptr<std::mutex> state_mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::map<fs::path, WatchMode>> state_ = std::make_shared<std::map<fs::path, WatchMode>>();
    mutable std::mutex inner_mutex_;
    Inner inner_;
    std::uint64_t next_directories_token_ = 0;  // under inner_mutex_
    std::atomic<bool> held_{false};
};

}  // namespace quarn::server::files::fs_watcher
