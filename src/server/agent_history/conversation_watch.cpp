/*
 * Turns file-system notifications under the history folders into refreshes of the recent projects
 * and of what viewers see. global_watch_loop subscribes, registers the roots, does a first refresh
 * and hands over to run_conversation_watch_batches, which gathers touched paths into a Batch and
 * then runs two callbacks. One of them leads to refresh_viewed_conversations, which reads on the
 * blocking pool and compares the result with what was sent before. That memory lies in two places:
 * the lists in `listed`, owned by the loop's frame, and the message counts in the session manager,
 * used under their lock.
 */
#include "server/agent_history/conversation_watch.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>

#include "common/async/select.hpp"
#include "common/async/spawn_blocking.hpp"
#include "common/async/timer.hpp"
#include "core/protocol/ai_messages.hpp"
#include "server/agent_history/conversations.hpp"
#include "server/agent_history/locations.hpp"
#include "server/agent_history/paths.hpp"
#include "server/agent_history/recent_projects.hpp"
#include "server/files/fs_watcher/manager.hpp"
#include "server/session/session.hpp"
#include "server/session/session_manager.hpp"

namespace quarn::server::agent_history {

namespace fsw = files::fs_watcher;
using common::async::BroadcastReceiveError;

namespace {

// The error_code overload gives false for a missing or unreadable path instead of throwing, so a
// tool that is not installed simply yields no root.
bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Compares the lowercased name, so "A.SQLITE-WAL" matches while "a.sqlite" itself does not. SQLite
// can create or change these files when a database is merely read, so letting them through could
// make the refreshes' own reads start new batches.
bool is_sqlite_side_file(const fs::path& path) {
    std::string name = path.filename().string();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name.ends_with(".sqlite-shm") || name.ends_with(".sqlite-wal") ||
           name.ends_with(".sqlite-journal");
}

// Compared exactly, case included, with a session's app name; a session running anything else is
// passed over even when it has viewers.
constexpr std::string_view kWatchedApps[] = {"claude", "codex", "kimi", "pi", "opencode", "brenn"};

}  // namespace

std::vector<WatchRoot> ai_watch_roots(const fs::path& home) {
    std::vector<fs::path> candidates = {home / ".claude",
                                        home / ".claude" / "projects",
                                        home / ".codex",
                                        home / ".codex" / "sessions",
                                        home / ".zcode" / "cli" / "db",
                                        home / ".kimi-code",
                                        home / ".kimi-code" / "sessions",
                                        qwen_projects_root(home),
                                        home / ".pi" / "agent",
                                        home / ".pi" / "agent" / "sessions",
                                        opencode_data_dir(home),
                                        brenn_sessions_root(home)};
    std::erase_if(candidates, [](const fs::path& path) { return !is_folder(path); });
    // These folders come after the filter above and so need their own check. One that is already
    // listed is pushed again and dropped by the unique step.
    for (const auto& database : opencode_database_paths(home))
        if (is_folder(database.parent_path())) candidates.push_back(database.parent_path());
    // std::unique removes only neighbouring duplicates, so the sort has to come first; otherwise a
    // folder could be registered twice.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::vector<WatchRoot> roots;
    for (auto& path : candidates) {
        // Read before the path is moved into the root below. Only the last component decides:
        // ".codex/sessions" is watched with its whole tree, ".codex" just for its direct entries.
        const auto last = path.filename().string();
        const auto mode =
            last == "sessions" || last == "projects" ? WatchMode::Recursive : WatchMode::NonRecursive;
        roots.push_back({std::move(path), mode});
    }
    return roots;
}

RecentProjectTargets recent_project_targets(const fs::path& home) {
    RecentProjectTargets targets;
    targets.files = {home / ".claude" / "history.jsonl", home / ".codex" / "state_5.sqlite",
                     home / ".zcode" / "cli" / "db" / "db.sqlite",
                     home / ".kimi-code" / "session_index.jsonl", home / ".pi" / "agent" / "trust.json"};
    targets.directories = {home / ".pi" / "agent" / "sessions", qwen_projects_root(home),
                           brenn_sessions_root(home), opencode_data_dir(home)};
    targets.opencode_databases = opencode_database_paths(home);
    return targets;
}

// Three degrees of match: a directory counts with everything below it, a database with its "-"
// companions, a plain file only by itself. One hit among the paths is enough.
bool RecentProjectTargets::touched_by(const std::vector<std::string>& paths) const {
    for (const auto& text : paths) {
        const fs::path path(text);
        const std::string comparable = fsw::comparable_path(path);
        for (const auto& directory : directories)
            if (ai_path_touches_target(path, directory)) return true;
        // For a database "a.db" this accepts "a.db" and "a.db-wal" but not "a.db2". Such
        // companions can get here because is_sqlite_side_file drops only names with a ".sqlite-"
        // ending.
        for (const auto& database : opencode_databases) {
            const std::string target = fsw::comparable_path(database);
            if (comparable == target || comparable.starts_with(target + "-")) return true;
        }
        for (const auto& file : files)
            if (comparable == fsw::comparable_path(file)) return true;
    }
    return false;
}

// The separator test after the prefix keeps siblings out: target "x\pi" accepts "x\pi\a" but not
// "x\pilot", where the next character is "l". Both sides must pass through comparable_path, and
// the test relies on its result using backslashes.
bool ai_path_touches_target(const fs::path& path, const fs::path& target) {
    const std::string a = fsw::comparable_path(path);
    const std::string b = fsw::comparable_path(target);
    return a == b || (a.size() > b.size() && a.starts_with(b) && a[b.size()] == '\\');
}

std::vector<std::string> ai_notification_touched_paths(const std::vector<fs::path>& paths,
                                                       const std::vector<WatchRoot>& roots) {
    std::set<std::string> touched;
    for (const auto& path : paths) {
        if (is_sqlite_side_file(path)) continue;
        for (const auto& root : roots)
            if (ai_path_touches_target(path, root.path)) {
                touched.insert(path.string());
                // Roots can nest, such as ".codex" and ".codex/sessions", so the first match
                // settles the path.
                break;
            }
    }
    return {touched.begin(), touched.end()};
}

namespace {

// A change of content alone is not structural: messages appended to an existing file refresh the
// conversations but leave the recent projects as they are.
bool is_structural(fsw::FileSystemChangeKind kind) {
    return kind == fsw::FileSystemChangeKind::Created || kind == fsw::FileSystemChangeKind::Removed ||
           kind == fsw::FileSystemChangeKind::NameChanged;
}

// The changes gathered between two refreshes. The flag belongs to the whole batch and is never
// cleared, so one created file makes every path in it count for the recent-projects test.
struct Batch {
    std::set<std::string> paths;
    bool structural = false;
    void add(std::vector<std::string> touched, bool structural_change) {
        paths.insert(touched.begin(), touched.end());
        structural = structural || structural_change;
    }
};

}  // namespace

// Takes its arguments by value because the coroutine outlives the call expression and uses them
// after each suspension. The actions are awaited in turn, so no two refreshes started here
// overlap.
Async<void> run_conversation_watch_batches(
    common::async::BroadcastReceiver<FileSystemNotification> notifications, std::vector<WatchRoot> roots,
    RecentProjectTargets targets, ConversationWatchActions actions, BatchTiming timing) {
    using Clock = common::async::Clock;
    for (;;) {
        Batch batch;
        // 1: wait for the first change that touches a root.
        for (;;) {
            // No deadline here: with nothing pending the loop sleeps until the watcher reports
            // something or its channel closes.
            auto received = co_await notifications.receive();
            if (!received) {
                if (received.error().kind == BroadcastReceiveError::Kind::Closed) co_return;
                spdlog::warn("global ai conversation watcher lagged; refreshing full state skipped={}",
                             received.error().skipped);
                // The paths of skipped notifications are unknown, so the marker takes their place
                // and the batch is marked structural; together they force both refreshes below.
                batch.add({std::string(kLaggedMarker)}, true);
                break;
            }
            auto touched = ai_notification_touched_paths(received->paths, roots);
            if (touched.empty()) continue;
            batch.add(std::move(touched), is_structural(received->kind));
            break;
        }
        // 2: debounce.
        const auto longest = Clock::now() + timing.longest;
        auto quiet = Clock::now() + timing.quiet;
        for (;;) {
            const auto deadline = std::min(quiet, longest);
            auto next = co_await common::async::with_deadline(deadline, notifications.receive());
            if (!next) break;  // the batch is due
            auto& received = *next;
            if (!received) {
                // A close here ends the loop at once, without running the actions for the open
                // batch.
                if (received.error().kind == BroadcastReceiveError::Kind::Closed) co_return;
                spdlog::warn(
                    "global ai conversation watcher lagged while debouncing; refreshing full state "
                    "skipped={}",
                    received.error().skipped);
                batch.add({std::string(kLaggedMarker)}, true);
                quiet = Clock::now() + timing.quiet;
                continue;
            }
            auto touched = ai_notification_touched_paths(received->paths, roots);
            // Changes outside the roots do not extend the quiet time, so unrelated activity cannot
            // delay the batch.
            if (touched.empty()) continue;
            batch.add(std::move(touched), is_structural(received->kind));
            quiet = Clock::now() + timing.quiet;
        }
        // 3: the recent projects, when a tool's project index changed.
        if (batch.structural) {
            const std::vector<std::string> paths(batch.paths.begin(), batch.paths.end());
            // The marker is looked up separately because it is no path and would match none of the
            // targets.
            if (batch.paths.contains(std::string(kLaggedMarker)) || targets.touched_by(paths))
                co_await actions.refresh_recent_projects(true);
        }
        // 4: the viewed conversations.
        co_await actions.refresh_conversations();
    }
}

// Works through the sessions one after another, taking each lock only for a short copy or for the
// final compare and send. The slow history reads happen between locks, so they block neither a
// session nor the manager's maps.
Async<void> refresh_viewed_conversations(session::SessionManager& manager, ListedConversations& listed) {
    const auto handles = co_await manager.session_handles();
    // Sessions that went, or that no longer run a tool or have no viewer, are listed afresh next time.
    ListedConversations still_listed;
    for (const auto& [id, shared] : handles) {
        std::string app;
        std::optional<std::string> folder;
        std::vector<session::Viewer> viewers;
        {
            // Everything needed later is copied inside this scope, and the session is unlocked
            // before the blocking read starts.
            auto session = co_await shared->lock();
            app = session->app.name;
            folder = session->current_working_path;
            viewers = session->viewers;
        }
        if (viewers.empty() || !folder ||
            std::find(std::begin(kWatchedApps), std::end(kWatchedApps), app) == std::end(kWatchedApps))
            continue;
        // The list first: a viewer that follows the newest conversation learns of one the tool began.
        auto list_job = [app, folder = *folder] { return list_ai_conversations(app, folder); };
        auto conversations = co_await common::async::spawn_blocking_expected(std::move(list_job));
        if (conversations) {
            // A session without an entry gets its list even when that list is empty; afterwards it
            // is sent only when it differs from the stored one.
            const auto before = listed.find(id);
            if (before == listed.end() || before->second != *conversations) {
                const core::protocol::Message message =
                    core::protocol::AiConversationList{id, *conversations};
                for (auto& viewer : viewers)
                    (void)viewer.send(message);
            }
            still_listed[id] = std::move(*conversations);
        } else if (auto before = listed.find(id); before != listed.end()) {
            // When listing fails, the last sent list is carried over. Dropping it would make the
            // next successful listing send an unchanged list again.
            still_listed[id] = std::move(before->second);
        }
        std::optional<std::string> conversation;
        {
            auto active = co_await manager.active_conversations().lock();
            if (auto found = active->find(id); found != active->end()) conversation = found->second;
        }
        // Viewers of a session with no active conversation still got the list above, but there are
        // no messages to read.
        if (!conversation) continue;
        // Named, not a temporary of the co_await expression (GCC 12 destroys those twice).
        auto job = [app, folder = *folder, conversation = *conversation] {
            return read_ai_conversation(app, folder, conversation);
        };
        auto read = co_await common::async::spawn_blocking_expected(std::move(job));
        std::vector<core::AiConversationMessage> messages = read ? std::move(*read) : decltype(messages){};
        // Held to the end of this iteration, so no other holder of the lock can change the count
        // between the comparison and the send.
        auto counters = co_await manager.conversation_counters().lock();
        const auto stored = counters->find(id);
        const std::uint64_t previous = stored == counters->end() ? 0 : stored->second;
        const std::uint64_t count = messages.size();
        // A missing counter differs from a stored zero: without one, even an empty conversation is
        // sent once, so viewers get a first update; with a stored zero, nothing goes out.
        if (stored != counters->end() && previous == count) continue;
        // A conversation that shrank is sent whole again.
        const std::uint64_t start = count < previous ? 0 : previous;
        (*counters)[id] = count;
        // With 5 messages counted before and 8 now, start is 5 and the last three are sent. With 5
        // before and 3 now, start is 0 and all three go out.
        core::protocol::AiConversationMessagesUpdate update{
            id, *conversation, start,
            std::vector<core::AiConversationMessage>(messages.begin() + static_cast<std::ptrdiff_t>(start),
                                                     messages.end())};
        const core::protocol::Message message = update;
        for (auto& viewer : viewers)
            (void)viewer.send(message);
    }
    // Replacing the whole map is what forgets the sessions skipped above.
    listed = std::move(still_listed);
}

Async<void> global_watch_loop(std::weak_ptr<session::SessionManager> weak_manager,
                              std::weak_ptr<fsw::FsWatcherManager> weak_watcher) {
    std::optional<session::RecentProjects> projects;
    if (auto manager = weak_manager.lock()) projects.emplace(manager->recent_projects());
    // Leaves before anything is registered, so there is nothing to undo.
    if (!projects) co_return;
    const auto home = user_home_dir();
    std::vector<WatchRoot> roots = home ? ai_watch_roots(*home) : std::vector<WatchRoot>{};
    std::vector<WatchRoot> registered;
    std::optional<common::async::BroadcastReceiver<FileSystemNotification>> notifications;
    {
        // The strong pointer lives only in this block. Kept across the loop below, it would hold
        // the watcher alive, and the loop waits for that watcher's broadcast to close.
        auto watcher = weak_watcher.lock();
        if (!watcher) co_return;
        // Subscribing comes before the roots are added and before the first refresh, so changes
        // made during either are already queued for the loop.
        notifications.emplace(watcher->subscribe());
        for (const auto& root : roots) {
            // Each later step runs only while `path` still holds a value and stores its error
            // there, so one branch handles all three failures. A root that fails is skipped and
            // the others go on.
            auto path = fsw::normalize_existing_path(root.path);
            if (path) {
                if (auto allowed = fsw::ensure_watch_path_allowed(*path); !allowed)
                    path = unexpected(allowed.error());
            }
            if (path) {
                if (auto added = watcher->add_path_ref(*path, root.mode == WatchMode::Recursive); !added)
                    path = unexpected(added.error());
            }
            if (!path) {
                spdlog::debug("skipping global ai conversation watch root path={} error={}",
                              root.path.string(), path.error().message());
                continue;
            }
            // Keeps the normalized path and the mode, since the reference must be removed with the
            // same values it was added with.
            registered.push_back({*path, root.mode});
        }
    }
    co_await refresh_recent_projects_from_ai_history(*projects, false);
    ListedConversations listed;
    spdlog::debug("[ai-history] watching {} history folders; the recent projects are read",
                  registered.size());
    // The captured references point to locals of this coroutine, which stays suspended while the
    // loop runs. The second lambda is itself a coroutine that reads its captures from the closure,
    // so the closure has to outlive each call; the loop's `actions` parameter keeps it.
    ConversationWatchActions actions{[&projects](bool log_changes) {
                                         return refresh_recent_projects_from_ai_history(*projects,
                                                                                        log_changes);
                                     },
                                     [weak_manager, &listed]() -> Async<void> {
                                         if (auto manager = weak_manager.lock())
                                             co_await refresh_viewed_conversations(*manager, listed);
                                     }};
    // A named local: GCC 12 destroys a conditional's temporary twice when a co_await argument holding it
    // is unwound (the runtime's shutdown destroys this frame while it waits).
    RecentProjectTargets targets = home ? recent_project_targets(*home) : RecentProjectTargets{};
    // `registered` is passed as a copy because the cleanup below still needs it.
    co_await run_conversation_watch_batches(std::move(*notifications), registered, std::move(targets),
                                            std::move(actions));
    // If the watcher is already gone, there are no references left to drop.
    if (auto watcher = weak_watcher.lock())
        for (const auto& root : registered)
            watcher->remove_path_ref(root.path, root.mode == WatchMode::Recursive);
}

}  // namespace quarn::server::agent_history
