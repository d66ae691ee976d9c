// The watch service on real folders, real inotify, real git and a session manager on real shells:
// the registry's references and rules, what events refresh, and the batches that reach clients.

#include "server/features/files_watch.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "files_test_support.hpp"
#include "server/files/fs_watcher/manager.hpp"
#include "session_test_support.hpp"

namespace quarn::server::files::fs_watcher {
namespace {

using namespace std::chrono_literals;
using core::protocol::Message;
using core::protocol::MessageKind;
using session::testing::ViewerProbe;
using session::testing::wait_until;
namespace fs = std::filesystem;

// Makes the parent folders first, then truncates and writes. In a watched folder one call can
// therefore raise several events. The file is closed on return.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

// How many batches a burst of changes may fairly give: one when it took well under the 500 ms window,
// one more per window a loaded machine stretched it over.
std::size_t batches_allowed(std::chrono::steady_clock::time_point burst_start) {
    // Call it right after the burst, before any waiting, or the wait counts as burst time. 200 ms
    // allows 1 batch, 400 ms allows 2 + 0 = 2, and 1200 ms allows 2 + 2 = 4.
    const auto took = std::chrono::steady_clock::now() - burst_start;
    return took < 300ms ? 1 : 2 + static_cast<std::size_t>(took / 500ms);
}

TEST(WatchPaths, ComparisonAndRefusedRoots) {
    EXPECT_TRUE(paths_equal("/a/b/", "/a/b"));
    // Whole path components are compared: "/a/bc" starts with the letters of "/a/b" but is not
    // inside it.
    EXPECT_FALSE(path_is_within("/a/bc", "/a/b"));
    EXPECT_TRUE(path_is_within("/a/b/c", "/a/b"));
    EXPECT_TRUE(path_is_within("/a/b", "/a/b/"));
    EXPECT_TRUE(path_is_within("/anything/at/all", "/"));
    // The comparable form has no trailing separator, so the root becomes empty text.
    EXPECT_EQ(comparable_path("/"), "");
    // Slashes become backslashes, and the long UNC prefix is reduced to the two backslashes of a
    // plain share path.
    EXPECT_EQ(comparable_path("//?/UNC/host/share"), "\\\\host\\share");
    // A byte that is not valid UTF-8 becomes U+FFFD, the three bytes EF BF BD, so the result is
    // valid text.
    EXPECT_EQ(comparable_path(std::string("/a/\xff")), "\\a\\\xEF\xBF\xBD");

    // "/etc/" shows that a trailing slash does not get around the refusal, while the message
    // repeats the path as it was given.
    for (const char* refused : {"/", "/usr", "/home", "/var", "/tmp", "/etc/", "/proc"}) {
        auto allowed = ensure_watch_path_allowed(refused);
        ASSERT_FALSE(allowed) << refused;
        EXPECT_EQ(allowed.error().message(),
                  std::string("refusing to watch a filesystem root or system directory: ") + refused);
    }
    // The refusal is for the folder itself and not for what lies below it: "/usr" is refused and
    // "/usr/local" is not.
    for (const char* accepted : {"/usr/local", "/home/someone", "/tmp/x", "/Users", "/work"})
        EXPECT_TRUE(ensure_watch_path_allowed(accepted)) << accepted;
}

TEST(WatchIgnoreMatcher, DeeperFilesWinAndParentsDecide) {
    quarn::test::MemoryDir dir;
    ASSERT_FALSE(dir.path().empty());
    const auto root = dir.path();
    // No real repository is needed here: the matcher gets its rules from plain files at the places
    // where git keeps them.
    fs::create_directories(root / ".git" / "info");
    write_file(root / ".git" / "info" / "exclude", "*.tmp\n");
    write_file(root / ".gitignore", "build/\n*.log\n");
    write_file(root / "sub" / ".gitignore", "!keep.log\n");
    fs::create_directories(root / "build" / "deep");
    const auto matcher = build_ignore_matcher(root);
    // The three are .git/info/exclude, the root's .gitignore and the one in "sub".
    ASSERT_EQ(matcher.gitignores.size(), 3u);

    struct Case {
        const char* path;
        bool ignored;
    } cases[] = {
        {"build/deep/out.o", true},                           // inside an ignored folder
        {"app.log", true},          {"sub/keep.log", false},  // re-included by the deeper file
        {"sub/other.log", true},    {"x.tmp", true},         {"src/main.cpp", false}, {".git/index", true},
    };
    // For "sub/keep.log" the root's "*.log" says ignored and the deeper "!keep.log" overrules it.
    // "build/deep/out.o" matches no pattern of its own; its parent "build/" decides. ".git/index"
    // is ignored although no rule names it.
    for (const auto& c : cases)
        EXPECT_EQ(matcher.is_ignored(root / c.path), c.ignored) << c.path;
    // The rules say nothing about paths outside the root, and such a path counts as not ignored.
    EXPECT_FALSE(matcher.is_ignored("/elsewhere/file"));
}

// Gives each test a running watcher, one session whose folders point at `work`, and a probe that
// is both a viewer of that session and the owner passed to set(). Messages are counted at the
// probe; references and descriptors are read from the watcher.
class WatchTest : public session::testing::SessionTest {
protected:
    void SetUp() override {
        // The base comes first: the watcher needs its session manager and runtime.
        SessionTest::SetUp();
        ASSERT_FALSE(work_dir.path().empty());
        // Links are resolved once here, because the tests look up watched paths by this exact
        // spelling.
        work = fs::canonical(work_dir.path());
        start_watcher({});
        id = create("cat");
        set_working(id, work);
        add_viewer(id, viewer);
    }
    void TearDown() override {
        // The watcher is null when SetUp stopped early. Otherwise the task that runs its loop is
        // let go first, then the watcher, and the base's manager and runtime last.
        if (watcher) run_task = {};
        watcher.reset();
        SessionTest::TearDown();
    }

    void start_watcher(FsWatcherManager::Options options) {
        // Creation can fail, and the assertion then leaves this function with `watcher` still
        // null.
        auto created = FsWatcherManager::create(features::make_session_watch_host(manager), options);
        ASSERT_TRUE(created) << created.error();
        watcher = *created;
        // The loop runs as a task on the runtime, beside the test's own thread, which is why the
        // tests wait for its effects.
        run_task = runtime.spawn(watcher->run());
    }
    void set_working(core::SessionId session, const fs::path& path) {
        // The explorer's folder comes before the shell's in git's view: both move.
        with_session(session, [path](session::Session& s) {
            s.current_working_path = path.string();
            s.viewing_path = path.string();
            return 0;
        });
    }
    // Viewers receive the refresh messages. That is separate from owning the watches:
    // `other_owner` in the first test owns a set but is not added as a viewer.
    void add_viewer(core::SessionId session, const ViewerProbe& probe) {
        with_session(session, [&probe](session::Session& s) {
            s.viewers.push_back(probe.sender());
            return 0;
        });
    }
    // Replaces the whole watch set of the session and waits for the outcome: what was applied,
    // with a notice if something was left out, or a failure. The owner's sender is what
    // remove_session_if_owner compares later.
    expected<session::FsWatchApplied, session::FsWatchFailure> set(core::SessionId session,
                                                                   core::FsWatchConfig config,
                                                                   const ViewerProbe& owner) {
        return run(watcher->update_session_watches(session, std::move(config), owner.sender()));
    }
    static core::FsWatchConfig dirs(std::vector<std::string> directories) {
        core::FsWatchConfig config;
        config.directories = std::move(directories);
        return config;
    }
    static core::FsWatchConfig file(const fs::path& path) {
        core::FsWatchConfig config;
        config.file_content = core::FsWatchFileContent{path.string(), 1 << 20};
        return config;
    }
    // An FsWatchGit without settings is enough to ask for the git watch. This name hides the git()
    // helper of the support header, so the tests call that one as quarn::test::git.
    static core::FsWatchConfig git() {
        core::FsWatchConfig config;
        config.git = core::FsWatchGit{};
        return config;
    }
    // Waits past the window and any dispatch, then counts.
    static std::size_t settle_count(const ViewerProbe& probe, MessageKind kind) {
        // Three windows of 500 ms. The count that follows is the total since the probe was made,
        // so callers compare it with an earlier count.
        std::this_thread::sleep_for(1500ms);
        return probe.count(kind);
    }
    // Leaves a repository on branch main with a.txt committed, so that later tests can change a
    // tracked file and commit with -a.
    void make_repo(const fs::path& dir) {
        quarn::test::git(dir, {"init", "-q", "-b", "main"});
        write_file(dir / "a.txt", "one\n");
        quarn::test::git(dir, {"add", "a.txt"});
        quarn::test::git(dir, {"commit", "-q", "-m", "first"});
    }

    quarn::test::MemoryDir work_dir;
    fs::path work;
    std::shared_ptr<FsWatcherManager> watcher;
    common::async::TaskHandle<void> run_task;
    core::SessionId id;
    ViewerProbe viewer;  // owner and viewer of `id`
};

TEST_F(WatchTest, SharedRegistrationsAndModeChanges) {
    fs::create_directories(work / "shared" / "a" / "b");
    auto other = create("cat");
    set_working(other, work);
    ViewerProbe other_owner;
    const auto shared = work / "shared";

    ASSERT_TRUE(set(id, dirs({shared.string()}), viewer));
    ASSERT_TRUE(set(other, dirs({shared.string()}), other_owner));
    ASSERT_TRUE(watcher->path_ref(shared));
    // Two sessions on one folder share a registration, and the count tells how many hold it.
    EXPECT_EQ(watcher->path_ref(shared)->non_recursive_refs, 2u);
    // The working folder holds a quick-command reference of each session too.
    EXPECT_EQ(watcher->path_ref(work)->non_recursive_refs, 2u);
    // One descriptor for "shared" and one for the working folder, however many references each
    // has.
    EXPECT_EQ(watcher->descriptor_count(), 2u);

    // The same request again changes nothing.
    ASSERT_TRUE(set(id, dirs({shared.string()}), viewer));
    // Had the repeated request added references instead of replacing the session's own, this would
    // be 3.
    EXPECT_EQ(watcher->path_ref(shared)->non_recursive_refs, 2u);

    // A recursive reference upgrades the registration, which then covers the folders below.
    ASSERT_TRUE(watcher->add_path_ref(shared, true));
    EXPECT_EQ(watcher->watched_paths().at(shared), WatchMode::Recursive);
    // The working folder, "shared", "shared/a" and "shared/a/b".
    EXPECT_EQ(watcher->descriptor_count(), 4u);
    // The sessions' two plain references are still there, so the registration goes back to
    // non-recursive instead of away, and the two folders below give up their descriptors.
    watcher->remove_path_ref(shared, true);
    EXPECT_EQ(watcher->watched_paths().at(shared), WatchMode::NonRecursive);
    EXPECT_EQ(watcher->descriptor_count(), 2u);

    run(watcher->remove_session(id));
    // Removing one session takes back its own reference and leaves the other session's watch
    // working.
    EXPECT_EQ(watcher->path_ref(shared)->non_recursive_refs, 1u);
    run(watcher->remove_session(other));
    EXPECT_FALSE(watcher->path_ref(shared));
    EXPECT_FALSE(watcher->path_ref(work));
    EXPECT_EQ(watcher->descriptor_count(), 0u);
}

TEST_F(WatchTest, DirectoryListsFailuresAndOwners) {
    fs::create_directories(work / "src");
    write_file(work / "plain.txt", "x");
    const auto src = (work / "src").string();

    // Blanks, duplicates, empty texts and missing folders collapse to one watch.
    ASSERT_TRUE(set(id, dirs({"  " + src + "  ", src, "", (work / "gone").string()}), viewer));
    auto state = watcher->session_state(id);
    ASSERT_TRUE(state);
    ASSERT_EQ(state->directories.size(), 1u);
    EXPECT_EQ(state->directories[0].requested_path, src);

    // A missing folder in the list is passed over, but a path that exists and is no folder fails
    // the whole request.
    auto not_dir = set(id, dirs({(work / "plain.txt").string()}), viewer);
    ASSERT_FALSE(not_dir);
    EXPECT_FALSE(not_dir.error().path_not_found);
    EXPECT_EQ(not_dir.error().message, "path is not a directory: " + (work / "plain.txt").string());

    auto missing = set(id, file(work / "missing.txt"), viewer);
    ASSERT_FALSE(missing);
    // A watched file must exist. `path_not_found` tells this failure apart from the wrong kind of
    // path above.
    EXPECT_TRUE(missing.error().path_not_found);
    EXPECT_EQ(missing.error().message, "path does not exist: " + (work / "missing.txt").string());
    // A failed build leaves the previous set as it was.
    ASSERT_TRUE(watcher->session_state(id));
    EXPECT_EQ(watcher->session_state(id)->directories.size(), 1u);

    // The connection that set the watches last owns them.
    ViewerProbe second;
    ASSERT_TRUE(set(id, dirs({src}), second));
    // `viewer` set watches earlier but is no longer the owner, so its removal must leave the set
    // alone.
    run(watcher->remove_session_if_owner(id, viewer.sender()));
    EXPECT_TRUE(watcher->session_state(id));
    run(watcher->remove_session_if_owner(id, second.sender()));
    EXPECT_FALSE(watcher->session_state(id));
    // The quick-command reference on the working folder goes with the session's set too.
    EXPECT_EQ(watcher->descriptor_count(), 0u);
}

TEST_F(WatchTest, SavesOfAWatchedFileComeAsOneContent) {
    const auto path = work / "notes.txt";
    write_file(path, "v0");
    ASSERT_TRUE(set(id, file(path), viewer));
    const auto saves = std::chrono::steady_clock::now();
    for (int i = 1; i <= 3; ++i) {
        // Two pauses of 40 ms keep the three saves well inside one window while still making them
        // separate saves.
        if (i > 1) std::this_thread::sleep_for(40ms);
        write_file(path, "v" + std::to_string(i));
    }
    const auto allowed = batches_allowed(saves);
    // An earlier batch may carry "v1" or "v2" on a slow machine, so the wait is for the content of
    // the last save.
    ASSERT_TRUE(viewer.wait_for([](const Message& m) {
        const auto* content = m.get_if<core::protocol::FileContent>();
        return content && std::string(content->data.begin(), content->data.end()) == "v3";
    }));
    const auto contents = settle_count(viewer, MessageKind::FileContent);
    EXPECT_GE(contents, 1u);
    EXPECT_LE(contents, allowed);

    // A save by rename over the file is seen through the folder.
    write_file(work / "notes.txt.new", "renamed");
    fs::rename(work / "notes.txt.new", path);
    ASSERT_TRUE(wait_until([&] { return viewer.count(MessageKind::FileContent) == contents + 1; }));
    EXPECT_EQ(settle_count(viewer, MessageKind::FileContent), contents + 1);
    // Other files of the folder are not the watched file.
    write_file(work / "other.txt", "x");
    EXPECT_EQ(settle_count(viewer, MessageKind::FileContent), contents + 1);
}

TEST_F(WatchTest, DirectoriesRefreshForTheirOwnEntriesOnly) {
    fs::create_directories(work / "top" / "sub" / "deeper");
    ASSERT_TRUE(set(id, dirs({(work / "top").string()}), viewer));
    // "top" is watched without its subfolders, and neither file changes the list of its own
    // entries. The zero also shows that setting the watch sends no listing by itself.
    write_file(work / "top" / "sub" / "deeper" / "x.txt", "x");
    write_file(work / "top" / "sub" / "y.txt", "y");
    EXPECT_EQ(settle_count(viewer, MessageKind::PathContentList), 0u);

    const auto burst = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i)
        write_file(work / "top" / ("n" + std::to_string(i)), "n");
    const auto allowed = batches_allowed(burst);
    ASSERT_TRUE(viewer.wait_for([](const Message& m) {
        const auto* listing = m.get_if<core::protocol::PathContentList>();
        // The 200 new files and the folder "sub". Waiting for the full count makes sure that the
        // last change of the burst is covered.
        return listing && listing->items.size() == 201;
    }));
    const auto listings = settle_count(viewer, MessageKind::PathContentList);
    EXPECT_LE(listings, allowed);

    // Dropped from the watches before its batch is dispatched: no refresh. The loop is held so that the
    // batch waits for the drop however loaded the machine is.
    auto seen = watcher->subscribe();
    watcher->hold_loop(true);
    write_file(work / "top" / "late.txt", "z");
    ASSERT_TRUE(wait_until([&] {
        // Lagged means that this receiver lost some notifications and can read on, so the loop
        // continues. Another error, such as nothing to read, ends this pass and wait_until tries
        // again.
        for (auto n = seen.try_receive();
             n || n.error().kind == common::async::BroadcastReceiveError::Kind::Lagged;
             n = seen.try_receive()) {
            if (!n) continue;
            for (const auto& path : n->paths)
                if (path.filename() == "late.txt") return true;
        }
        return false;
    }));
    // The watch is dropped while the loop is held. When the loop goes on it finds the event of a
    // folder that is no longer in the set.
    ASSERT_TRUE(set(id, dirs({}), viewer));
    watcher->hold_loop(false);
    EXPECT_EQ(settle_count(viewer, MessageKind::PathContentList), listings);
}

TEST_F(WatchTest, GitSequencesRefreshWhatTheyChange) {
    make_repo(work);
    write_file(work / ".gitignore", "build/\n*.out\n");
    write_file(work / "pkg" / ".gitignore", "!keep.out\n");
    fs::create_directories(work / "build");
    quarn::test::git(work, {"add", ".gitignore", "pkg/.gitignore"});
    quarn::test::git(work, {"commit", "-q", "-m", "ignore"});
    ASSERT_TRUE(set(id, git(), viewer));
    ASSERT_TRUE(watcher->session_state(id)->git);
    std::this_thread::sleep_for(700ms);  // events of the set-up itself
    // Counts run from the start of the test, so the checks below compare with these base values.
    const auto base_changes = viewer.count(MessageKind::GitChangedFilesList);
    const auto base_log = viewer.count(MessageKind::GitLogList);
    const auto base_branches = viewer.count(MessageKind::GitBranchesResult);

    // An ignored build output causes nothing.
    write_file(work / "build" / "out.o", "o");
    EXPECT_EQ(settle_count(viewer, MessageKind::GitChangedFilesList), base_changes);

    // A commit: changed files once and history once in one batch.
    const auto commit = std::chrono::steady_clock::now();
    // Both the edit and the commit belong to the burst: they touch the work tree and .git, and may
    // be joined in one batch.
    write_file(work / "a.txt", "two\n");
    quarn::test::git(work, {"commit", "-q", "-am", "second"});
    const auto allowed = batches_allowed(commit);
    ASSERT_TRUE(wait_until([&] { return viewer.count(MessageKind::GitLogList) > base_log; }));
    std::this_thread::sleep_for(1500ms);
    EXPECT_GE(viewer.count(MessageKind::GitChangedFilesList), base_changes + 1);
    EXPECT_LE(viewer.count(MessageKind::GitChangedFilesList), base_changes + allowed);
    EXPECT_GE(viewer.count(MessageKind::GitLogList), base_log + 1);
    EXPECT_LE(viewer.count(MessageKind::GitLogList), base_log + allowed);

    // Branch creation and pack-refs refresh branches.
    const auto branches_before = viewer.count(MessageKind::GitBranchesResult);
    EXPECT_GE(branches_before, base_branches);
    quarn::test::git(work, {"branch", "feature"});
    ASSERT_TRUE(wait_until([&] { return viewer.count(MessageKind::GitBranchesResult) > branches_before; }));
    std::this_thread::sleep_for(1500ms);
    const auto after_create = viewer.count(MessageKind::GitBranchesResult);
    // pack-refs moves the branches from single files into packed-refs. Their names and commits
    // stay the same, but the files changed, and a refresh is expected for that.
    quarn::test::git(work, {"pack-refs", "--all"});
    ASSERT_TRUE(wait_until([&] { return viewer.count(MessageKind::GitBranchesResult) > after_create; }));

    // A file re-included by a deeper negated rule counts; its ignored sibling does not.
    std::this_thread::sleep_for(1500ms);
    auto changes = viewer.count(MessageKind::GitChangedFilesList);
    write_file(work / "pkg" / "other.out", "x");
    // The root's "*.out" ignores other.out; the rule in "pkg" brings back keep.out alone.
    EXPECT_EQ(settle_count(viewer, MessageKind::GitChangedFilesList), changes);
    write_file(work / "pkg" / "keep.out", "x");
    ASSERT_TRUE(wait_until([&] { return viewer.count(MessageKind::GitChangedFilesList) > changes; }));

    // A new .gitignore line applies to the notification that reports it and after: a file it
    // re-includes counts.
    std::this_thread::sleep_for(1500ms);
    changes = viewer.count(MessageKind::GitChangedFilesList);
    // .gitignore is a tracked file, so this edit causes a refresh of its own.
    write_file(work / "pkg" / ".gitignore", "!keep.out\n!fresh.out\n");
    ASSERT_TRUE(wait_until([&] { return viewer.count(MessageKind::GitChangedFilesList) > changes; }));
    std::this_thread::sleep_for(1500ms);
    // Counted again after that refresh has settled; otherwise the check on fresh.out could pass
    // because of the .gitignore edit.
    changes = viewer.count(MessageKind::GitChangedFilesList);
    write_file(work / "pkg" / "fresh.out", "x");
    ASSERT_TRUE(wait_until([&] { return viewer.count(MessageKind::GitChangedFilesList) > changes; }));
}

TEST_F(WatchTest, DeletingDotGitClearsTheWatch) {
    make_repo(work);
    ASSERT_TRUE(set(id, git(), viewer));
    std::this_thread::sleep_for(700ms);
    const auto branches = viewer.count(MessageKind::GitBranchesResult);
    const auto log = viewer.count(MessageKind::GitLogList);
    fs::remove_all(work / ".git");
    ASSERT_TRUE(wait_until([&] { return !watcher->session_state(id)->git; }));
    EXPECT_TRUE(watcher->session_state(id)->git_request);  // it comes back with a repository
    // The deletion itself raises many events inside .git. They must not turn into branch or
    // history refreshes for a repository that is gone.
    EXPECT_EQ(settle_count(viewer, MessageKind::GitBranchesResult), branches);
    EXPECT_EQ(viewer.count(MessageKind::GitLogList), log);
    EXPECT_EQ(watcher->watched_paths().at(work), WatchMode::NonRecursive);  // the quick-command reference
}

TEST_F(WatchTest, LeavingTheRepositoryClearsTheGitWatch) {
    fs::create_directories(work / "repo");
    make_repo(work / "repo");
    set_working(id, work / "repo");
    ASSERT_TRUE(set(id, git(), viewer));
    ASSERT_TRUE(watcher->session_state(id)->git);
    // `work` lies above the repository, so the session is now outside it. The test then asks for
    // the refresh itself and does not wait for one.
    set_working(id, work);
    auto refreshed = run(watcher->refresh_session_git_watch(id));
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_FALSE(watcher->session_state(id)->git);
    // No reference of either mode is left on the folder that the session has left.
    EXPECT_FALSE(watcher->path_ref(work / "repo"));
    set_working(id, work / "repo");
    // No new set() is needed: the request is kept with the session, and the refresh finds the
    // repository again.
    ASSERT_TRUE(run(watcher->refresh_session_git_watch(id)));
    EXPECT_TRUE(watcher->session_state(id)->git);
}

TEST_F(WatchTest, QuickCommandFileFollowsTheQuarnFolder) {
    fs::create_directories(work / "src");
    ASSERT_TRUE(set(id, dirs({(work / "src").string()}), viewer));
    ASSERT_TRUE(watcher->session_state(id)->quick_commands);
    // The folder does not exist yet. Until it does, the reference on the working folder is what
    // can show it being made.
    EXPECT_FALSE(watcher->session_state(id)->quick_commands->watching_quarn_dir);

    write_file(work / ".quarn" / "commands.json", R"({"commands": []})");
    ASSERT_TRUE(viewer.wait_for_kind(MessageKind::QuickCommandListResult));
    // The working folder is watched without its subfolders, so edits inside ".quarn" need a
    // reference of their own, added once the folder is there.
    ASSERT_TRUE(wait_until([&] { return watcher->path_ref(work / ".quarn").has_value(); }));
    std::this_thread::sleep_for(1500ms);
    const auto pushed = viewer.count(MessageKind::QuickCommandListResult);
    // The folder exists by now, so this change is seen through the reference on ".quarn" itself.
    write_file(work / ".quarn" / "commands.json", R"({"commands": [{"name": "hi", "command": "echo hi"}]})");
    ASSERT_TRUE(wait_until([&] { return viewer.count(MessageKind::QuickCommandListResult) > pushed; }));

    std::this_thread::sleep_for(1500ms);
    const auto before_delete = viewer.count(MessageKind::QuickCommandListResult);
    fs::remove_all(work / ".quarn");
    ASSERT_TRUE(
        wait_until([&] { return viewer.count(MessageKind::QuickCommandListResult) > before_delete; }));
    // With the folder gone its reference is given back, and the state returns to where the test
    // began.
    EXPECT_FALSE(watcher->path_ref(work / ".quarn"));
    EXPECT_FALSE(watcher->session_state(id)->quick_commands->watching_quarn_dir);
}

TEST_F(WatchTest, LostNotificationsRefreshEveryWatchOnce) {
    fs::create_directories(work / "d");
    write_file(work / "f.txt", "f");
    auto config = dirs({(work / "d").string()});
    config.file_content = core::FsWatchFileContent{(work / "f.txt").string(), 1 << 20};
    ASSERT_TRUE(set(id, config, viewer));
    watcher->hold_loop(true);
    // Gives the loop time to come to the hold before the flood starts.
    std::this_thread::sleep_for(50ms);
    // 100 more than the channel can hold, while nobody reads: the loop's receiver must lose some.
    // The path belongs to neither watch, so a refresh can come from the loss alone.
    for (std::size_t i = 0; i < FsWatcherManager::kChannelCapacity + 100; ++i)
        watcher->publish(
            FileSystemNotification{{work / "unrelated"}, FileSystemChangeKind::Modified, {}, {}, false});
    watcher->hold_loop(false);
    ASSERT_TRUE(viewer.wait_for_kind(MessageKind::PathContentList));
    ASSERT_TRUE(viewer.wait_for_kind(MessageKind::FileContent));
    // The loss of many notifications is answered by one refresh of the folder and one of the file,
    // not by one for each lost entry.
    EXPECT_EQ(settle_count(viewer, MessageKind::PathContentList), 1u);
    EXPECT_EQ(viewer.count(MessageKind::FileContent), 1u);

    // The kernel's overflow is a loss too.
    watcher->publish(FileSystemNotification{{}, FileSystemChangeKind::Other, {}, {}, true});
    ASSERT_TRUE(wait_until([&] { return viewer.count(MessageKind::PathContentList) == 2; }));
    EXPECT_EQ(settle_count(viewer, MessageKind::FileContent), 2u);
}

TEST_F(WatchTest, FoldersPastTheBudgetAreLeftOutAndCounted) {
    // The watcher from SetUp has the default options, so it is replaced before this test sets any
    // watch.
    watcher.reset();
    run_task = {};
    start_watcher(FsWatcherManager::Options{4});
    std::vector<std::string> folders;
    for (int i = 0; i < 6; ++i) {
        folders.push_back((work / ("d" + std::to_string(i))).string());
        fs::create_directories(folders.back());
    }
    // The project folder's quick-command watch takes one of the four.
    auto applied = set(id, dirs(folders), viewer);
    ASSERT_TRUE(applied);
    // One of the four goes to the working folder and three to d0, d1 and d2, which leaves d3, d4
    // and d5 out. The request still succeeds, with the shortfall in its notice.
    EXPECT_EQ(applied->notice,
              "3 of 6 folders are not watched: the server's budget of 4 inotify watches is used up");
    EXPECT_EQ(watcher->descriptor_count(), 4u);
    ASSERT_EQ(watcher->session_state(id)->directories.size(), 3u);
    write_file(work / "d0" / "new.txt", "x");
    EXPECT_TRUE(wait_until([&] { return viewer.count(MessageKind::PathContentList) > 0; }));
    // A smaller list replaces them all, and fits.
    applied = set(id, dirs({folders[4], folders[5]}), viewer);
    ASSERT_TRUE(applied);
    // d4 and d5 were left out before. They fit now because the old folders' watches are given
    // back: 1 + 2 = 3 descriptors of 4.
    EXPECT_FALSE(applied->notice);
    EXPECT_EQ(watcher->session_state(id)->directories.size(), 2u);
    EXPECT_EQ(watcher->descriptor_count(), 3u);
}

TEST_F(WatchTest, TinyBudgetKeepsDotGitAndPartOfTheTree) {
    watcher.reset();
    run_task = {};
    start_watcher(FsWatcherManager::Options{3});
    make_repo(work);
    for (int i = 0; i < 6; ++i)
        fs::create_directories(work / ("dir" + std::to_string(i)));
    // The tree has more folders than the budget of 3. The reference is still accepted, with part
    // of the tree uncovered.
    ASSERT_TRUE(watcher->add_path_ref(work, true));
    EXPECT_EQ(watcher->descriptor_count(), 3u);
    // .git is among the first: a commit is still seen.
    ASSERT_TRUE(set(id, git(), viewer));
    std::this_thread::sleep_for(700ms);
    const auto log = viewer.count(MessageKind::GitLogList);
    write_file(work / "a.txt", "changed\n");
    // The commit writes inside .git, so the history refresh is expected even though some of the
    // other folders have no watch.
    quarn::test::git(work, {"commit", "-q", "-am", "more"});
    ASSERT_TRUE(wait_until([&] { return viewer.count(MessageKind::GitLogList) > log; }));
}

}  // namespace
}  // namespace quarn::server::files::fs_watcher
