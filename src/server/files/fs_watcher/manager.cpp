/*
 * Turns kernel file events into refreshed messages for the viewers of each session. Platform
 * events arrive on the watcher's thread, get tagged with the deepest watched root and are
 * broadcast; the loop matches them against the sessions' watch sets, gathers matches for one
 * window, then queries the host and sends the answers. Requests run the other way: a build step
 * resolves paths with no lock held, an apply step swaps the watch set under inner_mutex_, and
 * directories follow in batches. Sessions share path registrations through the counts in
 * path_refs. state_mutex_ may be taken while inner_mutex_ is held, not the reverse.
 */
#include "server/files/fs_watcher/manager.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "common/async/select.hpp"
#include "common/async/spawn_blocking.hpp"
#include "common/async/timer.hpp"
#include "common/unicode_trim.hpp"
#include "core/protocol/handshake_messages.hpp"

namespace quarn::server::files::fs_watcher {

namespace proto = core::protocol;

// The service's diagnostic events: only with QUARN_FS_WATCHER_LOG set.
#define QUARN_WATCH_LOG(level, ...)                            \
    do {                                                       \
        if (diagnostics_enabled()) spdlog::level(__VA_ARGS__); \
    } while (0)

namespace {

// The text starts as "[", so a size above 1 means an entry is already in and a separator is due:
// /a and /b give "[/a, /b]", an empty list gives "[]".
std::string join_paths(const std::vector<fs::path>& paths) {
    std::string out = "[";
    for (const auto& path : paths)
        out += (out.size() > 1 ? ", " : "") + path.string();
    return out + "]";
}

// The error_code overload keeps a missing or unreadable path from throwing; both simply count as
// no folder. Symbolic links are followed.
bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Measures depth for choosing between nested roots. The root directory counts as a component, so
// /srv/app yields 3 and /srv yields 2.
std::size_t component_count(const fs::path& path) {
    return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

std::string session_text(SessionId session) {
    return session.to_string();
}

// Gives the host's plain error texts the SessionFailed kind, so callers can tell them from path
// and watcher errors.
FsWatcherError session_failed(std::string text) {
    return FsWatcherError{FsWatcherError::Kind::SessionFailed, std::move(text)};
}

// Linear search where `key` is a predicate on the whole item rather than a value to compare. The
// lists it serves hold one entry per thing to refresh.
template <class T, class Key>
bool contains_key(const std::vector<T>& list, const Key& key) {
    for (const auto& item : list)
        if (key(item)) return true;
    return false;
}

}  // namespace

// ---- TriggeredWatches ---------------------------------------------------------------------------------

void TriggeredWatches::add_file(File file) {
    // Session and request together identify an entry. A duplicate is dropped whole, so the owner
    // stored first is the one that gets the answer.
    if (contains_key(files,
                     [&](const File& f) { return f.session == file.session && f.request == file.request; }))
        return;
    files.push_back(std::move(file));
}
void TriggeredWatches::add_git(Git entry) {
    // The commit is part of the identity: if a session switches its commit within one window, both
    // comparisons are kept and both are queried.
    if (contains_key(git,
                     [&](const Git& g) { return g.session == entry.session && g.commit == entry.commit; }))
        return;
    git.push_back(std::move(entry));
}
void TriggeredWatches::add_git_history(SessionId session) {
    // Queries for history depend on the session alone, so one entry per session is enough however
    // many paths changed.
    if (std::find(git_history.begin(), git_history.end(), session) == git_history.end())
        git_history.push_back(session);
}
void TriggeredWatches::add_git_branches(SessionId session) {
    if (std::find(git_branches.begin(), git_branches.end(), session) == git_branches.end())
        git_branches.push_back(session);
}
void TriggeredWatches::add_directory(Directory directory) {
    // Compared by the path as requested, not by the resolved one. Two requested spellings of the
    // same folder therefore stay separate, and each gets an answer under its own name.
    if (contains_key(directories, [&](const Directory& d) {
            return d.session == directory.session && d.requested_path == directory.requested_path;
        }))
        return;
    directories.push_back(std::move(directory));
}
void TriggeredWatches::add_quick_commands(SessionId session) {
    if (std::find(quick_commands.begin(), quick_commands.end(), session) == quick_commands.end())
        quick_commands.push_back(session);
}
void TriggeredWatches::merge(TriggeredWatches other) {
    // Everything passes through the add functions, so the merged batch stays free of duplicates.
    // Entries already here win over equal ones from `other`, and their order is kept.
    for (auto& f : other.files)
        add_file(std::move(f));
    for (auto& g : other.git)
        add_git(std::move(g));
    for (auto s : other.git_history)
        add_git_history(s);
    for (auto s : other.git_branches)
        add_git_branches(s);
    for (auto& d : other.directories)
        add_directory(std::move(d));
    for (auto s : other.quick_commands)
        add_quick_commands(s);
}

// ---- creation -------------------------------------------------------------------------------------------

FsWatcherManager::FsWatcherManager(std::shared_ptr<WatchHost> host)
    : host_(std::move(host)),
      sender_(common::async::make_broadcast<FileSystemNotification>(kChannelCapacity).first) {}

FsWatcherManager::~FsWatcherManager() {
    // The watcher's thread calls back into this object: stop it first.
    std::unique_ptr<platform::InotifyWatcher> watcher;
    {
        // The lock covers just the hand-over of the pointer. The watcher itself is destroyed after
        // the lock is released, so its shutdown does not run with inner_mutex_ held.
        std::lock_guard lock(inner_mutex_);
        watcher = std::move(inner_.watcher);
    }
    watcher.reset();
}

expected<std::shared_ptr<FsWatcherManager>, std::string> FsWatcherManager::create(
    std::shared_ptr<WatchHost> host, Options options) {
    auto manager = std::shared_ptr<FsWatcherManager>(new FsWatcherManager(std::move(host)));
    // The callback gets a raw pointer because a shared_ptr in it would make a cycle: the manager
    // owns the watcher, which holds the callback. The destructor stops the watcher first, which
    // keeps the pointer valid for every call.
    auto* raw = manager.get();
    auto watcher = platform::InotifyWatcher::create(
        [raw](const platform::FsEvent& event) { raw->on_platform_event(event); },
        platform::InotifyWatcher::Options{options.watch_budget});
    if (!watcher) return unexpected(watcher.error());
    // An event may arrive before this assignment. That does no harm, since the callback path uses
    // the sender and the published path map but not inner_.
    manager->inner_.watcher = std::move(*watcher);
    return manager;
}

// ---- the event callback ------------------------------------------------------------------------------

void FsWatcherManager::on_platform_event(const platform::FsEvent& event) {
    // Runs on the watcher's thread. It translates the event and leaves the matching against
    // sessions to the event loop, so this thread does not wait for inner_mutex_.
    FileSystemNotification notification;
    notification.timestamp = std::chrono::system_clock::now();
    switch (event.kind) {
        case platform::FsEventKind::Created:
            notification.kind = FileSystemChangeKind::Created;
            break;
        case platform::FsEventKind::Modified:
            notification.kind = FileSystemChangeKind::Modified;
            break;
        case platform::FsEventKind::Removed:
            notification.kind = FileSystemChangeKind::Removed;
            break;
        case platform::FsEventKind::NameChanged:
            notification.kind = FileSystemChangeKind::NameChanged;
            break;
        case platform::FsEventKind::Overflow:
            // An overflow says that events were lost, not which ones. The flag is what counts: the
            // loop tests it before matching any paths and refreshes all watches instead.
            notification.kind = FileSystemChangeKind::Other;
            notification.overflow = true;
            QUARN_WATCH_LOG(warn,
                            "file system watcher emitted an error error=the kernel's event queue overflowed");
            break;
    }
    notification.paths = event.paths;
    publish(std::move(notification));
}

void FsWatcherManager::publish(FileSystemNotification notification) {
    // The roots are copied under state_mutex_ so that the comparisons, the logging and the send
    // below run without a lock.
    std::vector<fs::path> roots;
    {
        std::lock_guard lock(*state_mutex_);
        roots.reserve(state_->size());
        for (const auto& [path, mode] : *state_)
            roots.push_back(path);
    }
    // The log macro evaluates its arguments only when diagnostics are on, so the joined path lists
    // cost nothing otherwise.
    QUARN_WATCH_LOG(debug,
                    "file system watcher callback received notify event kind={} paths={} watched_roots={}",
                    change_kind_name(notification.kind), join_paths(notification.paths), join_paths(roots));
    // Picks one root for the whole notification: the first path that lies under a root decides,
    // and the rest are not looked at. With no match watched_root stays empty, and the notification
    // is still sent.
    for (const auto& path : notification.paths) {
        std::optional<fs::path> best;
        for (const auto& root : roots) {
            if (!path_is_within(path, root)) continue;
            // The deepest root wins. For /srv/app/x under the roots /srv (2 components) and
            // /srv/app (3 components) the result is /srv/app.
            if (!best || component_count(root) >= component_count(*best)) best = root;
        }
        if (best) {
            notification.watched_root = std::move(best);
            break;
        }
    }
    // The values needed for the log lines are taken out here, because the notification is moved
    // into the send below.
    const auto kind = notification.kind;
    const auto paths = diagnostics_enabled() ? join_paths(notification.paths) : std::string();
    const auto root = notification.watched_root ? notification.watched_root->string() : std::string();
    const auto receivers = sender_.send(std::move(notification));
    if (receivers == 0)
        QUARN_WATCH_LOG(warn,
                        "file system watcher callback dropped notification kind={} paths={} watched_root={} "
                        "error=no receiver",
                        change_kind_name(kind), paths, root);
    else
        QUARN_WATCH_LOG(
            debug,
            "file system watcher callback published notification kind={} paths={} watched_root={} "
            "receiver_count={}",
            change_kind_name(kind), paths, root, receivers);
}

// ---- path references ------------------------------------------------------------------------------

expected<void, FsWatcherError> FsWatcherManager::add_path_ref(const fs::path& path, bool recursive) {
    std::lock_guard lock(inner_mutex_);
    // The published map is synchronised whether or not the add succeeded; after a failure the
    // counts are unchanged, so it is rebuilt with the same contents.
    auto added = add_path_ref_locked(inner_, path, recursive);
    sync_watch_state_locked(inner_);
    return added;
}

void FsWatcherManager::remove_path_ref(const fs::path& path, bool recursive) {
    std::lock_guard lock(inner_mutex_);
    remove_path_ref_locked(inner_, path, recursive);
    sync_watch_state_locked(inner_);
}

expected<void, FsWatcherError> FsWatcherManager::add_path_ref_locked(Inner& inner, const fs::path& path,
                                                                     bool recursive) {
    // The caller must hold inner_mutex_, as for all functions ending in _locked. The new counts
    // are worked out on a copy and stored at the end, so a watcher failure leaves the existing
    // counts untouched.
    auto found = inner.path_refs.find(path);
    const PathRef old = found == inner.path_refs.end() ? PathRef{} : found->second;
    PathRef next = old;
    ++(recursive ? next.recursive_refs : next.non_recursive_refs);
    const auto watcher_error = [](platform::InotifyWatcher::WatchError error) {
        FsWatcherError out{FsWatcherError::Kind::Watcher, std::move(error.message), std::nullopt};
        // A filled `limit` means the watcher ran out of watches, as opposed to a problem with this
        // one path. add_pending_directories relies on it to stop trying further directories.
        if (error.limit) out.limit = std::move(error.reason);
        return unexpected(std::move(out));
    };
    // The first reference to a path is the one that registers it with the watcher, in the mode
    // that reference asks for.
    if (found == inner.path_refs.end() || (old.recursive_refs == 0 && old.non_recursive_refs == 0)) {
        if (auto watched = inner.watcher->watch(path, next.mode() == WatchMode::Recursive); !watched)
            return watcher_error(std::move(watched.error()));
    } else if (old.mode() == next.mode()) {
        // The registration already covers the new reference, so only the count rises. For example,
        // a non-recursive reference added to a path with one recursive reference changes nothing
        // in the watcher.
        QUARN_WATCH_LOG(
            info, "reusing file system watch path path={} mode={} recursive_refs={} non_recursive_refs={}",
            path.string(), watch_mode_name(next.mode()), next.recursive_refs, next.non_recursive_refs);
    } else {
        // Adding a reference can only widen the mode, so this is the step from non-recursive to
        // recursive. The old registration goes first; if that fails it is logged and the recursive
        // watch is tried anyway.
        if (auto unwatched = inner.watcher->unwatch(path); !unwatched)
            QUARN_WATCH_LOG(warn, "failed to unwatch file system path before mode update path={} error={}",
                            path.string(), unwatched.error());
        // When the wider watch is refused, the narrow one is put back, because earlier references
        // still depend on it. The new reference is reported as failed and is not counted.
        if (auto watched = inner.watcher->watch(path, true); !watched) {
            if (auto restored = inner.watcher->watch(path, false); !restored)
                QUARN_WATCH_LOG(
                    warn,
                    "failed to restore file system watch path after mode update failure path={} mode={} "
                    "error={}",
                    path.string(), watch_mode_name(old.mode()), restored.error().message);
            return watcher_error(std::move(watched.error()));
        }
    }
    // Reached only after the watcher has accepted the path or already covered it, so a stored
    // count stands for a successful add.
    inner.path_refs[path] = next;
    return {};
}

void FsWatcherManager::remove_path_ref_locked(Inner& inner, const fs::path& path, bool recursive) {
    auto found = inner.path_refs.find(path);
    // Removing an unknown path is a no-op, which lets callers release references without checking
    // first.
    if (found == inner.path_refs.end()) {
        QUARN_WATCH_LOG(info, "file system watch path ref remove skipped; path not registered path={}",
                        path.string());
        return;
    }
    auto& ref = found->second;
    // `ref` refers to the stored entry, so the mode has to be read before the count changes;
    // otherwise the comparison further down would find no difference.
    const auto old_mode = ref.mode();
    auto& count = recursive ? ref.recursive_refs : ref.non_recursive_refs;
    // An unmatched removal leaves the count at zero instead of wrapping round to a huge value.
    if (count > 0) --count;
    if (ref.recursive_refs == 0 && ref.non_recursive_refs == 0) {
        // `ref` and `count` are invalid after the erase, so the code below works with the `path`
        // argument alone.
        inner.path_refs.erase(found);
        if (auto unwatched = inner.watcher->unwatch(path); !unwatched)
            QUARN_WATCH_LOG(warn, "failed to unwatch file system path path={} error={}", path.string(),
                            unwatched.error());
        return;
    }
    // The watcher is touched only when the last recursive reference goes while non-recursive ones
    // remain. Counts of 2 recursive and 1 plain drop to 1 and 1 with no change of mode; the next
    // recursive removal gives 0 and 1 and narrows the watch.
    if (ref.mode() == old_mode) return;
    QUARN_WATCH_LOG(
        info,
        "downgrading file system watch path mode path={} previous_mode=Recursive next_mode=NonRecursive",
        path.string());
    if (auto unwatched = inner.watcher->unwatch(path); !unwatched) {
        QUARN_WATCH_LOG(warn, "failed to unwatch file system path before mode downgrade path={} error={}",
                        path.string(), unwatched.error());
        return;
    }
    if (auto watched = inner.watcher->watch(path, false); !watched)
        QUARN_WATCH_LOG(
            warn,
            "failed to rewatch file system path after mode downgrade path={} mode=NonRecursive error={}",
            path.string(), watched.error().message);
}

void FsWatcherManager::remove_quick_commands_refs_locked(Inner& inner, const QuickCommandsWatch& watch) {
    // The flag records whether a reference on the .quarn folder is held.
    // reconcile_quick_commands_watch_dirs_locked flips it as the folder comes and goes, so it has
    // to be consulted here rather than the disk.
    if (watch.watching_quarn_dir) remove_path_ref_locked(inner, watch.quarn_dir, false);
    remove_path_ref_locked(inner, watch.repo_root, false);
}

void FsWatcherManager::unwatch_session_paths_locked(Inner& inner, const SessionWatchState& state) {
    // The recursive argument must match the one used when the reference was added: true for the
    // Git root, false for everything else. A mismatch would lower the wrong counter and leave the
    // path watched. Nothing in `state` is reset, so the caller must discard it afterwards.
    if (state.file_content) remove_path_ref_locked(inner, state.file_content->watched_path, false);
    if (state.git) remove_path_ref_locked(inner, state.git->root, true);
    for (const auto& directory : state.directories)
        remove_path_ref_locked(inner, directory.watched_path, false);
    if (state.quick_commands) remove_quick_commands_refs_locked(inner, *state.quick_commands);
}

void FsWatcherManager::sync_watch_state_locked(const Inner& inner) {
    // The copy is built before state_mutex_ is taken, so the watcher's thread waits at most for
    // one assignment. inner_mutex_ is already held here, which fixes the lock order.
    std::map<fs::path, WatchMode> paths;
    for (const auto& [path, ref] : inner.path_refs)
        paths.emplace(path, ref.mode());
    std::lock_guard lock(*state_mutex_);
    *state_ = std::move(paths);
}

// ---- building and applying a session's watch set --------------------------------------------------

Async<expected<SessionWatchUpdate, FsWatcherError>> FsWatcherManager::build_session_watch_update(
    SessionId session, const core::FsWatchConfig& config, bool directories) {
    // Works from a copy of the session's state, because inner_mutex_ must not be held across the
    // co_awaits below. The result is a difference against that copy: each part is unchanged (the
    // default), cleared or set. Nothing is applied here, so an early error return leaves the
    // current watches as they were.
    const auto current = session_state(session);
    SessionWatchUpdate update;
    using Error = FsWatcherError;

    // File content.
    if (!config.file_content) {
        // A part that is neither wanted nor present stays unchanged, which spares the apply step
        // needless work.
        if (current && current->file_content) update.file_content = PartUpdate<FileContentWatch>::clear();
    } else if (!(current && current->file_content &&
                 current->file_content->request == *config.file_content)) {
        // Reached when the request differs from the stored one. An equal request keeps its watch
        // and its path is not resolved again.
        auto resolved = co_await host_->resolve_fs_watch_path(session, config.file_content->path);
        if (!resolved) co_return unexpected(session_failed(resolved.error()));
        auto normalized = normalize_existing_path(*resolved);
        if (!normalized) co_return unexpected(normalized.error());
        QUARN_WATCH_LOG(
            info, "resolved fs watcher file content path session_id={} requested_path={} watched_path={}",
            session_text(session), config.file_content->path, normalized->string());
        update.file_content =
            PartUpdate<FileContentWatch>::set(FileContentWatch{*config.file_content, *normalized});
    }

    // Git.
    if (!config.git) {
        // The request and the actual watch are separate parts, because a session can ask for Git
        // while it is outside any repository. It then has a request but no watch.
        if (current && current->git_request) update.git_request = PartUpdate<core::FsWatchGit>::clear();
        if (current && current->git) update.git = PartUpdate<GitWatch>::clear();
    } else {
        // Remembered even if no repository is found below, so that refresh_session_git_watch can
        // try again later, for instance after the session has moved.
        update.git_request = PartUpdate<core::FsWatchGit>::set(*config.git);
        auto root = co_await host_->resolve_git_watch_path(session);
        if (!root) {
            // Being outside a repository is a normal state and just clears the watch. Any other
            // failure rejects the whole update.
            if (!root.error().not_a_repository) co_return unexpected(session_failed(root.error().message));
            QUARN_WATCH_LOG(
                info,
                "clearing fs watcher git path because session is not inside a git repository session_id={}",
                session_text(session));
            if (current && current->git) update.git = PartUpdate<GitWatch>::clear();
        } else {
            auto normalized = normalize_existing_path(*root);
            if (!normalized) co_return unexpected(normalized.error());
            if (!is_folder(*normalized))
                co_return unexpected(Error{Error::Kind::NotADirectory, normalized->string()});
            if (auto allowed = ensure_watch_path_allowed(*normalized); !allowed)
                co_return unexpected(allowed.error());
            QUARN_WATCH_LOG(info, "resolved fs watcher git path session_id={} watched_path={}",
                            session_text(session), normalized->string());
            IgnoreMatcher matcher;
            // With the same root the existing matcher is reused, since
            // refresh_ignore_matchers_locked rebuilds it whenever the ignore files change.
            if (current && current->git && paths_equal(current->git->root, *normalized)) {
                matcher = current->git->ignore;
            } else {
                // Building a matcher reads the file system, so it runs on the blocking pool and
                // not on the coroutine's thread.
                auto job = [root = *normalized] { return build_ignore_matcher(root); };
                matcher = co_await common::async::spawn_blocking(std::move(job));
            }
            // Set even when the root is the same, because the commit may differ. The apply step
            // notices the equal root and keeps its path reference.
            update.git =
                PartUpdate<GitWatch>::set(GitWatch{*normalized, std::move(matcher), config.git->commit});
        }
    }

    // Directories: trimmed, empty texts and later duplicates dropped.
    std::vector<std::string> requested;
    {
        // The first occurrence wins and the order is kept: " src ", "src", "" and "docs" become
        // "src" and "docs".
        std::unordered_set<std::string> seen;
        for (const auto& text : config.directories) {
            std::string trimmed(common::trim_unicode_whitespace(text));
            if (trimmed.empty() || !seen.insert(trimmed).second) continue;
            requested.push_back(std::move(trimmed));
        }
    }
    std::vector<std::string> stored;
    // The stored list holds just the directories that are really watched. Folders that were
    // missing or could not be watched are absent from it, so repeating the same request differs
    // from it and tries them again.
    if (current)
        for (const auto& directory : current->directories)
            stored.push_back(directory.requested_path);
    // The comparison depends on order, so the same folders in another order count as a new
    // request. With `directories` false this part stays unchanged, whatever the config contains.
    if (directories && requested != stored) {
        auto resolved = co_await host_->resolve_fs_watch_paths(session, requested);
        if (!resolved) co_return unexpected(session_failed(resolved.error()));
        // Canonical forms and checks touch the file system: on the blocking pool, however long the list.
        auto job = [session, requested = std::move(requested),
                    paths = std::move(*resolved)]() -> expected<std::vector<DirectoryWatch>, Error> {
            std::vector<DirectoryWatch> directories;
            // Texts and resolved paths are paired by index, so the host has to return one path for
            // each requested text, in the same order.
            for (std::size_t i = 0; i < requested.size(); ++i) {
                auto normalized = normalize_existing_path(paths[i]);
                // A folder that is gone is left out and the others go on. A path that exists but
                // is no folder, or may not be watched, fails the whole request instead.
                if (!normalized) {
                    QUARN_WATCH_LOG(
                        debug,
                        "skipping fs watcher directory that no longer exists session_id={} requested_path={} "
                        "path={}",
                        session_text(session), requested[i], paths[i]);
                    continue;
                }
                if (!is_folder(*normalized))
                    return unexpected(Error{Error::Kind::NotADirectory, normalized->string()});
                if (auto allowed = ensure_watch_path_allowed(*normalized); !allowed)
                    return unexpected(allowed.error());
                QUARN_WATCH_LOG(
                    info,
                    "resolved fs watcher directory path session_id={} requested_path={} watched_path={}",
                    session_text(session), requested[i], normalized->string());
                directories.push_back(DirectoryWatch{requested[i], std::move(*normalized)});
            }
            return directories;
        };
        auto resolved_directories = co_await common::async::spawn_blocking(std::move(job));
        if (!resolved_directories) co_return unexpected(resolved_directories.error());
        // An empty list is also a set operation; it tells the apply step to release all the
        // directories watched so far.
        update.directories = PartUpdate<std::vector<DirectoryWatch>>::set(std::move(*resolved_directories));
    }

    // Quick commands.
    auto quick = co_await build_quick_commands_watch_update(session);
    // The config has no field for quick commands, so their paths are checked again on every update
    // and are left unchanged if they still fit.
    if (!quick) co_return unexpected(quick.error());
    update.quick_commands = std::move(*quick);
    co_return update;
}

void FsWatcherManager::log_applied_locked(const Inner& inner, SessionId session,
                                          const SessionWatchState& state) {
    // Both strings below walk over every directory and path reference, so they are skipped
    // entirely when nobody would see them.
    if (!diagnostics_enabled()) return;
    std::string directories, refs;
    for (const auto& directory : state.directories)
        directories += (directories.empty() ? "" : ", ") + directory.watched_path.string();
    for (const auto& [path, ref] : inner.path_refs)
        refs += (refs.empty() ? "" : ", ") + path.string() + ":" + std::string(watch_mode_name(ref.mode()));
    spdlog::info(
        "applied fs watcher session state session_id={} file_content_path={} git_path={} "
        "directory_paths=[{}] "
        "quick_commands_path={} active_path_refs=[{}]",
        session_text(session), state.file_content ? state.file_content->watched_path.string() : "",
        state.git ? state.git->root.string() : "", directories,
        state.quick_commands ? state.quick_commands->commands_path.string() : "", refs);
}

// Takes the session's state out of the map, changes it part by part and puts it back, all under
// one lock, so no other thread sees a half-applied set. If a part fails, every reference of the
// session is released and the session stays out of the map: its earlier watches end as well. New
// directories are not added here but handed back with a token for add_directories.
expected<PendingDirectories, FsWatcherError> FsWatcherManager::apply_session_watch_update(
    SessionId session, SessionWatchUpdate update, const Viewer& owner) {
    std::lock_guard lock(inner_mutex_);
    auto& inner = inner_;
    SessionWatchState state;
    if (auto found = inner.sessions.find(session); found != inner.sessions.end()) {
        state = std::move(found->second);
        inner.sessions.erase(found);
    }
    // The latest caller becomes the owner. File and directory answers go to it, and only it can
    // remove the session through remove_session_if_owner.
    state.owner = owner;

    // `state` always names exactly the references held, so a failure releases each once.
    const auto fail = [&](FsWatcherError error) -> expected<PendingDirectories, FsWatcherError> {
        // Releases old parts not yet replaced as well as new parts already added, since both are
        // recorded in `state`.
        unwatch_session_paths_locked(inner, state);
        sync_watch_state_locked(inner);
        return unexpected(std::move(error));
    };

    if (update.file_content.op != PartUpdate<FileContentWatch>::Op::Unchanged) {
        if (state.file_content) remove_path_ref_locked(inner, state.file_content->watched_path, false);
        // Reset before the new path is tried: if the add fails, the release in `fail` must not
        // find the old path again and lower its count twice.
        state.file_content.reset();
        if (update.file_content.value) {
            if (auto added = add_path_ref_locked(inner, update.file_content.value->watched_path, false);
                !added)
                return fail(added.error());
            state.file_content = std::move(update.file_content.value);
        }
    }
    // For a clear operation the value is empty, so this one assignment covers both setting and
    // clearing.
    if (update.git_request.op != PartUpdate<core::FsWatchGit>::Op::Unchanged)
        state.git_request = std::move(update.git_request.value);
    if (update.git.op != PartUpdate<GitWatch>::Op::Unchanged) {
        // For an unchanged root only the matcher and the commit are replaced. The reference stays,
        // which avoids taking down a recursive watch on a whole tree and setting it up again.
        if (update.git.value && state.git && paths_equal(state.git->root, update.git.value->root)) {
            state.git = std::move(update.git.value);
        } else {
            if (state.git) remove_path_ref_locked(inner, state.git->root, true);
            state.git.reset();
            if (update.git.value) {
                if (auto added = add_path_ref_locked(inner, update.git.value->root, true); !added)
                    return fail(added.error());
                state.git = std::move(update.git.value);
            }
        }
    }
    // New directories are added after this, in batches (add_directories); batches of an earlier request
    // still under way stop at their next one.
    PendingDirectories pending;
    if (update.directories.op == PartUpdate<std::vector<DirectoryWatch>>::Op::Set) {
        for (const auto& directory : state.directories)
            remove_path_ref_locked(inner, directory.watched_path, false);
        state.directories.clear();
        // Zero means that no batches are under way. An earlier batch job compares its own token
        // with this field and stops when they differ.
        state.adding_directories = 0;
        if (!update.directories.value->empty()) {
            // A fresh number for each list lets a running job tell its own request from a later
            // one for the same session.
            pending.token = ++next_directories_token_;
            pending.directories = std::move(*update.directories.value);
        }
    }
    if (update.quick_commands.op != PartUpdate<QuickCommandsWatch>::Op::Unchanged) {
        if (state.quick_commands) remove_quick_commands_refs_locked(inner, *state.quick_commands);
        state.quick_commands.reset();
        if (auto& watch = update.quick_commands.value) {
            // The repository root is watched in addition to .quarn, because the creation of .quarn
            // shows up as an event in its parent folder.
            if (auto added = add_path_ref_locked(inner, watch->repo_root, false); !added)
                return fail(added.error());
            if (watch->watching_quarn_dir) {
                if (auto added = add_path_ref_locked(inner, watch->quarn_dir, false); !added) {
                    // state.quick_commands is not set yet, so `fail` does not know about this
                    // reference and it has to be released by hand.
                    remove_path_ref_locked(inner, watch->repo_root, false);
                    return fail(added.error());
                }
            }
            state.quick_commands = std::move(watch);
        }
    }

    // With directories still to add, the log line follows them.
    if (pending.directories.empty()) log_applied_locked(inner, session, state);
    // Without a new list pending.token is 0 and the maximum keeps an earlier token, so a Git
    // refresh does not stop batches still running: 4 and 0 give 4. With a new list the field was
    // reset above, so 0 and 5 give 5.
    state.adding_directories = std::max(state.adding_directories, pending.token);
    // The token is stored before this test because the batches find the session through this map
    // and need it there even if it has no other watch. The old entry was erased above, so the
    // emplace cannot meet an existing key.
    if (!state.empty()) inner.sessions.emplace(session, std::move(state));
    sync_watch_state_locked(inner);
    return pending;
}

// Adds the directories batch by batch and gives up inner_mutex_ between batches, so event matching
// and other requests get their turn during a long list. It blocks the calling thread, which is why
// add_directories moves long lists to the blocking pool.
DirectoriesAdded FsWatcherManager::add_pending_directories(SessionId session, PendingDirectories pending) {
    auto& directories = pending.directories;
    // The number asked for is recorded first and stays the total for the notice, whatever becomes
    // of the single directories.
    DirectoriesAdded result{directories.size(), 0, {}};
    std::size_t next = 0;
    bool superseded = false;
    while (next < directories.size() && !superseded) {
        std::lock_guard lock(inner_mutex_);
        auto found = inner_.sessions.find(session);
        // Checked anew under each lock, because the session may have been removed or given a new
        // list in between. Directories added so far belong to the session's state and are released
        // by whichever call replaces or removes it.
        superseded = found == inner_.sessions.end() || found->second.adding_directories != pending.token;
        if (superseded) break;
        auto& state = found->second;
        // If a batch were 100, a list of 250 would be taken as 0 to 99, 100 to 199 and 200 to 249.
        const std::size_t end = std::min(directories.size(), next + kDirectoryBatch);
        for (; next < end; ++next) {
            auto added = add_path_ref_locked(inner_, directories[next].watched_path, false);
            if (added) {
                // Recorded under the same lock that took the reference, so the session's state and
                // the counts agree between batches.
                state.directories.push_back(std::move(directories[next]));
                continue;
            }
            ++result.unwatched;
            if (added.error().limit) {
                // No watch is left for the rest either.
                result.reason = *added.error().limit;
                // The failing directory is already counted, so this adds those behind it. Failing
                // at index 600 of 1000 gives 1 + 399 = 400 unwatched, the entries 600 to 999.
                result.unwatched += directories.size() - next - 1;
                next = directories.size();
                break;
            }
            // For ordinary failures the first reason is kept and the loop goes on. Reaching the
            // watch limit replaces it, since that explains all the remaining ones.
            if (result.reason.empty()) result.reason = added.error().message();
        }
    }
    std::lock_guard lock(inner_mutex_);
    // The lock was free since the last batch, so the session and its token are checked once more.
    // If a newer request has taken over, its token must stay.
    if (auto found = inner_.sessions.find(session);
        found != inner_.sessions.end() && found->second.adding_directories == pending.token) {
        found->second.adding_directories = 0;
        log_applied_locked(inner_, session, found->second);
        // If every directory failed and the session watches nothing else, no entry is kept for it.
        if (found->second.empty()) inner_.sessions.erase(found);
    }
    // The published path map is rebuilt once for the whole list rather than after each batch.
    sync_watch_state_locked(inner_);
    if (superseded) result.unwatched = 0;  // the newer request answers for itself
    return result;
}

Async<DirectoriesAdded> FsWatcherManager::add_directories(SessionId session, PendingDirectories pending) {
    // A list that fits in one batch is handled right here, which saves the trip to the blocking
    // pool. The empty list of an update without directories takes this way too.
    if (pending.directories.size() <= kDirectoryBatch)
        co_return add_pending_directories(session, std::move(pending));
    spdlog::info("[fs-watch] adding {} folder watches for session {} in batches", pending.directories.size(),
                 session_text(session));
    // Holding a shared_ptr keeps the manager alive until the job has ended, even if all other
    // owners let go meanwhile.
    auto job = [self = shared_from_this(), session, pending = std::move(pending)]() mutable {
        return self->add_pending_directories(session, std::move(pending));
    };
    co_return co_await common::async::spawn_blocking(std::move(job));
}

Async<expected<session::FsWatchApplied, session::FsWatchFailure>> FsWatcherManager::update_session_watches(
    SessionId session, core::FsWatchConfig config, Viewer owner) {
    QUARN_WATCH_LOG(info,
                    "updating fs watchers for session session_id={} file_content={} git={} directories={}",
                    session_text(session), config.file_content ? config.file_content->path : "",
                    config.git ? "on" : "off", config.directories.size());
    auto update = co_await build_session_watch_update(session, config);
    if (update) {
        auto applied = apply_session_watch_update(session, std::move(*update), owner);
        if (applied) {
            session::FsWatchApplied answer;
            // From here on the request counts as successful. Folders that cannot be watched
            // produce a notice such as "400 of 1000 folders are not watched", while the other
            // watches stay in place.
            const auto added = co_await add_directories(session, std::move(*applied));
            if (added.unwatched > 0)
                answer.notice = fmt::format("{} of {} folders are not watched: {}", added.unwatched,
                                            added.asked, added.reason);
            co_return answer;
        }
        // An apply error is stored in `update`, so failures of both steps leave through the single
        // return below.
        update = unexpected(applied.error());
    }
    // The flag lets the caller tell a path that does not exist from every other failure without
    // parsing the message.
    co_return unexpected(session::FsWatchFailure{update.error().kind == FsWatcherError::Kind::PathNotFound,
                                                 update.error().message()});
}

void FsWatcherManager::remove_session_now(SessionId session) {
    std::lock_guard lock(inner_mutex_);
    auto found = inner_.sessions.find(session);
    if (found == inner_.sessions.end()) return;
    // With the entry gone from the map, a batch job still running for this session finds nothing
    // at its next batch and stops.
    auto state = std::move(found->second);
    inner_.sessions.erase(found);
    unwatch_session_paths_locked(inner_, state);
    sync_watch_state_locked(inner_);
}

Async<void> FsWatcherManager::remove_session(SessionId session) {
    remove_session_now(session);
    co_return;
}

Async<void> FsWatcherManager::remove_session_if_owner(SessionId session, Viewer owner) {
    bool owned = false;
    {
        std::lock_guard lock(inner_mutex_);
        auto found = inner_.sessions.find(session);
        // A viewer whose place has been taken by another must not end the watches of its
        // successor, so the stored owner is compared first.
        owned = found != inner_.sessions.end() && found->second.owner.same_channel(owner);
    }
    // Called after the lock above has been released, because remove_session_now takes inner_mutex_
    // itself.
    if (owned) remove_session_now(session);
    co_return;
}

Async<expected<void, std::string>> FsWatcherManager::refresh_session_git_watch(SessionId session) {
    const auto current = session_state(session);
    // Sessions that did not ask for Git are left alone. The test looks at the request and not at
    // the watch, so a session that was outside a repository is picked up once it is inside one.
    if (!current || !current->git_request) co_return expected<void, std::string>{};
    core::FsWatchConfig config;
    // The stored request is passed on as it is, so the build step finds it equal and leaves the
    // file watch unchanged; leaving it out would clear the watch.
    if (current->file_content) config.file_content = current->file_content->request;
    config.git = current->git_request;
    // The directories stay as they are (batches of them may still be under way).
    auto update = co_await build_session_watch_update(session, config, false);
    if (!update) co_return unexpected(update.error().message());
    // The previous owner is passed on, since a refresh is no change of viewer. Nothing is pending
    // for directories, so the returned value needs no further handling.
    if (auto applied = apply_session_watch_update(session, std::move(*update), current->owner); !applied)
        co_return unexpected(applied.error().message());
    co_return expected<void, std::string>{};
}

bool FsWatcherManager::has_session_directory_watch(SessionId session, const fs::path& path) const {
    std::lock_guard lock(inner_mutex_);
    auto found = inner_.sessions.find(session);
    if (found == inner_.sessions.end()) return false;
    // Either spelling matches: the path as requested or its resolved form. Directories whose batch
    // has not run yet are not in this list and give false.
    for (const auto& directory : found->second.directories)
        if (paths_equal(directory.requested_path, path) || paths_equal(directory.watched_path, path))
            return true;
    return false;
}

// ---- quick commands -------------------------------------------------------------------------------

Async<expected<PartUpdate<QuickCommandsWatch>, FsWatcherError>>
FsWatcherManager::build_quick_commands_watch_update(SessionId session) {
    using Update = PartUpdate<QuickCommandsWatch>;
    const auto current = session_state(session);
    const bool had = current && current->quick_commands;
    auto paths = co_await host_->command_paths(session);
    if (!paths) {
        QUARN_WATCH_LOG(warn, "quick commands watcher is unavailable for session session_id={} error={}",
                        session_text(session), paths.error());
        // Having no command paths is not an error. An existing watch is cleared; a session without
        // one stays unchanged, which keeps it from being applied for nothing.
        co_return had ? Update::clear() : Update{};
    }
    auto root = normalize_existing_path(paths->root);
    if (!root) co_return unexpected(root.error());
    if (!is_folder(*root))
        co_return unexpected(FsWatcherError{FsWatcherError::Kind::NotADirectory, root->string()});
    if (auto allowed = ensure_watch_path_allowed(*root); !allowed) co_return unexpected(allowed.error());
    QuickCommandsWatch watch{*root, *root / ".quarn", *root / ".quarn" / "commands.json", false};
    // .quarn need not exist yet. The flag then stays false, just the root is watched, and
    // reconcile_quick_commands_watch_dirs_locked adds the folder when it appears.
    watch.watching_quarn_dir = is_folder(watch.quarn_dir);
    // An equal result is reported as unchanged, which also tells refresh_session_quick_commands
    // that there is no new list to send.
    if (had && current->quick_commands->same_as(watch)) co_return Update{};
    QUARN_WATCH_LOG(info,
                    "resolved quick commands watch paths session_id={} repo_root={} commands_path={} "
                    "watching_quarn_dir={}",
                    session_text(session), watch.repo_root.string(), watch.commands_path.string(),
                    watch.watching_quarn_dir);
    co_return Update::set(std::move(watch));
}

Async<expected<void, std::string>> FsWatcherManager::refresh_session_quick_commands(SessionId session) {
    const auto current = session_state(session);
    if (!current) co_return expected<void, std::string>{};
    auto quick = co_await build_quick_commands_watch_update(session);
    if (!quick) co_return unexpected(quick.error().message());
    if (quick->op == PartUpdate<QuickCommandsWatch>::Op::Unchanged) co_return expected<void, std::string>{};
    SessionWatchUpdate update;
    update.quick_commands = std::move(*quick);
    if (auto applied = apply_session_watch_update(session, std::move(update), current->owner); !applied)
        co_return unexpected(applied.error().message());
    QUARN_WATCH_LOG(debug,
                    "dispatching quick commands refresh after session CWD repository change session_id={}",
                    session_text(session));
    // Sent after the new watches are in place, so a change made while the list is being read still
    // raises an event.
    co_await dispatch_quick_commands_refresh(session);
    co_return expected<void, std::string>{};
}

Async<void> FsWatcherManager::dispatch_quick_commands_refresh(SessionId session) {
    QUARN_WATCH_LOG(debug, "dispatching quick commands refresh session_id={}", session_text(session));
    // The list is read for the session and goes to all of its viewers, not just to the owner of
    // the watches. A false result from sending is only logged.
    auto message = co_await host_->command_list(session);
    if (!co_await host_->send_to_viewers(session, std::move(message)))
        QUARN_WATCH_LOG(debug, "skipping quick commands refresh for removed session session_id={}",
                        session_text(session));
}

void FsWatcherManager::reconcile_quick_commands_watch_dirs_locked(Inner& inner) {
    bool changed = false;
    for (auto& [session, state] : inner.sessions) {
        if (!state.quick_commands) continue;
        auto& watch = *state.quick_commands;
        // Asks the disk for every session with quick commands on each notification. This does not
        // depend on seeing the exact event for the folder; any later notification corrects the
        // state as well.
        const bool exists = is_folder(watch.quarn_dir);
        if (exists == watch.watching_quarn_dir) continue;
        changed = true;
        if (!exists) {
            remove_path_ref_locked(inner, watch.quarn_dir, false);
            watch.watching_quarn_dir = false;
        } else if (auto added = add_path_ref_locked(inner, watch.quarn_dir, false); added) {
            // The flag is set only once the reference is held. After a failed add it stays false,
            // so the next notification tries again.
            watch.watching_quarn_dir = true;
        } else {
            QUARN_WATCH_LOG(warn,
                            "failed to watch newly created .quarn directory session_id={} path={} error={}",
                            session_text(session), watch.quarn_dir.string(), added.error().message());
        }
    }
    if (changed) sync_watch_state_locked(inner);
}

void FsWatcherManager::refresh_ignore_matchers_locked(Inner& inner,
                                                      const FileSystemNotification& notification) {
    for (auto& [session, state] : inner.sessions) {
        if (!state.git) continue;
        const auto& root = state.git->root;
        // This file holds ignore rules too but is not named .gitignore, so it needs its own
        // comparison.
        const auto exclude = root / ".git" / "info" / "exclude";
        for (const auto& path : notification.paths) {
            if (!path_is_within(path, root)) continue;
            // A .gitignore at any depth below the root counts. One hit rebuilds the whole matcher,
            // so the remaining paths need not be looked at for this session.
            if (path.filename() == ".gitignore" || paths_equal(path, exclude)) {
                state.git->ignore = build_ignore_matcher(root);
                break;
            }
        }
    }
}

// ---- which watches a notification touches -------------------------------------------------------

namespace {

// Names the three Git queries a change can call for. The flags are independent and add up over all
// paths of a notification.
struct GitFlags {
    bool changes = false;
    bool history = false;
    bool branches = false;
};

// Decides from a path's place in the repository which queries could now answer differently. It
// only ever sets flags, so the caller can run it over several paths with the same GitFlags.
void classify_git_path(const GitWatch& git, const fs::path& path, FileSystemChangeKind kind,
                       GitFlags& flags) {
    const auto& root = git.root;
    if (!path_is_within(path, root)) return;
    const auto dot_git = root / ".git";
    if (path_is_within(path, dot_git)) {
        // Git writes such files as temporary locks and renames them over the real file. The event
        // for the real file is the one that matters, so the lock is skipped to avoid a double
        // refresh.
        if (path.filename().string().ends_with(".lock")) return;
        if (paths_equal(path, dot_git / "index") || paths_equal(path, dot_git / "info" / "exclude")) {
            flags.changes = true;
        } else if (paths_equal(path, dot_git)) {
            // Other events on the .git folder itself say just that something inside it changed,
            // which its own event covers. Its removal ends the repository, so all three are
            // queried, and the changes query then clears the watch.
            if (kind == FileSystemChangeKind::Removed) flags.changes = flags.history = flags.branches = true;
        } else if (paths_equal(path, dot_git / "HEAD")) {
            // HEAD changes when another branch or commit is checked out, which affects the changed
            // files, the log and the current branch alike.
            flags.changes = flags.history = flags.branches = true;
        } else if (paths_equal(path, dot_git / "COMMIT_EDITMSG")) {
            // Git writes this file when a commit message is prepared, so it serves as a sign of a
            // new commit.
            flags.history = true;
        } else if (paths_equal(path, dot_git / "packed-refs")) {
            flags.branches = true;
        } else if (path_is_within(path, dot_git / "refs")) {
            // Below refs each branch is a file. Creating or removing one alters the list of
            // branches, while modifying one moves its tip and so alters the history.
            switch (kind) {
                case FileSystemChangeKind::Created:
                case FileSystemChangeKind::Removed:
                    flags.branches = true;
                    break;
                case FileSystemChangeKind::Modified:
                    flags.history = true;
                    break;
                case FileSystemChangeKind::NameChanged:
                    // A ref can be replaced by renaming its lock file over it, which may be a new
                    // branch or a moved tip, so both are refreshed.
                    flags.history = flags.branches = true;
                    break;
                case FileSystemChangeKind::Other:
                    break;
            }
        }
        // Anything else under .git, such as objects, triggers nothing, and paths in there do not
        // reach the ignore rules below.
        return;
    }
    // Ignored files, for example build output, do not appear among the changed files and would
    // only cause needless queries.
    if (!git.ignore.is_ignored(path)) flags.changes = true;
}

}  // namespace

TriggeredWatches FsWatcherManager::triggered_watches(const FileSystemNotification& notification) {
    std::lock_guard lock(inner_mutex_);
    auto& inner = inner_;
    // This and the next call come first so that the matching below already uses current folders
    // and ignore rules. A notification that changes a .gitignore is thus judged by the new rules.
    reconcile_quick_commands_watch_dirs_locked(inner);
    refresh_ignore_matchers_locked(inner, notification);
    TriggeredWatches triggered;
    for (const auto& [session, state] : inner.sessions) {
        if (state.file_content) {
            for (const auto& path : notification.paths) {
                if (!paths_equal(path, state.file_content->watched_path)) continue;
                triggered.add_file({state.owner, session, state.file_content->request});
                break;
            }
        }
        if (state.git) {
            // One set of flags collects all paths, so a notification with many files still leads
            // to at most one entry of each Git kind for the session.
            GitFlags flags;
            for (const auto& path : notification.paths)
                classify_git_path(*state.git, path, notification.kind, flags);
            if (flags.changes) triggered.add_git({state.owner, session, state.git->commit});
            if (flags.history) triggered.add_git_history(session);
            if (flags.branches) triggered.add_git_branches(session);
        }
        for (const auto& directory : state.directories) {
            // The events of all watches come through one channel, and the recursive Git watch also
            // reports what happens in .git. Such traffic would otherwise relist the folder again
            // and again.
            const auto dot_git = directory.watched_path / ".git";
            for (const auto& path : notification.paths) {
                if (path_is_within(path, dot_git)) continue;
                // Only the folder itself and its direct children matter for a listing. With
                // /srv/app watched, /srv/app/a matches, while /srv/app/a/b and /srv/app/.git do
                // not.
                if (paths_equal(path, directory.watched_path) ||
                    paths_equal(path.parent_path(), directory.watched_path)) {
                    triggered.add_directory({state.owner, session, directory.requested_path});
                    break;
                }
            }
        }
        if (state.quick_commands) {
            for (const auto& path : notification.paths) {
                // The folder counts as well as the file, because creating, renaming or removing
                // .quarn as a whole makes the commands appear or vanish without an event for the
                // file.
                if (paths_equal(path, state.quick_commands->commands_path) ||
                    paths_equal(path, state.quick_commands->quarn_dir)) {
                    triggered.add_quick_commands(session);
                    break;
                }
            }
        }
    }
    if (diagnostics_enabled()) {
        if (triggered.is_empty())
            spdlog::debug("file system notification did not match fs watchers kind={} paths={}",
                          change_kind_name(notification.kind), join_paths(notification.paths));
        else
            spdlog::debug(
                "file system notification matched fs watchers kind={} paths={} file_count={} git_count={} "
                "git_history_count={} git_branches_count={} directory_count={} quick_commands_count={}",
                change_kind_name(notification.kind), join_paths(notification.paths), triggered.files.size(),
                triggered.git.size(), triggered.git_history.size(), triggered.git_branches.size(),
                triggered.directories.size(), triggered.quick_commands.size());
    }
    return triggered;
}

TriggeredWatches FsWatcherManager::all_session_watches() const {
    std::lock_guard lock(inner_mutex_);
    TriggeredWatches all;
    // Used when events were lost: since nobody knows what changed, every watch of every session is
    // treated as touched.
    for (const auto& [session, state] : inner_.sessions) {
        if (state.file_content) all.add_file({state.owner, session, state.file_content->request});
        if (state.git) {
            all.add_git({state.owner, session, state.git->commit});
            all.add_git_history(session);
            all.add_git_branches(session);
        }
        for (const auto& directory : state.directories)
            all.add_directory({state.owner, session, directory.requested_path});
        if (state.quick_commands) all.add_quick_commands(session);
    }
    return all;
}

// ---- dispatch -------------------------------------------------------------------------------------

Async<void> FsWatcherManager::dispatch_triggered_watches(TriggeredWatches batch) {
    // File contents go to the owner of the watch alone. A read error is sent too, in the error
    // field of the same message, so the viewer learns that the file can no longer be read.
    for (auto& file : batch.files) {
        QUARN_WATCH_LOG(debug, "dispatching watched file content refresh session_id={} path={}",
                        session_text(file.session), file.request.path);
        auto content = co_await host_->read_file(file.session, file.request.path, file.request.max_size);
        proto::Message message = content ? proto::Message(std::move(*content))
                                         : proto::Message(proto::FileContent{
                                               file.session, file.request.path, {}, {}, content.error()});
        (void)file.owner.send(std::move(message));
    }

    // The Git changes are queried before branches and history so that sessions found to have no
    // repository can be left out of those queries.
    std::vector<SessionId> cleared;
    for (auto& git : batch.git) {
        QUARN_WATCH_LOG(debug, "dispatching watched git refresh session_id={} commit={}",
                        session_text(git.session), git.commit.value_or(""));
        auto changed = co_await host_->git_changed_files(git.session, git.commit);
        // The query answers "no repository" with an empty list without a root.
        const bool gone = changed ? !changed->repo_root : changed.error() == "Not a git repository";
        // The loss of the repository shows in two forms, an answer without a root or this exact
        // error text. Any other error keeps the watch and is just logged.
        if (gone) {
            {
                std::lock_guard lock(inner_mutex_);
                auto found = inner_.sessions.find(git.session);
                if (found != inner_.sessions.end()) {
                    auto state = std::move(found->second);
                    inner_.sessions.erase(found);
                    // Releases the Git root alone; the session's other watches stay.
                    // state.git_request is not touched here, so a session that remains in the map
                    // can find a repository again through refresh_session_git_watch.
                    if (state.git) remove_path_ref_locked(inner_, state.git->root, true);
                    state.git.reset();
                    if (!state.empty()) inner_.sessions.emplace(git.session, std::move(state));
                    sync_watch_state_locked(inner_);
                }
            }
            cleared.push_back(git.session);
            QUARN_WATCH_LOG(
                info, "cleared watched Git repository after it stopped being a repository session_id={}",
                session_text(git.session));
        } else if (changed) {
            // Git answers concern the whole session and go to all its viewers, unlike file and
            // directory answers.
            co_await host_->send_to_viewers(git.session, std::move(*changed));
        } else {
            QUARN_WATCH_LOG(warn, "failed to refresh watched git changes session_id={} error={}",
                            session_text(git.session), changed.error());
        }
    }
    const auto was_cleared = [&](SessionId session) {
        return std::find(cleared.begin(), cleared.end(), session) != cleared.end();
    };

    for (auto session : batch.git_branches) {
        if (was_cleared(session)) continue;
        QUARN_WATCH_LOG(debug, "dispatching watched Git branch refresh session_id={}", session_text(session));
        auto branches = co_await host_->git_branches(session);
        if (branches)
            co_await host_->send_to_viewers(session, std::move(*branches));
        else
            QUARN_WATCH_LOG(warn, "failed to refresh watched Git branches session_id={} error={}",
                            session_text(session), branches.error());
    }
    for (auto session : batch.git_history) {
        if (was_cleared(session)) continue;
        QUARN_WATCH_LOG(debug, "dispatching watched Git history refresh session_id={}",
                        session_text(session));
        auto log = co_await host_->git_log(session);
        if (log)
            co_await host_->send_to_viewers(session, std::move(*log));
        else
            QUARN_WATCH_LOG(warn, "failed to refresh watched Git history session_id={} error={}",
                            session_text(session), log.error());
    }

    for (auto& directory : batch.directories) {
        // The batch was gathered some time ago and the queries above took time as well, so the
        // directory may have been dropped since. This check saves a useless listing.
        if (!has_session_directory_watch(directory.session, directory.requested_path)) {
            QUARN_WATCH_LOG(
                debug,
                "skipping debounced refresh for a directory that is no longer watched session_id={} path={}",
                session_text(directory.session), directory.requested_path);
            continue;
        }
        QUARN_WATCH_LOG(debug, "dispatching watched directory refresh session_id={} path={}",
                        session_text(directory.session), directory.requested_path);
        auto listed = co_await host_->list_watched_path_content(directory.session, directory.requested_path);
        // Asked again because the watch may have gone while the listing was awaited. An answer now
        // would reach a viewer that no longer shows the folder; a listing error is dropped for the
        // same reason.
        if (!has_session_directory_watch(directory.session, directory.requested_path)) {
            if (listed)
                QUARN_WATCH_LOG(debug,
                                "dropping refresh for a directory removed while it was being listed "
                                "session_id={} path={}",
                                session_text(directory.session), directory.requested_path);
            continue;
        }
        if (listed)
            (void)directory.owner.send(std::move(*listed));
        else
            (void)directory.owner.send(proto::Error{core::ErrorCode::ServerError, listed.error()});
    }

    for (auto session : batch.quick_commands)
        co_await dispatch_quick_commands_refresh(session);
}

// ---- the event loop ---------------------------------------------------------------------------------

namespace {

using Receiver = common::async::BroadcastReceiver<FileSystemNotification>;
using ReceiveError = common::async::BroadcastReceiveError;

// Holds the manager weakly and locks it anew for each round, so a loop waiting for events does not
// keep the manager alive. It ends when the manager is gone or the channel closes.
Async<void> run_loop(std::weak_ptr<FsWatcherManager> weak, Receiver receiver) {
    using Clock = common::async::Clock;
    TriggeredWatches pending;
    // Set by the first match and not moved by later ones, so a steady stream of events is sent out
    // once per window instead of being put off for ever.
    std::optional<Clock::time_point> deadline;
    std::uint64_t skipped = 0;
    const auto start_window = [&] {
        if (!deadline) deadline = Clock::now() + FsWatcherManager::kWindow;
    };
    for (;;) {
        // The test hook: hold before receiving anything more.
        for (;;) {
            auto self = weak.lock();
            if (!self) co_return;
            if (!self->loop_held()) break;
            // Let go before sleeping, so that a held loop does not keep the manager alive either.
            self.reset();
            co_await common::async::sleep_for(std::chrono::milliseconds(10));
        }
        std::optional<expected<FileSystemNotification, ReceiveError>> received;
        // The deadline is tested too because after lost events it can be set with nothing pending,
        // when no session watches anything. The timed branch then still runs out and clears it.
        if (pending.is_empty() && !deadline) {
            received = co_await receiver.receive();
        } else {
            auto until = deadline.value_or(Clock::now() + FsWatcherManager::kWindow);
            // Whichever is ready first; both ready: chosen at random, so a flood cannot hold a batch back.
            auto got = co_await common::async::select(receiver.receive(), common::async::sleep_until(until));
            // If the timer won, `received` stays empty, and that is the signal below to send the
            // batch.
            if (got.index() == 0) received = std::move(std::get<0>(got));
        }
        auto self = weak.lock();
        if (!self) co_return;
        if (!received) {
            // The window is closed and the batch taken out before dispatching. Events arriving
            // meanwhile wait in the channel and open a new window; if they exceed its capacity,
            // the receiver reports a lag, which leads to a full refresh.
            deadline.reset();
            if (skipped > 0) {
                QUARN_WATCH_LOG(
                    warn,
                    "file system watcher dispatcher lagged; coalescing into a full watched-state refresh "
                    "skipped={}",
                    skipped);
                skipped = 0;
            }
            co_await self->dispatch_triggered_watches(std::exchange(pending, {}));
            continue;
        }
        if (!*received) {
            const auto& error = received->error();
            // No more events can come, so what has been gathered is sent at once without waiting
            // for the deadline.
            if (error.kind == ReceiveError::Kind::Closed) {
                QUARN_WATCH_LOG(warn, "file system watcher dispatcher stopped because event channel closed");
                if (!pending.is_empty())
                    co_await self->dispatch_triggered_watches(std::exchange(pending, {}));
                co_return;
            }
            // A saturating sum: if the addition wraps, the result is smaller than before.
            // UINT64_MAX - 1 plus 3 would wrap to 1 and becomes UINT64_MAX instead.
            skipped = skipped + error.skipped < skipped ? UINT64_MAX : skipped + error.skipped;
            // The lost notifications could have touched anything, so all watches are refreshed.
            // merge drops duplicates, so falling behind repeatedly within a window does not pile
            // up equal entries.
            pending.merge(self->all_session_watches());
            start_window();
            continue;
        }
        const auto& notification = **received;
        // Events lost in the kernel's queue are treated like a lag of the channel. Their number is
        // unknown, so each overflow counts as one.
        if (notification.overflow) {
            if (skipped < UINT64_MAX) ++skipped;
            pending.merge(self->all_session_watches());
            start_window();
            continue;
        }
        auto triggered = self->triggered_watches(notification);
        // Unrelated events open no window, so the loop goes back to waiting without a timer.
        if (triggered.is_empty()) continue;
        pending.merge(std::move(triggered));
        start_window();
    }
}

}  // namespace

Async<void> FsWatcherManager::run() {
    // This is a plain function, so the subscription is made at the call itself and not when the
    // coroutine first runs; notifications published in between are not missed. weak_from_this
    // needs a manager owned by a shared_ptr, which create provides.
    return run_loop(weak_from_this(), subscribe());
}

// ---- inspection ---------------------------------------------------------------------------------------

std::optional<PathRef> FsWatcherManager::path_ref(const fs::path& path) const {
    std::lock_guard lock(inner_mutex_);
    auto found = inner_.path_refs.find(path);
    if (found == inner_.path_refs.end()) return std::nullopt;
    return found->second;
}

std::map<fs::path, WatchMode> FsWatcherManager::watched_paths() const {
    // Reads the published copy, so it does not wait for work done under inner_mutex_. While a long
    // directory list is being added, the copy can lag behind the actual references.
    std::lock_guard lock(*state_mutex_);
    return *state_;
}

std::optional<SessionWatchState> FsWatcherManager::session_state(SessionId session) const {
    // Returns a copy on purpose: callers keep using it across co_awaits, when the entry in the map
    // may already have changed or gone.
    std::lock_guard lock(inner_mutex_);
    auto found = inner_.sessions.find(session);
    if (found == inner_.sessions.end()) return std::nullopt;
    return found->second;
}

std::size_t FsWatcherManager::descriptor_count() const {
    std::lock_guard lock(inner_mutex_);
    // There is no watcher before create has stored it or once the destructor has taken it out; the
    // count is then zero.
    return inner_.watcher ? inner_.watcher->descriptor_count() : 0;
}

}  // namespace quarn::server::files::fs_watcher
