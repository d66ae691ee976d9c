// Git work in a session's folder, with the real git in temporary repositories: the branch listing
// (worktrees, remotes, detached head, remote tracking commit, tags), changed files, the log, stashes,
// refused client values, the job tables and the AI conflict-resolution task.

#include <fstream>

#include "common/async/async.hpp"
#include "common/async/timer.hpp"
#include "features_sessions_history_support.hpp"
#include "git_test_support.hpp"
#include "server/features/sessions_git.hpp"
#include "server/git/parse.hpp"

namespace quarn::server::features {
namespace {

using namespace quarn::server::features::testing;
namespace proto = core::protocol;
namespace fs = std::filesystem;
using core::SessionId;

// Gives each test a session running cat whose folder is an empty repository on branch main. Tests
// shape that repository with the real git through git(), write() and commit(), then run one of the
// session functions on `id` and compare its answer with what git itself reports.
class GitSessionTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        id = create("cat");
        repo = (temp / "repo").string();
        fs::create_directories(repo);
        // The branch is named here because the expected lists contain "main"; a default branch set
        // in the machine's git configuration would otherwise decide the name.
        git(repo, {"init", "-q", "-b", "main"});
        use_folder(repo);
    }

    // Runs git in `dir`; the test fails when git does.
    std::string git(const std::string& dir, std::vector<std::string> args) {
        // Identity and signing are set for this one run, so commits work on a machine without git
        // configuration and do not ask for a signing key. With -C git works in `dir` while the
        // test's own current folder stays as it is.
        std::vector<std::string> argv{"git",
                                      "-C",
                                      dir,
                                      "-c",
                                      "user.name=Tester",
                                      "-c",
                                      "user.email=t@example.com",
                                      "-c",
                                      "commit.gpgsign=false"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto result = quarn::test::run_process(argv);
        // An EXPECT, because ASSERT macros return without a value and cannot stand in a function
        // that returns a string. After a failure the test goes on with whatever git printed.
        EXPECT_EQ(result.exit_code, 0) << result.err;
        // Drops the line ends at the end, so that the output of rev-parse compares equal to a bare
        // hash. Empty output stays empty.
        while (!result.out.empty() && result.out.back() == '\n')
            result.out.pop_back();
        return result.out;
    }
    // Replaces the whole content of a file below `dir`, or below the repository when `dir` is
    // empty, and creates missing parent folders first. The temporary stream closes at the end of
    // its statement, so the text is on disk before the next git command looks.
    void write(const std::string& relative, const std::string& text, const std::string& dir = {}) {
        const auto path = fs::path(dir.empty() ? repo : dir) / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    // Stages everything, deletions and untracked files included, then returns the full hash of the
    // new commit. A test that needs a half staged work tree must therefore build it after its last
    // commit() there. With nothing to commit git exits with an error, and the test fails.
    std::string commit(const std::string& message, const std::string& dir = {}) {
        git(dir.empty() ? repo : dir, {"add", "-A"});
        git(dir.empty() ? repo : dir, {"commit", "-q", "-m", message});
        return git(dir.empty() ? repo : dir, {"rev-parse", "HEAD"});
    }
    // Sets the viewed and the working path together, so the result does not depend on which of the
    // two a function reads. An empty optional leaves the session without any folder.
    void use_folder(std::optional<std::string> folder) {
        with_session(id, [folder](session::Session& s) {
            s.viewing_path = folder;
            s.current_working_path = folder;
            return 0;
        });
    }

    SessionId id;
    std::string repo;
    // The build tree lies in a repository of its own: git must not find it above the test's folders.
    ScopedEnv ceiling{"GIT_CEILING_DIRECTORIES", temp.path().string()};
};

TEST_F(GitSessionTest, BranchesWithWorktreeRemoteTrackingCommitAndTags) {
    write("a.txt", "one\n");
    // This commit is the one that gets pushed; "second" below stays local. The expected remote
    // tracking hash is therefore `first` and differs from HEAD.
    const auto first = commit("first");
    git(repo, {"tag", "v1"});
    git(repo, {"branch", "feature"});
    const auto linked = (temp / "linked").string();
    // A branch checked out in a linked work tree is listed with that tree's path. The main work
    // tree's own branch carries none, as the expected entry for "main" shows.
    git(repo, {"worktree", "add", "-q", linked, "feature"});
    const auto origin = (temp / "origin.git").string();
    git(temp.path().string(), {"init", "-q", "--bare", origin});
    git(repo, {"remote", "add", "origin", origin});
    git(repo, {"push", "-q", "-u", "origin", "main"});
    // Its upstream is origin/main, while origin has no branch called "tracking". A lookup by the
    // branch's own name would find nothing here, so a hash can come only from the configured
    // upstream.
    git(repo, {"branch", "-q", "--track", "tracking", "origin/main"});
    write("a.txt", "two\n");
    commit("second");

    auto listed = run(git_branches(*manager, id));
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(listed->current, "main");
    EXPECT_FALSE(listed->detached_head);
    // Local branches come first in name order, then the remote ones with the prefix "remotes/".
    // The two flags are current and remote. The linked path is made canonical because the answer
    // has symbolic links in the temporary path resolved.
    const std::vector<core::GitBranchInfo> expected{{"feature", false, false, fs::canonical(linked).string()},
                                                    {"main", true, false, std::nullopt},
                                                    {"tracking", false, false, std::nullopt},
                                                    {"remotes/origin/main", false, true, std::nullopt}};
    EXPECT_EQ(listed->branches, expected);
    EXPECT_EQ(listed->remote_tracking_hash, first);  // the upstream
    EXPECT_EQ(listed->tags, std::vector<std::string>{"v1"});
    // Once a read here has found the work tree's top, the ref listing alone gives the same answer.
    ASSERT_TRUE(git::testing::wait_until_filter_lookup_remembered(repo));
    auto again = run(git_branches(*manager, id));
    ASSERT_TRUE(again) << again.error().message();
    // Compares the whole result, so a shorter way to the answer that lost the tags, the work tree
    // path or the upstream would show here.
    EXPECT_EQ(*again, *listed);
    // HEAD moves on while that holds: to a branch whose upstream is not origin's namesake, then to one
    // without an upstream.
    git(repo, {"checkout", "-q", "tracking"});
    again = run(git_branches(*manager, id));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->current, "tracking");
    EXPECT_EQ(again->remote_tracking_hash, first);
    // Starting from a local branch sets no upstream with git's default settings, and origin has no
    // "plain" either. Both sources of a remote commit are missing, so the hash must be empty.
    git(repo, {"checkout", "-q", "-b", "plain"});
    again = run(git_branches(*manager, id));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->current, "plain");
    EXPECT_FALSE(again->remote_tracking_hash);
    // Goes back to main so that HEAD detaches at "second", one commit ahead of origin/main. The
    // merge base checked at the end is then `first` and cannot be confused with HEAD's own hash.
    git(repo, {"checkout", "-q", "main"});

    // Detached: no current branch; no upstream and, until origin/HEAD names it, no remote commit.
    git(repo, {"checkout", "-q", "--detach", "HEAD"});
    listed = run(git_branches(*manager, id));
    ASSERT_TRUE(listed);
    EXPECT_FALSE(listed->current);
    EXPECT_EQ(listed->detached_head, git(repo, {"rev-parse", "HEAD"}));
    for (const auto& branch : listed->branches)
        EXPECT_FALSE(branch.is_current) << branch.name;
    EXPECT_FALSE(listed->remote_tracking_hash);
    // Writes the symbolic ref origin/HEAD pointing to origin/main. From "second" the common
    // ancestor with that branch is `first`, which the next listing must report.
    git(repo, {"remote", "set-head", "origin", "main"});
    listed = run(git_branches(*manager, id));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->remote_tracking_hash, first);  // the merge base with origin's default branch
}

TEST_F(GitSessionTest, BranchesWithoutCommitsFallbacksAndSymbolicRefs) {
    // No commit yet: HEAD names nothing, and that is no error.
    auto listed = run(git_branches(*manager, id));
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_FALSE(listed->current);
    EXPECT_FALSE(listed->detached_head);
    EXPECT_TRUE(listed->branches.empty());

    write("a.txt", "one\n");
    commit("first");
    const auto origin = (temp / "origin.git").string();
    git(temp.path().string(), {"init", "-q", "--bare", origin});
    git(repo, {"remote", "add", "origin", origin});
    // Pushed without -u, so main gets no upstream; nor does topic further down.
    git(repo, {"push", "-q", "origin", "main"});
    git(repo, {"remote", "set-head", "origin", "main"});
    git(repo, {"checkout", "-q", "-b", "topic"});
    write("a.txt", "two\n");
    // Three possible answers have three different hashes: HEAD is at "third", origin/topic at this
    // commit, and the merge base with origin/main at "first". The check below thus tells which
    // source was used.
    const auto pushed = commit("second");
    git(repo, {"push", "-q", "origin", "topic"});  // no upstream set
    write("a.txt", "three\n");
    commit("third");
    listed = run(git_branches(*manager, id));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->current, "topic");
    // Without an upstream, origin's branch of the same name.
    EXPECT_EQ(listed->remote_tracking_hash, pushed);
    // The symbolic ref is listed as "HEAD -> target" and counts as a remote branch. It precedes
    // main because names sort by byte value, where capitals come before small letters.
    const std::vector<core::GitBranchInfo> expected{
        {"main", false, false, std::nullopt},
        {"topic", true, false, std::nullopt},
        {"remotes/origin/HEAD -> origin/main", false, true, std::nullopt},
        {"remotes/origin/main", false, true, std::nullopt},
        {"remotes/origin/topic", false, true, std::nullopt}};
    EXPECT_EQ(listed->branches, expected);
}

// Builds a work tree with many kinds of change at once, then parses one porcelain v2 status and
// compares it with the v1 parser's result. The same list must also come back from
// git_changed_files, called from a subfolder.
TEST_F(GitSessionTest, OneStatusGivesWhatTwoGave) {
    // Names that read like status records, quotes, spaces and letters outside ASCII.
    const std::vector<std::string> names = {"keep.txt",      "1 .M N... 100644 a b c.txt",
                                            "qu\"ote d.txt", "ünï.txt",
                                            "old.txt",       "gone.txt",
                                            "mode.sh",       "both.txt"};
    for (const auto& name : names)
        write(name, name + "\n");
    // One small repository serves as the source of both submodules. Later "moved" gets a new
    // commit and "dirty" an untracked file, two different ways for a submodule to count as
    // changed.
    const auto library = (temp / "library").string();
    fs::create_directories(library);
    git(library, {"init", "-q", "-b", "main"});
    write("lib.txt", "l\n", library);
    commit("library", library);
    // Recent git refuses to clone a submodule from a local path unless the file protocol is
    // allowed, so the setting is passed for this command.
    for (const char* sub : {"moved", "dirty"})
        git(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", library, sub});
    commit("base");
    // The branch point lies before "ours". Both sides then change both.txt differently from the
    // same base, which makes the merge below conflict.
    git(repo, {"branch", "other"});
    write("both.txt", "ours\n");
    commit("ours");
    git(repo, {"checkout", "-q", "other"});
    write("both.txt", "theirs\n");
    commit("theirs");
    git(repo, {"checkout", "-q", "main"});
    // Run directly and not through git(), which would fail the test on a nonzero exit code. Here
    // the nonzero code is the wanted outcome.
    auto merge = quarn::test::run_process({"git", "-C", repo, "-c", "user.name=Tester", "-c",
                                           "user.email=t@example.com", "merge", "-q", "other"});
    ASSERT_NE(merge.exit_code, 0);
    // A merge can also fail for other reasons, such as a missing identity, so the message is
    // checked to be the conflict in both.txt.
    ASSERT_NE(merge.out.find("CONFLICT (content): Merge conflict in both.txt"), std::string::npos)
        << merge.out;

    git(repo, {"mv", "old.txt", "renamed.txt"});
    // Removed from disk but not from the index, so it is an unstaged deletion. The rename above is
    // staged because git mv updates the index.
    fs::remove(fs::path(repo) / "gone.txt");
    write("1 .M N... 100644 a b c.txt", "changed\n");
    // Staged once and then written again below, so this file differs from HEAD in the index and
    // from the index in the work tree. Its name looks like a status record, so the parser has to
    // cope with both at once.
    git(repo, {"add", "1 .M N... 100644 a b c.txt"});
    write("1 .M N... 100644 a b c.txt", "changed again\n");
    write("qu\"ote d.txt", "edited\n");
    write("new dir/n ew.txt", "n\n");
    write("ünï.txt", "added then edited\n");
    // Changes the mode alone; the content stays as committed, so a status entry for this file can
    // only come from the permission bit.
    fs::permissions(fs::path(repo) / "mode.sh", fs::perms::owner_exec, fs::perm_options::add);
    write("more.txt", "m\n", repo + "/dirty");
    write("lib.txt", "next\n", repo + "/moved");
    // Moves the submodule's HEAD away from the commit the outer repository has recorded. The file
    // written into "dirty" leaves its HEAD alone and only makes its work tree unclean.
    commit("moved on", repo + "/moved");
    git(repo, {"config", "status.relativePaths", "true"});

    // Both formats get the same options. -z ends names with a zero byte and leaves quotes and
    // non-ASCII letters unescaped, -uall names files inside a new folder instead of the folder,
    // and the last option reports submodules whatever the configuration says.
    const auto status = [&](const char* format) {
        return quarn::test::run_process(
                   {"git", "-C", repo, "status", format, "-z", "-uall", "--ignore-submodules=none"})
            .out;
    };
    const auto v2 = status("--porcelain=v2");
    const auto from_one = git::parse_status_v2(v2);
    // The v1 format does not tell how a submodule changed, so its parser gets that part from the
    // v2 output. The v2 parser has to reach the same list from its single input.
    EXPECT_EQ(from_one, git::parse_status_v1(status("--porcelain=v1"), git::parse_status_v2_submodules(v2)));
    // Two parsers that both returned an empty list would also agree, so a minimum length makes the
    // comparison above mean something.
    EXPECT_GE(from_one.size(), 9u);

    // From a subfolder, with paths configured relative: the answer still names them from the root.
    use_folder(repo + "/new dir");
    auto changed = run(git_changed_files(*manager, id, std::nullopt));
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(changed->items, from_one);
    // The same once that read's root is remembered.
    ASSERT_TRUE(git::testing::wait_until_filter_lookup_remembered(repo + "/new dir"));
    auto again = run(git_changed_files(*manager, id, std::nullopt));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->items, from_one);
    EXPECT_EQ(again->repo_root, changed->repo_root);
}

TEST_F(GitSessionTest, WithoutFolderOrRepository) {
    use_folder(std::nullopt);
    EXPECT_EQ(run(git_branches(*manager, id)).error().message(),
              "Failed to access file system: No working path available");
    EXPECT_EQ(run(git_log(*manager, id, "", std::nullopt, std::nullopt)).error().message(),
              "Failed to access file system: No working path available");
    EXPECT_EQ(run(git_stash_ref_op(*manager, id, 0, git::StashOp::Apply)).error().message(),
              "Failed to access file system: No working path available");
    // An id that no session has is reported as a missing session, not as a missing folder.
    const auto unknown = SessionId::new_random();
    EXPECT_EQ(run(git_changed_files(*manager, unknown, std::nullopt)).error().message(),
              "Session not found: " + unknown.to_string());

    const auto plain = (temp / "plain").string();
    fs::create_directories(plain);
    use_folder(plain);
    // Plants a root that does not belong to this folder. The changed files read below finds no
    // repository and must clear it, which the check on git_repo_root confirms.
    with_session(id, [](session::Session& s) {
        s.git_repo_root = "/stale";
        return 0;
    });
    auto branches = run(git_branches(*manager, id));
    ASSERT_TRUE(branches);
    // A folder outside any repository is a success with nothing in it, unlike a missing folder,
    // which is an error. Apart from the session id, each field is empty.
    EXPECT_EQ(*branches, (proto::GitBranchesResult{id, std::nullopt, std::nullopt, {}, std::nullopt, {}}));
    auto changed = run(git_changed_files(*manager, id, std::nullopt));
    ASSERT_TRUE(changed);
    EXPECT_FALSE(changed->repo_root);
    EXPECT_TRUE(changed->items.empty());
    EXPECT_FALSE(with_session(id, [](session::Session& s) { return s.git_repo_root; }));
    auto log = run(git_log(*manager, id, "", std::nullopt, std::nullopt));
    ASSERT_TRUE(log);
    EXPECT_FALSE(log->repo_root);
    EXPECT_TRUE(log->commits.empty());
}

TEST_F(GitSessionTest, ChangedFilesOfWorkTreeAndCommit) {
    write("keep.txt", "k\n");
    write("old name.txt", "r\n");
    write("both.txt", "1\n");
    commit("base");
    write("both.txt", "2\n");
    git(repo, {"add", "both.txt"});
    write("both.txt", "3\n");                           // staged and modified again
    git(repo, {"mv", "old name.txt", "néw name.txt"});  // staged rename
    write("new.txt", "n\n");
    git(repo, {"add", "new.txt"});
    write("loose/untracked file.txt", "u\n");
    use_folder(repo + "/loose");  // a subfolder: answers name the root

    auto changed = run(git_changed_files(*manager, id, std::nullopt));
    ASSERT_TRUE(changed) << changed.error().message();
    // The root has symbolic links resolved, so the expected path must be made canonical too; a
    // temporary folder can itself lie behind a link.
    EXPECT_EQ(changed->repo_root, fs::canonical(repo).string());
    using S = core::GitFileStatus;
    // Tracked files come first in path order and untracked ones last, which is why "loose/..."
    // follows "néw name.txt". The first flag means staged, so both.txt appears twice. The rename
    // appears once, as a modification under its new name.
    const std::vector<core::GitChangedFile> expected{
        {"both.txt", S::Modified, true, false, false},
        {"both.txt", S::Modified, false, false, false},
        {"new.txt", S::Added, true, false, false},
        {"néw name.txt", S::Modified, true, false, false},
        {"loose/untracked file.txt", S::Untracked, false, false, false}};
    EXPECT_EQ(changed->items, expected);
    // The read also stores the root it found in the session, where other functions can pick it up.
    EXPECT_EQ(with_session(id, [](session::Session& s) { return s.git_repo_root; }),
              fs::canonical(repo).string());

    const auto base = git(repo, {"rev-parse", "HEAD"});
    changed = run(git_changed_files(*manager, id, base));
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->commit, base);
    // The base commit has no parent, so the three files it added count as its changes: keep.txt,
    // "old name.txt" and both.txt. The edits in the work tree do not show in a commit's list.
    EXPECT_EQ(changed->items.size(), 3u);

    // Client values that git would read as options or ranges never reach it.
    for (const std::string bad : {"--output=/tmp/x", "HEAD..main", "a b", ":/"}) {
        auto refused = run(git_changed_files(*manager, id, bad));
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().message(), "Failed to access file system: Invalid git revision: " + bad);
    }
    // Forty hex digits pass the check of the revision's form, so git does run and fails because no
    // such object exists. The error therefore names diff-tree and not an invalid revision.
    auto unknown = run(git_changed_files(*manager, id, std::string(40, 'f')));
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(
        unknown.error().message().starts_with("Failed to access file system: git diff-tree failed: "));
}

TEST_F(GitSessionTest, LogOfRevisionAndPath) {
    auto empty = run(git_log(*manager, id, "", std::nullopt, std::nullopt));
    ASSERT_TRUE(empty) << empty.error().message();  // no commits yet
    EXPECT_TRUE(empty->commits.empty());

    write("src/a.txt", "a\n");
    // The blank line between subject and body must survive, while the blank lines at the end must
    // not reach the returned message.
    const auto first = commit("add a\n\nbody line\n\n\n");
    write("b.txt", "b\n");
    const auto second = commit("add b");

    auto log = run(git_log(*manager, id, "", std::nullopt, std::nullopt));
    ASSERT_TRUE(log);
    ASSERT_EQ(log->commits.size(), 2u);
    // The newest commit comes first, so index 1 is the root commit, which has no parents.
    EXPECT_EQ(log->commits[0].hash, second);
    EXPECT_EQ(log->commits[0].parents, std::vector<std::string>{first});
    EXPECT_EQ(log->commits[1].message, "add a\n\nbody line");
    EXPECT_TRUE(log->commits[1].parents.empty());
    EXPECT_EQ(log->commits[1].author, "Tester");
    EXPECT_FALSE(log->commits[1].date.empty());
    EXPECT_FALSE(log->commits[1].exact_time.empty());

    struct Case {
        std::string path;
        std::optional<std::string> commit, branch;
        std::vector<std::string> hashes;
    };
    // Each row gives a path, a commit, a branch and the expected hashes. A leading "./",
    // backslashes and an absolute path inside the repository all lead to the same file. Starting
    // from `first` hides the later commit, and a path that never existed gives an empty log and no
    // error.
    const std::vector<Case> cases{{"src/a.txt", {}, {}, {first}},
                                  {"./src\\a.txt", {}, {}, {first}},
                                  {repo + "/b.txt", {}, {}, {second}},
                                  {"", first, {}, {first}},
                                  {"", {}, "main", {second, first}},
                                  {"never-there.txt", {}, {}, {}}};
    // Before and after an earlier read here has found the root.
    for (const bool remembered : {false, true}) {
        if (remembered) ASSERT_TRUE(git::testing::wait_until_filter_lookup_remembered(repo));
        for (const auto& c : cases) {
            auto found = run(git_log(*manager, id, c.path, c.commit, c.branch));
            ASSERT_TRUE(found) << c.path << ": " << found.error().message();
            EXPECT_EQ(found->repo_root, fs::canonical(repo).string());
            std::vector<std::string> hashes;
            for (const auto& info : found->commits)
                hashes.push_back(info.hash);
            EXPECT_EQ(hashes, c.hashes) << c.path << (remembered ? " (root remembered)" : "");
        }
    }
    // The third path begins inside the repository but leaves it: "src/.." is the root and the next
    // ".." goes above it. A check of the first folder name alone would let it pass.
    for (const std::string outside : {"../secret", "/etc/passwd", "src/../../x"}) {
        auto refused = run(git_log(*manager, id, outside, std::nullopt, std::nullopt));
        ASSERT_FALSE(refused) << outside;
        EXPECT_NE(refused.error().message().find("Path is outside the repository"), std::string::npos);
    }
}

TEST_F(GitSessionTest, StashOperationsRunAtTheRepositoryRoot) {
    write("a.txt", "1\n");
    commit("base");
    write("a.txt", "2\n");
    // Saves "2" as stash entry 0 and puts a.txt back to "1", so the operations below have
    // something to restore.
    git(repo, {"stash", "-q"});
    fs::create_directories(repo + "/sub");
    use_folder(repo + "/sub");

    auto applied = run(git_stash_ref_op(*manager, id, 0, git::StashOp::Apply));
    ASSERT_TRUE(applied);
    EXPECT_FALSE(applied->error);
    EXPECT_EQ(git(repo, {"stash", "list"}).empty(), false);
    // Apply has left a.txt modified but kept the entry. Undoing the edit lets the pop meet an
    // unchanged file; git would refuse to overwrite local changes.
    git(repo, {"checkout", "--", "a.txt"});
    auto popped = run(git_stash_ref_op(*manager, id, 0, git::StashOp::Pop));
    ASSERT_TRUE(popped);
    EXPECT_FALSE(popped->error);
    EXPECT_TRUE(git(repo, {"stash", "list"}).empty());
    // The pop has emptied the list, so entry 3 does not exist. A failure of git itself arrives in
    // the `error` field of a successful result, whereas a session without a folder fails the call
    // as a whole.
    auto missing = run(git_stash_ref_op(*manager, id, 3, git::StashOp::Drop));
    ASSERT_TRUE(missing);
    ASSERT_TRUE(missing->error);
    EXPECT_TRUE(missing->error->starts_with("Failed to access file system: git stash drop failed: "));
    EXPECT_NE(missing->error->find("stash@{3}"), std::string::npos) << *missing->error;
    // A rebase keeps the session's folder exactly as it was set, neither raised to the root nor
    // made canonical.
    EXPECT_EQ(run(rebase_working_path(*manager, id)), repo + "/sub");
    // The watch follows the root; the voice polisher reads files relative to it.
    EXPECT_EQ(run(resolve_git_watch_path(*manager, id)), fs::canonical(repo).string());
    // The path loses its "./" and the revision its spaces. The text is the committed "1", although
    // the pop has just left "2" in the work tree, so it comes from the commit and not from disk.
    EXPECT_EQ(run(voice_git_context(*manager, id, "./a.txt", " HEAD ")),
              (std::pair<std::string, std::string>{"a.txt", "1\n"}));
    // "HEAD:x" names a file inside a commit, not a commit, so it is refused. Here the error is a
    // plain string without the file system prefix.
    EXPECT_EQ(run(voice_git_context(*manager, id, "a.txt", "HEAD:x")).error(),
              "Invalid git revision: HEAD:x");
}

TEST_F(GitSessionTest, NewerJobStopsTheOlderOfItsTable) {
    // Starting a job puts its flag in the table under the session id and sets the flag it
    // replaces. "r2" therefore stops "r1", while the analysis, kept in another table, goes on.
    auto find = run(start_session_job(*manager, SessionJob::FindFiles, id, "r1"));
    auto names = run(start_session_job(*manager, SessionJob::SearchPathNames, id, "r2"));
    auto analysis = run(start_session_job(*manager, SessionJob::AnalyzeDiff, id));
    EXPECT_TRUE(find->load());  // one table for both searches
    EXPECT_FALSE(names->load());
    EXPECT_FALSE(analysis->load());
    run(finish_session_job(*manager, SessionJob::FindFiles, id, find));  // the newer entry stays
    // Reads the session's current flag while holding the table's lock, or null when it has no
    // entry. The coroutine refers to local variables, which stay valid because run() waits for its
    // result.
    auto entry = [&](session::CancellationTable& table) {
        return run([&]() -> Async<CancelFlag> {
            auto guard = co_await table.lock();
            auto it = guard->find(id);
            co_return it == guard->end() ? nullptr : it->second;
        }());
    };
    EXPECT_EQ(entry(manager->search_jobs()), names);
    // Now the flag passed in is the one in the table, so the entry goes. Above, finishing with the
    // replaced flag had to leave it there.
    run(finish_session_job(*manager, SessionJob::SearchPathNames, id, names));
    EXPECT_EQ(entry(manager->search_jobs()), nullptr);
    EXPECT_EQ(entry(manager->analysis_jobs()), analysis);
}

TEST_F(GitSessionTest, AiResolveRunsInTheWriteFolderUntilReplaced) {
    // No earlier read in this test has found the root, so it is set by hand.
    with_session(id, [this](session::Session& s) {
        s.git_repo_root = repo;
        return 0;
    });
    // Shared between the resolver runs and the test, which may be on different threads, so the
    // lists are touched only under the mutex.
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> folders;
        std::vector<std::uint32_t> finished;
    };
    // Shared ownership keeps the record alive for a resolver run that is still going when the test
    // body has ended early.
    auto seen = std::make_shared<Seen>();
    RebaseAiResolver resolver = [seen](RebaseAiResolveJob job) -> Async<void> {
        {
            // The inner block releases the mutex before the first co_await. Held across a
            // suspension it would block the other run, and the coroutine might resume on a thread
            // that does not own it.
            std::lock_guard lock(seen->mutex);
            seen->folders.push_back(job.folder);
        }
        // Works until a newer run replaces it (the second run finishes at once).
        while (job.request.run_id == 1 && !job.cancel->load(std::memory_order_acquire))
            co_await common::async::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard lock(seen->mutex);
        seen->finished.push_back(job.request.run_id);
    };
    ViewerProbe client;
    // The second start sets the first run's flag, which is what ends that run's loop. Without the
    // replacement run 1 would never finish and the wait for two results would time out.
    for (std::uint32_t run_id : {1u, 2u}) {
        auto flag = run(start_session_job(*manager, SessionJob::RebaseAiResolve, id));
        proto::GitRebaseAiResolve request{id, run_id, "keep both", std::nullopt, std::nullopt, {}};
        ASSERT_TRUE(run(spawn_git_rebase_ai_resolve(*manager, request, flag, client.sender(), resolver)));
    }
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard lock(seen->mutex);
        return seen->finished.size() == 2;
    }));
    EXPECT_EQ(seen->folders, (std::vector<std::string>{repo, repo}));
    // A run's entry leaves the table after its resolver has returned, so an empty table has to be
    // waited for separately from the two finished runs.
    EXPECT_TRUE(wait_until([&] {
        return run([&]() -> Async<bool> {
            auto guard = co_await manager->rebase_jobs().lock();
            co_return guard->empty();
        }());
    }));
}

}  // namespace
}  // namespace quarn::server::features
