// Rebase steps and conflict write-back with the real git: retries through another process's index lock,
// the versions of a conflicted file (UTF-16 too) and what the write-back refuses or keeps.

#include <chrono>
#include <thread>
#include <tuple>

#include "git_test_support.hpp"
#include "server/git/conflict.hpp"
#include "server/git/parse.hpp"
#include "server/git/rebase.hpp"

namespace quarn::server::git {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;
using testing::GitRepoTest;

class GitRebaseTest : public GitRepoTest {
protected:
    // A rebase of `topic` onto `main` stopped on `file`, changed on both sides.
    void stop_on_conflict(const std::string& file, const std::string& base, const std::string& ours,
                          const std::string& theirs) {
        write(file, base);
        commit("base");
        git(repo, {"checkout", "-q", "-b", "topic"});
        write(file, theirs);
        topic = commit("topic change");
        git(repo, {"checkout", "-q", "main"});
        write(file, ours);
        commit("main change");
        git(repo, {"checkout", "-q", "topic"});
        auto plan = git_rebase_start(repo, "main");
        ASSERT_TRUE(plan) << plan.error().message();
        ASSERT_EQ(plan->commits.size(), 1u);
        auto state = git_rebase_apply(repo, "main", plan->commits);
        ASSERT_TRUE(state) << state.error().message();
        ASSERT_EQ(state->conflict_files, std::vector<std::string>{file});
    }

    // Holds the repository's index lock as another git would, for `hold`.
    std::thread hold_index_lock(std::chrono::milliseconds hold) {
        const auto lock = fs::path(repo) / ".git" / "index.lock";
        write(".git/index.lock", "");
        return std::thread([lock, hold] {
            std::this_thread::sleep_for(hold);
            fs::remove(lock);
        });
    }

    std::string topic;
};

TEST_F(GitRebaseTest, StepsAndWriteBackRetryThroughAHeldIndexLock) {
    stop_on_conflict("f.txt", "base\n", "main\n", "topic\n");
    auto holder = hold_index_lock(1s);
    auto resolved = git_resolve_conflict_content(repo, "f.txt", "merged\n");
    holder.join();
    ASSERT_TRUE(resolved) << resolved.error().message();
    EXPECT_EQ(git(repo, {"diff", "--cached", "--name-only"}), "f.txt");

    holder = hold_index_lock(1s);
    auto continued = git_rebase_continue(repo);
    holder.join();
    ASSERT_TRUE(continued) << continued.error().message();
    EXPECT_TRUE(continued->done);
    EXPECT_EQ(read("f.txt"), "merged\n");
    EXPECT_EQ(git(repo, {"log", "-1", "--format=%s"}), "topic change");

    // A lock that never clears: eight runs, then git's own failure.
    write(".git/index.lock", "");
    const auto start = std::chrono::steady_clock::now();
    auto stuck = rebase::run_git_write(repo, {"add", "f.txt"});
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
    ASSERT_TRUE(stuck);
    EXPECT_FALSE(stuck->success());
    EXPECT_NE(rebase::stderr_of(*stuck).detail.find("index.lock"), std::string::npos);
    fs::remove(fs::path(repo) / ".git" / "index.lock");
}

// A finished rebase names the branch's upstream, where a force push with lease would go; none without.
TEST_F(GitRebaseTest, AFinishedRebaseNamesTheUpstream) {
    write("f.txt", "base\n");
    commit("base");
    git(repo, {"checkout", "-q", "-b", "topic"});
    write("t.txt", "topic\n");
    commit("topic change");
    const auto rebase_onto_new_main = [&](const std::string& name) {
        git(repo, {"checkout", "-q", "main"});
        write(name, "main\n");
        commit("main change " + name);
        git(repo, {"checkout", "-q", "topic"});
        auto plan = git_rebase_start(repo, "main");
        if (!plan) return std::optional<std::string>("no plan: " + plan.error().message());
        auto state = git_rebase_apply(repo, "main", plan->commits);
        if (!state || !state->done) return std::optional<std::string>("not done");
        return state->upstream;
    };
    EXPECT_EQ(rebase_onto_new_main("m1.txt"), std::nullopt);
    git(repo, {"branch", "-q", "-u", "main", "topic"});
    EXPECT_EQ(rebase_onto_new_main("m2.txt"), "main");
}

TEST_F(GitRebaseTest, RefusedStepsAnswerWithGitsMessageAndKeepTheStop) {
    // Two topic commits that both conflict with main.
    stop_on_conflict("f.txt", "base\n", "main\n", "topic\n");
    ASSERT_TRUE(git_rebase_abort(repo));
    git(repo, {"checkout", "-q", "topic"});
    write("f.txt", "topic again\n");
    commit("topic again");
    auto plan = git_rebase_start(repo, "main");
    ASSERT_TRUE(plan && plan->commits.size() == 2u);
    auto state = git_rebase_apply(repo, "main", plan->commits);
    ASSERT_TRUE(state) << state.error().message();
    const auto head = git(repo, {"rev-parse", "HEAD"});

    // The path is still unmerged: git's refusal, nothing moves.
    auto refused = git_rebase_continue(repo);
    ASSERT_FALSE(refused) << "a refused continue answered as a stop";
    EXPECT_NE(refused.error().detail.find("needs merge"), std::string::npos) << refused.error().detail;
    auto kept = git_rebase_state(repo);
    ASSERT_TRUE(kept);
    EXPECT_EQ((std::tuple{kept->step, kept->conflict_files, kept->commit_hash}),
              (std::tuple{state->step, state->conflict_files, state->commit_hash}));
    EXPECT_EQ(git(repo, {"rev-parse", "HEAD"}), head);

    // Resolved, the continue commits it and stops on the next commit's conflict: an answer, no error.
    ASSERT_TRUE(git_resolve_conflict_content(repo, "f.txt", "merged\n"));
    auto next = git_rebase_continue(repo);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->step, state->step + 1);
    EXPECT_EQ(next->conflict_files, std::vector<std::string>{"f.txt"});
    ASSERT_TRUE(git_rebase_abort(repo));

    // An edit stop with a change left unstaged: once an empty-looking stop, now git's refusal, and the
    // change is still in the work tree.
    std::vector<core::GitRebaseTodoCommit> todo = plan->commits;
    todo[0].action = "edit";
    todo[1].action = "drop";
    state = git_rebase_apply(repo, "HEAD~2", todo);
    ASSERT_TRUE(state) << state.error().message();
    ASSERT_FALSE(state->done);
    write("f.txt", "unstaged\n");
    refused = git_rebase_continue(repo);
    ASSERT_FALSE(refused) << "a refused continue answered as a stop";
    EXPECT_NE(refused.error().detail.find("git add"), std::string::npos) << refused.error().detail;
    EXPECT_EQ(git_rebase_state(repo)->step, state->step);
    EXPECT_EQ(read("f.txt"), "unstaged\n");
    ASSERT_TRUE(git_rebase_abort(repo));
}

TEST_F(GitRebaseTest, Utf16ConflictStaysUtf16WithItsMark) {
    const auto utf16 = [](const std::string& text) {
        return encode_utf16(text, BlobEncoding::Utf16Le, true);
    };
    stop_on_conflict("notes.txt", utf16("base\n"), utf16("ours\n"), utf16("théirs\n"));
    auto content = git_rebase_conflict_content(repo, "notes.txt");
    ASSERT_TRUE(content) << content.error().message();
    EXPECT_EQ(content->base, "base\n");
    EXPECT_EQ(content->ours, "ours\n");
    EXPECT_EQ(content->theirs, "théirs\n");
    ASSERT_TRUE(content->theirs_commit);
    EXPECT_EQ(content->theirs_commit->hash, topic);
    EXPECT_EQ(content->theirs_commit->message, "topic change");

    ASSERT_TRUE(git_resolve_conflict_content(repo, "notes.txt", "both ünd more\n"));
    EXPECT_EQ(read("notes.txt"), utf16("both ünd more\n"));
    EXPECT_EQ(git(repo, {"cat-file", "blob", ":notes.txt"}), utf16("both ünd more\n"));
    // Written again at the same stop (an undone answer saved anew): still UTF-16.
    ASSERT_TRUE(git_resolve_conflict_content(repo, "notes.txt", "mine\n"));
    EXPECT_EQ(read("notes.txt"), utf16("mine\n"));
}

TEST_F(GitRebaseTest, WriteBackRefusals) {
    stop_on_conflict("f.txt", "base\n", "main\n", "topic\n");
    write("plain.txt", "p\n");
    const auto refused = [&](const std::string& path, const std::string& text) {
        auto outcome = git_resolve_conflict_content(repo, path, text);
        return outcome ? std::string("accepted") : outcome.error().detail;
    };
    EXPECT_EQ(refused("plain.txt", "x\n"), "`plain.txt` is not a current unmerged conflict path");
    EXPECT_EQ(refused("./f.txt", "x\n"), "`./f.txt` is not a current unmerged conflict path");
    EXPECT_EQ(refused("f.txt", std::string(kMaxResolvedContent + 1, 'x')),
              "resolved content is too large: 1048577 bytes (limit 1048576)");
    EXPECT_EQ(refused("f.txt", "ok\n>>>>>>> topic\n"),
              "resolved content still contains Git conflict markers");
    fs::remove(fs::path(repo) / "f.txt");
    fs::create_symlink("plain.txt", fs::path(repo) / "f.txt");
    EXPECT_EQ(refused("f.txt", "x\n"), "refusing to overwrite symbolic link `f.txt`");
    EXPECT_EQ(read("plain.txt"), "p\n");

    // A conflicted file deleted from the work tree comes back with the resolution, up to the limit.
    fs::remove(fs::path(repo) / "f.txt");
    EXPECT_EQ(refused("f.txt", std::string(kMaxResolvedContent, 'x')), "accepted");
    EXPECT_EQ(fs::file_size(fs::path(repo) / "f.txt"), kMaxResolvedContent);
    auto state = git_rebase_state(repo);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->conflict_files.empty());
    EXPECT_TRUE(state->empty);
    // Once resolved at this stop it may be written again; a file the stop did not touch may not.
    EXPECT_EQ(refused("f.txt", "again\n"), "accepted");
    EXPECT_EQ(read("f.txt"), "again\n");
    EXPECT_EQ(refused("plain.txt", "x\n"), "`plain.txt` is not a current unmerged conflict path");
    EXPECT_FALSE(state->done);
    ASSERT_TRUE(git_rebase_abort(repo));
    EXPECT_NE(git_rebase_abort(repo).error().detail.find("No rebase in progress"), std::string::npos);
}

TEST_F(GitRebaseTest, MergeConflictBothAddedHasNoBase) {
    write("base.txt", "b\n");
    commit("base");
    git(repo, {"checkout", "-q", "-b", "side"});
    write("added.txt", "side\n");
    const auto side = commit("side adds");
    git(repo, {"checkout", "-q", "main"});
    write("added.txt", "main\n");
    commit("main adds");
    git(repo, {"merge", "-q", "side"}, false);
    auto content = git_rebase_conflict_content(repo, "added.txt");
    ASSERT_TRUE(content) << content.error().message();
    EXPECT_FALSE(content->base);
    EXPECT_EQ((std::pair{content->ours, content->theirs}),
              (std::pair{std::optional("main\n"s), std::optional("side\n"s)}));
    EXPECT_EQ(content->theirs_commit->hash, side);  // MERGE_HEAD
    EXPECT_EQ(git_rebase_conflict_content(repo, "base.txt").error().detail,
              "no unmerged index stages found for base.txt");
}

}  // namespace
}  // namespace quarn::server::git
