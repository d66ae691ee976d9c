// Recent projects from the tools' histories, their refresh, and the batching of the conversation watcher.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent_history_support.hpp"
#include "common/async/broadcast.hpp"
#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "server/agent_history/conversation_watch.hpp"
#include "server/agent_history/recent_projects.hpp"
#include "server/agent_history/sqlite.hpp"
#include "server/session/recent_projects.hpp"

namespace ah = quarn::server::agent_history;
namespace async = quarn::common::async;
namespace fsw = quarn::server::files::fs_watcher;
using quarn::core::RecentProjectDirectory;

namespace {

using AgentHistoryProjects = quarn::test::AgentHistoryHome;

// Follows project folders from the tools' history files to the list that clients see, and file
// changes to the refreshes they cause. The scan tests write several tools' histories below a
// temporary home and compare the merged list; the refresh test passes such a scan into
// RecentProjects and watches its subscription. The watcher tests need no real file events:
// WatchRun feeds notifications into the batching loop through a broadcast and counts the
// refreshes, and each test closes that broadcast before it joins the loop.
TEST_F(AgentHistoryProjects, SourcesMergeUnderTheLaterTime) {
    const auto app = folder("w/app");
    const auto link = home / "w/link";
    std::filesystem::create_symlink(app, link);
    const auto pi = folder("w/pi");
    const auto trusted = folder("w/trusted");
    // The first two rows name the same folder once the link is resolved, at 100 and at 90 seconds
    // ("00:01:30"). The third folder was never created, so it is left out of the result.
    write(".claude/history.jsonl", R"({"project":")" + app.string() +
                                       R"(","timestamp":100})"
                                       "\n" +
                                       R"({"project":")" + link.string() +
                                       R"(","timestamp":"1970-01-01T00:01:30Z"})"
                                       "\n" +
                                       R"({"project":")" + (home / "w/gone").string() +
                                       R"(","timestamp":5})"
                                       "\n");
    // The link resolves to the app folder here too, and 200000 is later than 100, so this time
    // becomes the app folder's. The empty session table adds nothing.
    sqlite(".local/share/opencode/opencode.db",
           "CREATE TABLE project (worktree TEXT, time_active INTEGER);"
           "INSERT INTO project VALUES ('" +
               link.string() +
               "', 200000);"
               "CREATE TABLE session (directory TEXT, time_updated INTEGER, parent_id TEXT, time_archived "
               "INTEGER);");
    // With updated_at_ms null, the time comes from updated_at, and the archived flag of 0 keeps
    // the row in.
    sqlite(".codex/state_5.sqlite",
           "CREATE TABLE threads (cwd TEXT, updated_at INTEGER, updated_at_ms INTEGER, created_at INTEGER, "
           "created_at_ms INTEGER, archived INTEGER);"
           "INSERT INTO threads VALUES ('" +
               link.string() + "', 50, NULL, 1, NULL, 0);");
    auto session =
        write(".pi/agent/sessions/--w-pi--/s.jsonl", R"({"type":"session","cwd":")" + pi.string() + "\"}\n");
    // The session line holds no time, so the file's modification time, 300, becomes the time of
    // the project.
    set_mtime(session, 300);
    // The keys are the folders, and the value does not decide: the one marked false is listed,
    // with time 0 because the file gives none. "/nowhere" and the relative "x" do not appear in
    // the result.
    write(".pi/agent/trust.json", R"({")" + trusted.string() + R"(": false, "/nowhere": true, "x": 1})");
    // Canonicalising sources count the link as the folder; Codex keeps the link as stored (its time in
    // milliseconds: 50 s stored as 50,000 ms, which the seconds rule reads as seconds).
    EXPECT_EQ(
        ah::scan_recent_project_directories(),
        (std::vector<RecentProjectDirectory>{
            {app.string(), 200000}, {link.string(), 50000}, {pi.string(), 300}, {trusted.string(), 0}}));
}

TEST_F(AgentHistoryProjects, KeepsTheNewest200OrderedByTimeThenPath) {
    std::string history;
    for (int i = 0; i < 250; ++i) {
        const auto dir = folder("p/" + std::to_string(1000 + i));
        // Integer division gives each pair of neighbours the same time: 248 and 249 both get 124.
        // That makes the order within a pair depend on the path, and names from 1000 up keep text
        // order equal to number order.
        history += R"({"project":")" + dir.string() + R"(","timestamp":)" + std::to_string(i / 2) + "}\n";
    }
    write(".claude/history.jsonl", history);
    auto list = ah::scan_recent_project_directories();
    ASSERT_EQ(list.size(), 200u);
    EXPECT_EQ(list.front(), (RecentProjectDirectory{(home / "p/1248").string(), 124}));
    EXPECT_EQ(list[1], (RecentProjectDirectory{(home / "p/1249").string(), 124}));
    // 200 entries are 100 pairs, with times from 124 down to 25. The last pair is 50 and 51, and
    // the higher path comes second, so the list ends at 1051.
    EXPECT_EQ(list.back(), (RecentProjectDirectory{(home / "p/1051").string(), 25}));
}

TEST_F(AgentHistoryProjects, RefreshNotifiesOnlyWhenFoldersChange) {
    const auto a = folder("a");
    write(".claude/history.jsonl", R"({"project":")" + a.string() +
                                       R"(","timestamp":1})"
                                       "\n");
    quarn::server::session::RecentProjects projects;
    // Subscribed before the first refresh, so that going from no folders to one counts as a change
    // for this receiver.
    auto state = projects.subscribe();
    async::Runtime runtime({.worker_threads = 1});
    runtime.block_on(ah::refresh_recent_projects_from_ai_history(projects, false));
    EXPECT_TRUE(state.has_changed());
    (void)state.borrow_and_update();
    // Only a newer time: stored without a notification.
    write(".claude/history.jsonl", R"({"project":")" + a.string() +
                                       R"(","timestamp":2})"
                                       "\n");
    runtime.block_on(ah::refresh_recent_projects_from_ai_history(projects, true));
    // The first change was marked as seen by borrow_and_update above; without that call this would
    // still report it. The next check shows that the new time was stored all the same.
    EXPECT_FALSE(state.has_changed());
    EXPECT_EQ(projects.directories(), (std::vector<RecentProjectDirectory>{{a.string(), 2}}));
    // A folder added: notified.
    const auto b = folder("b");
    write(".claude/history.jsonl", R"({"project":")" + a.string() +
                                       R"(","timestamp":2})"
                                       "\n" +
                                       R"({"project":")" + b.string() +
                                       R"(","timestamp":3})"
                                       "\n");
    runtime.block_on(ah::refresh_recent_projects_from_ai_history(projects, true));
    EXPECT_TRUE(state.has_changed());
    EXPECT_EQ(projects.directories().size(), 2u);
}

TEST_F(AgentHistoryProjects, ALockedDatabaseAnswersBusyAfterTheTimeout) {
    const auto db = sqlite("locked.sqlite", "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1);");
    // The sqlite3 shell creates this file after its DELETE has run, so its existence tells the
    // test that the lock is held.
    const auto marker = home / "locked";
    // Another sqlite3 process holds an exclusive lock until its input ends.
    const std::string command = "(printf 'BEGIN EXCLUSIVE;\\nDELETE FROM t;\\n.shell touch %s\\n' '" +
                                marker.string() + "'; sleep 8) | sqlite3 '" + db.string() +
                                "' >/dev/null 2>&1 &";
    // The command ends in "&", so system returns at once and a result of 0 says nothing about the
    // lock. The sleep keeps the pipe open, and with it the transaction; it has to outlast the
    // reader's busy timeout. When the input ends, sqlite3 exits without a commit.
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(std::filesystem::exists(marker));
    auto reader = ah::SqliteReader::open(db);
    // Opening succeeds in spite of the lock, because SQLite first needs a lock when it reads; the
    // failure belongs to the query.
    ASSERT_TRUE(reader);
    const auto started = std::chrono::steady_clock::now();
    auto result = (*reader)->query("SELECT x FROM t", {}, [](const ah::SqlRow&) { return true; });
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("locked"), std::string::npos) << result.error().message;
    // Shows that the query waited for the lock instead of failing at once. The 50 ms allow for
    // timer inaccuracy.
    EXPECT_GE(waited, std::chrono::milliseconds(ah::kSqliteBusyTimeoutMs - 50));
}

// ---- the conversation watcher -----------------------------------------------------------------------

TEST(AgentHistoryWatch, TouchedPathsLeaveSqliteSideFilesOut) {
    const std::vector<ah::WatchRoot> roots{{"/h/.codex", fsw::WatchMode::NonRecursive},
                                           {"/h/.codex/sessions", fsw::WatchMode::Recursive}};
    // The root itself counts as touched, "/h/.codexx" is not below it, and the "-wal" and "-shm"
    // names are dropped in either case of letters. The result is sorted: "/h/.codex" was given
    // last and comes out first.
    EXPECT_EQ(ah::ai_notification_touched_paths(
                  {"/h/.codex/sessions/2025/01/01/r.jsonl", "/h/.codex/state_5.sqlite-wal",
                   "/h/.codex/STATE.SQLITE-SHM", "/h/.codexx/a", "/h/.codex"},
                  roots),
              (std::vector<std::string>{"/h/.codex", "/h/.codex/sessions/2025/01/01/r.jsonl"}));
    // The three lists are folders, matched with what lies below them, then single files, then
    // databases.
    ah::RecentProjectTargets targets{
        {"/h/.pi/agent/sessions"}, {"/h/.claude/history.jsonl"}, {"/h/oc/opencode.db"}};
    EXPECT_TRUE(targets.touched_by({"/h/.pi/agent/sessions/--w--/a.jsonl"}));
    // Unlike the filter above, a "-wal" file counts here: in SQLite's write-ahead mode a commit
    // goes there first and may leave the main file untouched.
    EXPECT_TRUE(targets.touched_by({"/h/oc/opencode.db-wal"}));
    EXPECT_TRUE(targets.touched_by({"/h/.claude/history.jsonl"}));
    EXPECT_FALSE(targets.touched_by({"/h/.claude/projects/x.jsonl"}));
}

// Drives the batching loop with a broadcast of its own; counts what the batches do.
struct WatchRun {
    // Room for four notifications, few enough for ten unread ones to overflow it. Just the sender
    // is kept; loop() makes its own receiver.
    async::BroadcastSender<fsw::FileSystemNotification> sender =
        async::make_broadcast<fsw::FileSystemNotification>(4).first;
    // Atomic because the loop increments on a runtime thread while the test thread reads.
    std::atomic<int> project_refreshes{0};
    std::atomic<int> conversation_refreshes{0};
    std::vector<ah::WatchRoot> roots{{"/h/.claude/projects", fsw::WatchMode::Recursive},
                                     {"/h/.pi/agent/sessions", fsw::WatchMode::Recursive}};

    // A plain function, not a coroutine, so subscribe() runs during the call and later sends are
    // received even if the task has not started. The actions keep this pointer, so a WatchRun must
    // outlive its loop.
    quarn::Async<void> loop() {
        ah::ConversationWatchActions actions{[this](bool) -> quarn::Async<void> {
                                                 ++project_refreshes;
                                                 co_return;
                                             },
                                             [this]() -> quarn::Async<void> {
                                                 ++conversation_refreshes;
                                                 co_return;
                                             }};
        return ah::run_conversation_watch_batches(sender.subscribe(), roots,
                                                  {{"/h/.pi/agent/sessions"}, {}, {}}, std::move(actions));
    }
    void send(const char* path, fsw::FileSystemChangeKind kind = fsw::FileSystemChangeKind::Modified) {
        sender.send(fsw::FileSystemNotification{{path}, kind, std::nullopt, {}, false});
    }
};

TEST(AgentHistoryWatch, BurstsMergeAndStreamsStillRefresh) {
    async::Runtime runtime({.worker_threads = 2});
    WatchRun run;
    auto done = runtime.spawn(run.loop());
    // A burst within a second: one refresh of the conversations, none of the projects.
    for (int i = 0; i < 3; ++i)
        run.send("/h/.claude/projects/-w/a.jsonl");
    // Below none of the roots, so it must not cause a refresh of its own.
    run.send("/elsewhere/x");
    runtime.block_on([&]() -> quarn::Async<void> {
        while (run.conversation_refreshes.load() == 0)
            co_await async::sleep_for(std::chrono::milliseconds(20));
    }());
    EXPECT_EQ(run.project_refreshes.load(), 0);
    // A change every 200 ms for 5 s: the 2 s bound still closes batches while it goes on.
    runtime.block_on([&]() -> quarn::Async<void> {
        for (int i = 0; i < 25; ++i) {
            run.send("/h/.claude/projects/-w/a.jsonl");
            co_await async::sleep_for(std::chrono::milliseconds(200));
        }
    }());
    // One from the first burst and at least two from the stream: 25 sends at 200 ms apart last 5
    // s, which holds two full bounds of 2 s. Waiting for a quiet moment alone would close no batch
    // before the end.
    EXPECT_GE(run.conversation_refreshes.load(), 1 + 2);
    // A file created below a project target refreshes the projects too.
    const int before = run.conversation_refreshes.load();
    run.send("/h/.pi/agent/sessions/--w--/new.jsonl", fsw::FileSystemChangeKind::Created);
    runtime.block_on([&]() -> quarn::Async<void> {
        while (run.conversation_refreshes.load() <= before)
            co_await async::sleep_for(std::chrono::milliseconds(20));
    }());
    // Read as soon as the conversation count moves, so this relies on a batch refreshing the
    // projects before the conversations.
    EXPECT_EQ(run.project_refreshes.load(), 1);
    // Dropping the sender closes the broadcast, which ends the loop. It has to come before the
    // join, which would otherwise wait forever, and the join has to come before run is destroyed.
    run.sender = {};
    EXPECT_TRUE(done.join_blocking());
}

TEST(AgentHistoryWatch, ALaggedReceiverRefreshesEverything) {
    async::Runtime runtime({.worker_threads = 2});
    WatchRun run;
    auto receiver_loop = run.loop();  // subscribed now, before the flood
    // Ten sends into room for four overwrite the oldest. The path is below no root, so the
    // refreshes expected below can come from the loss alone.
    for (int i = 0; i < 10; ++i)
        run.send("/elsewhere/x");
    auto done = runtime.spawn(std::move(receiver_loop));
    runtime.block_on([&]() -> quarn::Async<void> {
        while (run.conversation_refreshes.load() == 0)
            co_await async::sleep_for(std::chrono::milliseconds(20));
    }());
    // Lost notifications may have named a project target, so the projects are refreshed along with
    // the conversations.
    EXPECT_EQ(run.project_refreshes.load(), 1);
    run.sender = {};
    EXPECT_TRUE(done.join_blocking());
}

}  // namespace
