// Working-tree and branch operations with the real git in temporary repositories: what discard deletes
// and refuses, literal paths, the guarded commit on a detached HEAD, diffs, a file at a revision,
// the log of a file from any folder, checkout with tracking, and worktrees next to the repository.

#include "git_test_support.hpp"
#include "server/git/branches.hpp"
#include "server/git/repo.hpp"
#include "server/git/working_tree.hpp"

namespace quarn::server::git {
namespace {

namespace fs = std::filesystem;
using testing::GitRepoTest;

// Drives the server's git functions against a real repository at `repo` and then checks the
// outcome with plain git commands, so a wrong success report can't hide a wrong effect. A test
// builds its history step by step and later checks lean on the state earlier ones left, so calls
// can't be reordered freely. Failures come back as values: an assertion tests the result for
// truth, then compares the error's text. Many refusals are followed by a look at the files or
// branches, which shows that nothing was changed.
class GitOperationsTest : public GitRepoTest {};

// Discard is handed one changed tracked file, one untracked file and four links in a single call.
// The tracked file must come back from the commit, while for a link only the link itself may go,
// never what it points to.
TEST_F(GitOperationsTest, DiscardRestoresTrackedAndDeletesUntrackedWithoutFollowingLinks) {
    write("tracked.txt", "v1\n");
    write("keep/inner.txt", "inner\n");
    commit("base");
    write("tracked.txt", "changed\n");
    write("junk/a.txt", "a\n");
    // The link text is resolved from `junk`, the folder holding the link, so "../keep" names the
    // tracked folder `keep` at the top.
    fs::create_directory_symlink("../keep",
                                 fs::path(repo) / "junk" / "to-keep");  // inside an untracked folder
    fs::create_directory_symlink("keep", fs::path(repo) / "link-to-keep");
    // This link points at the folder that holds the repository itself; a recursive delete that
    // followed it would take `repo` along, which the last check of this block would notice.
    fs::create_directory_symlink(temp.path(), fs::path(repo) / "link-outside");
    // A test for existence that follows links says false here, yet the link is an entry of its own
    // and has to be deleted.
    fs::create_symlink("nowhere", fs::path(repo) / "dangling");

    ASSERT_TRUE(git_do_discard(
        repo, std::nullopt,
        {"tracked.txt", "junk/a.txt", "junk/to-keep", "link-to-keep", "link-outside", "dangling"}));
    EXPECT_EQ(read("tracked.txt"), "v1\n");
    // An empty status covers both halves: the tracked file matches the commit again, and no
    // untracked file or link is left, the dangling one included.
    EXPECT_EQ(status(), "");
    EXPECT_EQ(read("keep/inner.txt"), "inner\n");  // the folder the links named stays
    EXPECT_TRUE(fs::exists(temp.path() / "repo"));

    // Paths status never listed as untracked go to git, which refuses them.
    write("new.txt", "n\n");
    // `new.txt` alone could be discarded, but one refused path fails the whole call, and the file
    // must still be there afterwards.
    EXPECT_FALSE(git_do_discard(repo, std::nullopt, {"../outside", "new.txt"}));
    EXPECT_TRUE(fs::exists(fs::path(repo) / "new.txt"));
    // An empty list is a success with nothing to do, not an error.
    EXPECT_TRUE(git_do_discard(repo, std::nullopt, {}));
}

// The names are ones git could misread: "*.c" as a glob, "-n" as an option, ":(glob)x" as pathspec
// magic, and a line break as the end of a path. `a.c` is written but never asked for, so it turns
// up in the index if "*.c" is expanded.
TEST_F(GitOperationsTest, StageTakesPathsLiterally) {
    write("base.txt", "b\n");
    commit("base");
    for (const auto* name : {"*.c", "a.c", "-n", "line\nbreak", ":(glob)x"})
        write(name, "x\n");
    ASSERT_TRUE(git_do_stage(repo, std::nullopt, {"*.c", "-n", "line\nbreak", ":(glob)x"}));
    // Git lists the names in byte order, '*' before '-' before ':' before 'l'. The length is given
    // because the text holds NULs: 4 + 3 + 9 + 10 is 26, and the literal's own end supplies the
    // NUL after the last name, 27 in all.
    EXPECT_EQ(git(repo, {"diff", "--cached", "--name-only", "-z"}),
              std::string("*.c\0-n\0:(glob)x\0line\nbreak", 27));
    ASSERT_TRUE(git_do_unstage(repo, repo, {"*.c"}));
    // Four bytes fewer than before, "*.c" and its NUL; the other three names stay staged.
    EXPECT_EQ(git(repo, {"diff", "--cached", "--name-only", "-z"}),
              std::string("-n\0:(glob)x\0line\nbreak", 23));
    // Nothing in this test creates the folder `elsewhere`, and the call has to report that as an
    // error value.
    auto outside = git_do_stage((temp / "elsewhere").string(), std::nullopt, {"a.c"});
    ASSERT_FALSE(outside);
}

// The history is `first`, then a second commit on top. `behind` stays at `first` and `ahead` sits
// on the second, so from a HEAD detached at `first` only `behind` can move forward without losing
// a commit.
TEST_F(GitOperationsTest, CommitOnDetachedHead) {
    write("f.txt", "1\n");
    const auto first = commit("one");
    git(repo, {"branch", "behind"});
    write("f.txt", "2\n");
    commit("two");
    git(repo, {"branch", "ahead"});
    git(repo, {"checkout", "-q", "--detach", first});
    write("f.txt", "3\n");
    git(repo, {"add", "f.txt"});

    // Takes the commit HEAD is expected at, the branch to move or create, and whether to create
    // it; the message and the staged change are the same for all attempts.
    const auto attempt = [&](std::string expected, std::optional<std::string> target, bool create) {
        return git_do_guarded_commit(repo,
                                     CommitRequest{"msg", std::move(expected), std::move(target), create});
    };
    // The caller's idea of HEAD is stale, so the commit is refused, and the error gives the full
    // hash found.
    EXPECT_EQ(attempt("0000000", std::nullopt, false).error().detail,
              "detached HEAD changed (expected 0000000, found " + first + ")");
    EXPECT_EQ(
        attempt(first, "ahead", false).error().detail,
        "branch ahead is missing or has commits not contained in the detached HEAD; refusing to move it");
    // A target of blanks counts as no target at all.
    EXPECT_EQ(attempt(first, "  ", true).error().detail,
              "target_branch is required when create_branch is set");
    EXPECT_EQ(attempt(first, "-f", true).error().message(),
              R"(Invalid branch name "-f": it begins with "-")");
    // The four refusals above left HEAD where it was, so the attempt below still starts from
    // `first`.
    EXPECT_EQ(git(repo, {"rev-parse", "HEAD"}), first);  // nothing committed yet

    // The expected commit may be abbreviated and padded with blanks. The new commit lands on
    // `behind`, HEAD is attached to that branch, and the branch's old tip `first` becomes the
    // parent.
    ASSERT_TRUE(attempt(" " + first.substr(0, 7) + " ", "behind", false));
    EXPECT_EQ(git(repo, {"symbolic-ref", "--short", "HEAD"}), "behind");
    EXPECT_EQ(git(repo, {"rev-parse", "behind~1"}), first);
    // HEAD has also moved away from `first` by now, but the error shows that being on a branch is
    // reported before a differing commit.
    EXPECT_EQ(attempt(first, std::nullopt, false).error().detail,
              "HEAD is no longer detached (currently on behind)");
}

// A name the server refuses says which rule it breaks, whether the server's own check or git's refused it;
// the refusal is not dressed as a file system failure.
TEST_F(GitOperationsTest, ARefusedBranchNameSaysWhy) {
    write("f.txt", "1\n");
    commit("one");
    // Pairs of a name and the rule its refusal has to give. The run of 1025 letters is one byte
    // over the limit, and "a.lock/b" shows that the rules for ".lock" and a leading dot hold for
    // every part between slashes, not just for the whole name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "it is empty"},
        {"-x", R"(it begins with "-")"},
        {std::string(1025, 'a'), "it is longer than 1024 bytes"},
        {"a\tb", "it holds a control character"},
        {"my branch", "it holds a space"},
        {"a~1", R"(it holds "~")"},
        {"a:b", R"(it holds ":")"},
        {"fix*", R"(it holds "*")"},
        {"a\\b", R"(it holds "\")"},
        {"a..b", R"(it holds "..")"},
        {"a@{b", R"(it holds "@{")"},
        {"HEAD", R"("HEAD" is reserved)"},
        {"a//b", "it has an empty part between slashes"},
        {"a/", "it has an empty part between slashes"},
        {"a.", R"(it ends with ".")"},
        {"a/.b", R"(a part of it begins with ".")"},
        {"a.lock/b", R"(a part of it ends with ".lock")"},
    };
    for (const auto& [name, why] : cases) {
        const auto refused = git_do_create_branch(repo, "main", name);
        ASSERT_FALSE(refused) << name;
        // The name stands in the message as it was given, so the tab of "a\tb" is expected
        // unescaped.
        EXPECT_EQ(refused.error().message(), "Invalid branch name \"" + name + "\": " + why) << name;
    }
    // No refused name left a branch behind; the star marks `main` as checked out.
    EXPECT_EQ(git(repo, {"branch", "--list"}), "* main");
    // Names git takes, the odd ones included.
    for (const std::string name : {"feature/x", "c++-fix", "caf\u00e9", "x.lock.y"})
        EXPECT_TRUE(git_do_create_branch(repo, "main", name)) << name;
}

TEST_F(GitOperationsTest, ACommitGitRefusesSaysWhy) {
    write("f.txt", "1\n");
    commit("one");
    write("f.txt", "2\n");  // changed, not staged: git writes its refusal to standard output only
    write("new.txt", "n\n");
    // Of git's several lines of output, which also list the changed and untracked files, the error
    // is to carry just the one that gives the reason.
    auto refused = git_do_commit(repo, "msg");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail,
              "no changes added to commit (use \"git add\" and/or \"git commit -a\")");
    // With everything committed the next attempt meets a clean tree, for which git gives another
    // reason.
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-qm", "two"});
    refused = git_do_commit(repo, "msg");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail, "nothing to commit, working tree clean");
}

// `first` and `second` each add a line to `a.txt` and the file on disk has a third, so the lines
// in a diff tell which two states were compared. `peek` is an untracked link to a file outside the
// repository.
TEST_F(GitOperationsTest, DiffsAndFileAtRevision) {
    write("a.txt", "one\n");
    const auto first = commit("first");
    write("a.txt", "one\ntwo\n");
    write("clean.txt", "kept\n");
    const auto second = commit("second");
    write("a.txt", "one\ntwo\nthree\n");
    write("fresh.txt", "new\n");
    fs::create_symlink(temp.path() / "secret", fs::path(repo) / "peek");
    write("secret", "do not show\n", temp.path().string());

    // A failed read is recorded and gives empty text, so the test runs on to the remaining checks.
    const auto diff = [&](const std::string& path, std::optional<std::string> commit = {},
                          bool cached = false, bool worktree = false) {
        auto text = git_read_file_diff(repo, path, commit, cached, worktree);
        EXPECT_TRUE(text) << text.error().message();
        return text ? *text : std::string();
    };
    EXPECT_NE(diff("a.txt").find("+three"), std::string::npos);
    EXPECT_NE(diff("a.txt", first).find("+one"), std::string::npos);  // a root commit
    // The commit is compared with its parent: "one" is context and "two" is the added line.
    EXPECT_NE(diff("a.txt", second).find(" one\n+two"), std::string::npos);
    // With the worktree flag the commit is compared with the files on disk; "three" was never
    // committed, so it can come from nowhere else.
    EXPECT_NE(diff("a.txt", first, false, true).find("+three"), std::string::npos);
    EXPECT_NE(diff("fresh.txt").find("+new"), std::string::npos);
    EXPECT_EQ(diff("clean.txt"), "");  // tracked and unchanged: not shown as a new file
    // An untracked file is shown as new with its content, but for a link the target's content must
    // stay out.
    EXPECT_EQ(diff("peek").find("do not show"), std::string::npos);
    // A path that exists nowhere gives an empty diff and no error, and so does an empty path.
    EXPECT_EQ(diff("missing.txt"), "");
    EXPECT_EQ(diff(""), "");
    EXPECT_EQ(git_read_file_diff(repo, "../secret", std::nullopt, false, false).error().detail,
              "Path is outside the repository: ../secret");
    // Git would take a revision with a leading dash for an option, and this one would make it
    // write a file.
    EXPECT_EQ(git_read_file_diff(repo, "a.txt", "--output=x", false, false).error().detail,
              "Invalid git revision: --output=x");

    // The path is reduced to its form below the repository's top and the blanks around the
    // revision are dropped; the result pairs that path with the content at that commit.
    auto shown = git_show_file_at_revision(repo, "./a.txt", "  " + first + "  ");
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(*shown, (std::pair<std::string, std::string>{"a.txt", "one\n"}));
    EXPECT_EQ(git_show_file_at_revision(repo, repo + "/a.txt", "HEAD")->second, "one\ntwo\n");
    EXPECT_EQ(git_show_file_at_revision(repo, "a.txt", " ").error(), "empty git revision");
    // In git a colon parts the revision from a path, so a revision holding one could name another
    // file than the path given.
    EXPECT_EQ(git_show_file_at_revision(repo, "a.txt", "HEAD:b").error(), "Invalid git revision: HEAD:b");
    EXPECT_FALSE(git_show_file_at_revision(repo, "../x", "HEAD"));
}

// The third commit touches only `b.txt` and must not show in the log of `src/a.txt`. Read as a
// glob, "src/[ab].txt" would match `src/a.txt` too and bring in `second`; as a plain name it is
// found in `first` alone.
TEST_F(GitOperationsTest, LogOfAFileFromAnyFolderOfTheWorkTree) {
    write("src/a.txt", "one\n");
    write("src/[ab].txt", "literal\n");
    const auto first = commit("first");
    write("src/a.txt", "one\ntwo\n");
    const auto second = commit("second");
    write("b.txt", "bee\n");
    commit("third");
    const auto sub = repo + "/src";
    // A failed read gives an empty list, which then fails the comparison instead of being
    // dereferenced.
    const auto hashes = [](const auto& found) {
        std::vector<std::string> out;
        if (found)
            for (const auto& c : found->second)
                out.push_back(c.hash);
        return out;
    };
    // Paths are the repository's whatever folder the log is read from; a glob is a file name.
    const auto root = fs::canonical(repo).string();
    for (const auto& dir : {repo, sub}) {
        for (const auto& path :
             {std::string("src/a.txt"), root + "/src/a.txt", std::string("./src//a.txt")}) {
            auto found = read_root_and_log(dir, path, std::nullopt, std::nullopt);
            ASSERT_TRUE(found) << found.error().message();
            // The root is the top of the work tree in canonical form, even when the log is read
            // from `src`.
            EXPECT_EQ(found->first, root);
            EXPECT_EQ(hashes(found), (std::vector<std::string>{second, first})) << dir << " " << path;
        }
        for (const auto& path : {std::string("src/[ab].txt"), root + "/src/[ab].txt"})
            EXPECT_EQ(hashes(read_root_and_log(dir, path, std::nullopt, std::nullopt)),
                      std::vector<std::string>{first});
        // An empty path means the whole log, all three commits; a name no commit knows gives an
        // empty log, not an error.
        EXPECT_EQ(read_root_and_log(dir, std::string(""), std::nullopt, std::nullopt)->second.size(), 3u);
        EXPECT_TRUE(
            read_root_and_log(dir, std::string("nowhere.txt"), std::nullopt, std::nullopt)->second.empty());
    }
    // Counted from `src`, "../x" would still lie inside the repository; it is refused because
    // paths count from the top.
    EXPECT_EQ(read_root_and_log(sub, std::string("../x"), std::nullopt, std::nullopt).error().detail,
              "Path is outside the repository: ../x");
    EXPECT_EQ(
        read_root_and_log(sub, std::string("a.txt"), std::string("--output=x"), std::nullopt).error().detail,
        "Invalid git revision: --output=x");
    // The `.git` folder belongs to the repository but is no part of its work tree, so it is
    // reported as no repository.
    EXPECT_TRUE(is_not_a_repository(
        read_root_and_log(repo + "/.git", std::string("src/a.txt"), std::nullopt, std::nullopt).error()));
}

TEST_F(GitOperationsTest, CheckoutTrackingAndWorktrees) {
    write("f.txt", "f\n");
    commit("base");
    const auto origin = (temp / "origin.git").string();
    git(temp.path().string(), {"init", "-q", "--bare", origin});
    git(repo, {"remote", "add", "origin", origin});
    // Pushing `main` under another name leaves `topic` on the remote only, with no local branch
    // that could be picked instead.
    git(repo, {"push", "-q", "origin", "main:topic"});
    git(repo, {"fetch", "-q", "origin"});

    // "remotes/origin/topic" is found as refs/remotes/origin/topic: the new branch tracks it.
    ASSERT_TRUE(git_do_checkout(
        repo, {.ref = "remotes/origin/topic", .branch_name = "mine", .create_branch = true, .track = true}));
    EXPECT_EQ(git(repo, {"rev-parse", "--abbrev-ref", "mine@{upstream}"}), "origin/topic");
    // A commit is no branch: --track is dropped and the checkout goes on.
    ASSERT_TRUE(git_do_checkout(repo, {.ref = git(repo, {"rev-parse", "HEAD"}),
                                       .branch_name = "plain",
                                       .create_branch = true,
                                       .track = true}));
    // Git can't resolve the upstream of a branch that tracks nothing, so the empty text shows that
    // `plain` got none.
    EXPECT_EQ(git(repo, {"rev-parse", "--abbrev-ref", "plain@{upstream}"}, false), "");
    EXPECT_EQ(
        git_do_checkout(repo, {.ref = "main", .branch_name = " ", .create_branch = true}).error().detail,
        "branch_name is required when create_branch is set");

    // A worktree for a branch that exists and is checked out elsewhere.
    auto path = git_create_worktree(repo, "main", "plain");
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, fs::canonical(temp / "repo-worktrees" / "plain").string());
    EXPECT_EQ(git(*path, {"symbolic-ref", "--short", "HEAD"}), "plain");
    EXPECT_EQ(git_create_worktree(repo, "main", "../../x").error().message(),
              R"(Invalid branch name "../../x": it holds "..")");
    // Git reads "@{-1}" as the branch checked out before, so taken as a name it could stand for
    // some other branch.
    EXPECT_EQ(git_create_worktree(repo, "main", "@{-1}").error().message(),
              R"(Invalid branch name "@{-1}": it holds "@{")");
    EXPECT_FALSE(fs::exists(temp / "x"));

    // Git won't delete a branch that is checked out, so `repo` has to leave `plain` first; then
    // only the linked worktree holds it, and the delete removes that folder too.
    git(repo, {"checkout", "-q", "main"});
    ASSERT_TRUE(git_do_create_branch(repo, "main", "c++-fix"));
    EXPECT_FALSE(git_do_create_branch(repo, "main", "c++-fix"));  // git refuses an existing one
    ASSERT_TRUE(git_do_delete_branch(repo, "plain", true));
    EXPECT_FALSE(fs::exists(*path));
    // Asked to remove a worktree where none exists, the call fails as a whole and the branch
    // stays.
    EXPECT_EQ(git_do_delete_branch(repo, "c++-fix", true).error().detail,
              "No linked worktree found for branch 'c++-fix'");
    EXPECT_EQ(git(repo, {"branch", "--list", "c++-fix"}), "  c++-fix");
    // The long-path prefix and the direction of the slashes make no difference to a Windows path,
    // while letter case does to a path without a drive.
    EXPECT_TRUE(same_path("\\\\?\\C:\\src\\app", "C:/src/app"));
    EXPECT_FALSE(same_path("/src/App", "/src/app"));
}

}  // namespace
}  // namespace quarn::server::git
