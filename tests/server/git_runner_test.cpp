// The git runner: piped input, the output cap and the time limit of the process layer it stands on,
// the table of git runs in flight, and a push whose ssh never answers.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "git_test_support.hpp"
#include "server/git/read_safety.hpp"
#include "server/git/remote.hpp"
#include "server/git/repo.hpp"
#include "server/git/tracker.hpp"
#include "server/git/working_tree.hpp"
#include "server/session/shell_integration_process.hpp"

namespace quarn::server::git {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::GitRepoTest;

// One process as its /proc stat line shows it: the process group id and the one-letter state,
// where Z marks a zombie.
struct ProcessEntry {
    pid_t pid;
    pid_t group;
    char state;
};

// A /proc file's text; empty when its process has gone (reading it then fails with ESRCH).
std::string read_proc_file(const fs::path& path) {
    std::string text;
    // A process can end between the directory listing and this open, so a failed open is a normal
    // outcome and gives the empty text.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    // The kernel makes the text up as it is read, so the loop reads to the end instead of asking
    // for a size. A failed read ends it just as end of file does, leaving what was read so far.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// Processes whose command line contains `needle`.
std::vector<ProcessEntry> processes_with(const std::string& needle) {
    // The arguments in cmdline are separated by NUL bytes, so a needle has to lie within one
    // argument: "sleep 30" would not match a process started as sleep with the argument 30. An
    // empty needle matches every process, zombies included, although their command line is empty.
    std::vector<ProcessEntry> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (read_proc_file(entry.path() / "cmdline").find(needle) == std::string::npos) continue;
        // The process may have gone since its command line was read. The line is then empty, has
        // no parenthesis and is skipped.
        const std::string line = read_proc_file(entry.path() / "stat");
        // The second field is the program name in parentheses and may itself hold spaces or
        // parentheses, so only the last one ends it. In "42 (a) b) S 1 42" it is at index 8, and
        // the text from index 10 gives state S, parent 1 and group 42.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = '?';
        pid_t parent = 0, group = 0;
        rest >> state >> parent >> group;
        found.push_back(ProcessEntry{static_cast<pid_t>(std::stoi(name)), group, state});
    }
    return found;
}

// Live (not zombie) processes of a process group.
std::size_t live_in_group(pid_t group) {
    std::size_t count = 0;
    // A killed process stays in /proc as a zombie until its parent collects it; it runs no code,
    // so it does not count. Each comparison adds 1 or 0.
    for (const auto& process : processes_with(""))
        count += process.group == group && process.state != 'Z';
    return count;
}

// The two limits answer differently: too much output is an error with no result, while running out
// of time is a result with timed_out set.
TEST(ProcessLayer, PipedInputOutputCapAndTimeLimit) {
    session::ProcessOptions options;
    options.input = std::string(3 << 20, 'x');  // more than a pipe holds: written while output is read
    // cat stops reading once its own output pipe is full. A runner that wrote all 3145728 bytes
    // before reading would leave both sides waiting for each other.
    auto echoed = session::run_captured("cat", {}, options);
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(echoed->out.size(), std::size_t{3} << 20);

    options.input = std::string(1 << 20, 'y');  // a child that never reads its input
    // The child exits with most of the input unwritten, so the writer meets a closed pipe. That
    // must neither fail the run nor end the test process through SIGPIPE.
    auto ignored = session::run_captured("true", {}, options);
    ASSERT_TRUE(ignored);
    EXPECT_TRUE(ignored->success());

    session::ProcessOptions capped;
    capped.max_output = 1 << 20;
    auto flood = session::run_captured("head", {"-c", "3000000", "/dev/zero"}, capped);
    ASSERT_FALSE(flood);
    EXPECT_EQ(flood.error(), "head wrote more than 1048576 bytes to standard output");
    auto endless = session::run_captured("yes", {}, capped);  // stopped while it runs, not at its end
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error(), "yes wrote more than 1048576 bytes to standard output");

    session::ProcessOptions limited;
    limited.timeout = 300ms;
    limited.new_session = true;
    const auto start = std::chrono::steady_clock::now();
    // The closing no-op carries the marker in the shell's command line and, being the last
    // command, keeps the shell from replacing itself with sleep 31. The background sleep inherits
    // the output pipe.
    auto slow = session::run_captured("sh", {"-c", "sleep 30 & sleep 31; : group-kill-marker"}, limited);
    ASSERT_TRUE(slow);
    EXPECT_TRUE(slow->timed_out);
    // If only the shell were killed, sleep 30 would hold the output pipe open, and a runner
    // waiting for its end would take about 30 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(processes_with("group-kill-marker").empty());
}

TEST(GitTracker, RunsInFlightAreListedUnderIncreasingNumbers) {
    // This entry is registered without starting git. It stays in scope for the whole test, so the
    // table holds one run before and after the nap.
    auto first = tracker::register_op(git_command().arg("status"), std::source_location::current());
    // An alias beginning with "!" is a shell command, which gives a git run that lasts a second.
    // The label joins the arguments with plain spaces and adds no quotes.
    const auto label = git_command().args({"-c", "alias.nap=!sleep 1", "nap"}).label();
    EXPECT_EQ(label, "git -c alias.nap=!sleep 1 nap");
    auto napping = std::async(std::launch::async, [] {
        return git_command().args({"-c", "alias.nap=!sleep 1", "nap"}).output();
    });
    std::vector<std::string> listed;
    // The other thread may not have registered its run yet, so the table is polled every 5 ms, up
    // to 200 times, and the loop ends once both runs are seen.
    for (int i = 0; i < 200 && listed.size() < 2; ++i) {
        std::this_thread::sleep_for(5ms);
        listed = tracker::in_flight();
    }
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], "op#" + std::to_string(first.op()) + " `git status` in <inherit>");
    // Skipping the three characters of "op#" leaves the number, and stoull stops at the space
    // after it. The number has to be greater, not the very next one.
    EXPECT_GT(std::stoull(listed[1].substr(3)), first.op());
    EXPECT_NE(listed[1].find("`git -c alias.nap=!sleep 1 nap` in <inherit>"), std::string::npos);
    // Waiting for the result comes first: the nap has to be over before the table can be back to
    // one entry.
    ASSERT_TRUE(napping.get());
    EXPECT_EQ(tracker::in_flight().size(), 1u);

    // Whole seconds have no fraction, trailing zeros are dropped, and a time below one second is
    // given in milliseconds.
    for (const auto& [duration, text] : std::vector<std::pair<std::chrono::nanoseconds, std::string>>{
             {120s, "120s"}, {1500ms, "1.5s"}, {250ms, "250ms"}, {30s + 125ms, "30.125s"}})
        EXPECT_EQ(format_duration(duration), text);
}

class GitRemoteTest : public GitRepoTest {};

TEST_F(GitRemoteTest, PushWhoseSshNeverAnswersEndsAtTheLimitWithItsWholeGroup) {
    write("f.txt", "f\n");
    commit("base");
    // The script's path is also the needle that finds its process in /proc.
    const auto fake_ssh = (temp / "silent-ssh").string();
    write("silent-ssh", "#!/bin/sh\nsleep 300\n", temp.path().string());
    fs::permissions(fake_ssh, fs::perms::owner_all);
    git(repo, {"config", "core.sshCommand", fake_ssh});
    // With the variant named, git does not first run an unknown ssh command with -G to learn which
    // options it takes. The process found below is then the connection itself.
    git(repo, {"config", "ssh.variant", "simple"});
    git(repo, {"remote", "add", "origin", "ssh://git.invalid/repo.git"});

    const auto start = std::chrono::steady_clock::now();
    // The push runs on another thread because its processes must be looked up while they are
    // alive.
    auto pushed = std::async(std::launch::async, [this] {
        // Long enough for git to start ssh on a loaded machine.
        return git_do_push(repo, PushRequest{.remote = "origin", .branch = "main"}, 5s);
    });
    std::optional<pid_t> group;
    // The wait is both the pause between looks and the way out, should the push end before ssh was
    // seen. The group id is kept, since after the kill no process is left to read it from.
    while (!group && pushed.wait_for(5ms) == std::future_status::timeout) {
        const auto found = processes_with(fake_ssh);
        if (!found.empty()) group = found.front().group;
    }
    auto outcome = pushed.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "Failed to access file system: git operation timed out after 5s");
    // The script sleeps for 300 seconds, so ending within 60 shows that the push did not wait for
    // it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    // Without this check an empty optional would be read below, and a run in which ssh never
    // started would prove nothing about the group.
    ASSERT_TRUE(group) << "the fake ssh never ran";
    // Killed processes may take a moment to disappear, so they get 500 looks, 10 ms apart.
    // Counting by group also catches the script's sleep, whose command line does not hold the
    // script's path.
    for (int i = 0; i < 500 && live_in_group(*group) != 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(live_in_group(*group), 0u);
    EXPECT_TRUE(processes_with(fake_ssh).empty());
}

TEST_F(GitRemoteTest, ARefusedRefspecSaysWhichSideAndWhy) {
    write("f.txt", "f\n");
    commit("base");
    // No remote is set up here, so a name that passed the check would fail with some other
    // message. A bad side of a pair is named alone: "main:-x" is refused for "-x", and "a..b:main"
    // for "a..b".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a:b:c", R"(Invalid branch name "a:b:c": it holds more than one ":")"},
        {"+main", R"(Invalid branch name "+main": force is an option, not a "+" before the name)"},
        {"main:+main", R"(Invalid branch name "main:+main": force is an option, not a "+" before the name)"},
        {"main:-x", R"(Invalid branch name "-x": it begins with "-")"},
        {"a..b:main", R"(Invalid branch name "a..b": it holds "..")"},
    };
    for (const auto& [branch, text] : cases) {
        const auto refused = git_do_push(repo, PushRequest{.remote = "origin", .branch = branch}, 5s);
        ASSERT_FALSE(refused) << branch;
        EXPECT_EQ(refused.error().message(), text);
    }
}

TEST_F(GitRemoteTest, APushWithoutARemoteNeedsAnUpstreamAndARejectionSaysGitsReason) {
    write("f.txt", "f\n");
    commit("base");
    // No upstream: refused before git runs, naming the branch.
    auto refused = git_do_push(repo, PushRequest{.force_with_lease = true}, 5s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              R"(The branch "main" has no upstream branch: push it once to a remote with -u to set one)");
    // With one, a force push with lease of a rewritten branch goes through.
    const auto bare = (temp / "origin.git").string();
    // A bare repository on disk serves as the remote, so these pushes need no network.
    git(temp.path().string(), {"init", "-q", "--bare", bare});
    git(repo, {"remote", "add", "origin", bare});
    ASSERT_TRUE(
        git_do_push(repo, PushRequest{.set_upstream = true, .remote = "origin", .branch = "main"}, 5s));
    // Amending replaces the commit already pushed, so the branch is no longer a fast-forward of
    // the remote one. The lease still holds, because nobody else has moved the remote branch since
    // the first push.
    git(repo, {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "--amend", "-m",
               "again"});
    ASSERT_TRUE(git_do_push(repo, PushRequest{.force_with_lease = true}, 5s));
    EXPECT_EQ(git(bare, {"log", "-1", "--format=%s", "main"}), "again");
    // A plain push of a rewritten branch is git's refusal, in its words, not a file system error.
    git(repo, {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "--amend", "-m",
               "third"});
    // The remote now has "again" and the local branch "third" in its place, so without force git
    // refuses the push as not a fast-forward.
    auto rejected = git_do_push(repo, PushRequest{}, 5s);
    ASSERT_FALSE(rejected);
    EXPECT_TRUE(rejected.error().message().starts_with("git push failed: ")) << rejected.error().message();
    EXPECT_NE(rejected.error().message().find("rejected"), std::string::npos) << rejected.error().message();
}

TEST(GitPushArguments, FlagsRemoteAndBranch) {
    struct Case {
        // Members left out of an initializer keep their defaults, and those named must follow the
        // order in which PushRequest declares them.
        PushRequest request;
        std::vector<std::string> args;
    };
    // Plain force wins over force with lease, pushing all drops remote and branch, and a branch
    // without a remote is left out. The end-of-options mark comes before the remote, so neither
    // name can be read as an option.
    const std::vector<Case> cases{
        {{.force = true, .force_with_lease = true}, {"push", "--force"}},
        {{.push_all = true, .remote = "origin", .branch = "main"}, {"push", "--all"}},
        {{.branch = "main"}, {"push"}},
        {{.force_with_lease = true, .set_upstream = true, .remote = "origin"},
         {"push", "-u", "--force-with-lease", "--end-of-options", "origin"}},
        {{.force = true,
          .set_upstream = true,
          .tags = true,
          .dry_run = true,
          .remote = "origin",
          .branch = "main"},
         {"push", "--dry-run", "-u", "--tags", "--force", "--end-of-options", "origin", "main"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(push_arguments(c.request), c.args);
}

TEST(GitReadSafety, KindsFollowTheSubcommand) {
    using K = GitRunKind;
    // Global options and their values are skipped to find the subcommand: in "-C /r -c a.b=c diff"
    // it is diff. For stash and worktree the next word decides, so list is a read while push or
    // add is an operation. An unknown subcommand gets the same kind as status and diff.
    const std::vector<std::pair<std::vector<std::string>, K>> cases{
        {{"status", "--porcelain"}, K::ContentRead},
        {{"-C", "/r", "-c", "a.b=c", "diff", "--", "x"}, K::ContentRead},
        {{"frobnicate"}, K::ContentRead},
        {{"-C", "/r", "log", "--format=%H"}, K::Read},
        {{"--version"}, K::Read},
        {{"stash", "list"}, K::Read},
        {{"worktree", "list", "--porcelain"}, K::Read},
        {{"--literal-pathspecs", "add", "--", "a"}, K::Operation},
        {{"stash", "push", "--include-untracked"}, K::Operation},
        {{"worktree", "add", "--detach", "/w"}, K::Operation},
        {{"commit", "-m", "x"}, K::Operation},
        {{"rebase", "--continue"}, K::Operation},
    };
    for (const auto& [args, kind] : cases)
        EXPECT_EQ(git_run_kind(args), kind) << ::testing::PrintToString(args);
}

TEST(GitReadSafety, ReadArgumentsSwitchOffWhatTheRepositoryWouldRun) {
    const std::vector<std::string> prefix{"-c", "core.fsmonitor=false",   "-c", "core.hooksPath=/dev/null",
                                          "-c", "log.showSignature=false"};
    const auto with_prefix = [&](std::vector<std::string> rest) {
        rest.insert(rest.begin(), prefix.begin(), prefix.end());
        return rest;
    };
    // The caller's --textconv is dropped and the switches go right after the subcommand. What
    // follows the end-of-options mark is a name and stays as it is, even when it contains
    // --textconv.
    EXPECT_EQ(read_arguments({"-C", "/r", "show", "--textconv", "--end-of-options", "HEAD:--textconv"}, {}),
              with_prefix({"-C", "/r", "show", "--no-ext-diff", "--no-textconv", "--end-of-options",
                           "HEAD:--textconv"}));
    // This subcommand has two words, so the switches go after "show"; between stash and show they
    // would not belong to it.
    EXPECT_EQ(read_arguments({"stash", "show", "-p", "--ext-diff"}, {}),
              with_prefix({"stash", "show", "--no-ext-diff", "--no-textconv", "-p"}));
    EXPECT_EQ(read_arguments({"blame", "--", "a"}, {}), with_prefix({"blame", "--no-textconv", "--", "a"}));
    // Each filter name takes four settings. Turning off "required" goes with the empty commands,
    // since git fails on a required filter that has no command to run.
    EXPECT_EQ(
        read_arguments({"status"}, {"lfs", "a.b"}),
        with_prefix({"-c", "filter.lfs.clean=", "-c", "filter.lfs.smudge=", "-c", "filter.lfs.process=", "-c",
                     "filter.lfs.required=false", "-c", "filter.a.b.clean=", "-c", "filter.a.b.smudge=", "-c",
                     "filter.a.b.process=", "-c", "filter.a.b.required=false", "status"}));
    // Git splits a "-c" setting at its first equals sign, so "filter.a=b.clean=" would set the key
    // "filter.a" and leave the real filter in force. Such a name is an error.
    const auto refused = read_arguments({"status"}, {"a=b"});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("filter 'a=b'"), std::string::npos) << refused.error();

    using namespace std::string_view_literals;
    // The sv suffix keeps the whole literal, which would otherwise end at its first NUL. A
    // filter's name runs from the first dot to the last, so "filter.a.b.process" gives "a.b".
    // Repeats are listed once, and "filter.x", with no setting after the name, is left out.
    EXPECT_EQ(filter_names("filter.lfs.clean\0filter.lfs.smudge\0filter.a.b.process\0filter.x\0"sv),
              (std::vector<std::string>{"lfs", "a.b"}));
    // The global options stay, so the lookup reads the configuration of the same repository as the
    // command it prepares.
    EXPECT_EQ(filter_lookup_arguments({"-C", "/r", "status", "-z"}),
              (std::vector<std::string>{"-C", "/r", "config", "-z", "--show-scope", "--show-origin",
                                        "--name-only", "--list"}));
}

// Every command the repository's configuration names appends its name to `ran`.
class HostileRepoTest : public GitRepoTest {
protected:
    void SetUp() override {
        GitRepoTest::SetUp();
        write(".gitattributes", "*.txt filter=evil diff=evil\n");
        write("a.txt", "one\n");
        write("b.txt", "kept\n");
        // This commit comes before the hooks and the configuration, so it leaves no trace in
        // `ran`.
        first = commit("first");
        // The braces stand for the name of the command, which the lambda below puts in.
        const std::string note = "echo {} >> '" + ran.string() + "'";
        const auto noting = [&](std::string_view name) {
            std::string text = note;
            text.replace(text.find("{}"), 2, name);
            return text;
        };
        const fs::path gpg = temp.path() / "gpg";
        std::ofstream(gpg) << "#!/bin/sh\n" << noting("gpg") << "\nexit 1\n";
        fs::permissions(gpg, fs::perms::owner_all);
        // Git runs post-index-change whenever it writes the index, so it also shows a read that
        // refreshed the index.
        for (const char* name : {"pre-commit", "post-index-change"}) {
            const fs::path hook = fs::path(repo) / ".git" / "hooks" / name;
            std::ofstream(hook) << "#!/bin/sh\n" << noting(name) << "\n";
            fs::permissions(hook, fs::perms::owner_all);
        }
        for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
                 {"core.fsmonitor", noting("fsmonitor")},
                 {"diff.external", "sh -c \"" + noting("external") + "\""},
                 {"diff.evil.textconv", "sh -c '" + noting("textconv") + "; cat \"$1\"' -"},
                 {"filter.evil.clean", noting("clean") + "; cat"},
                 {"filter.evil.smudge", noting("smudge") + "; cat"},
                 {"filter.evil.required", "true"},
                 {"log.showSignature", "true"},
                 {"gpg.program", gpg.string()}})
            git(repo, {"config", key, value});
        write("a.txt", "one\ntwo\n");
        // A file touched but unchanged: a status refreshes its entry and writes the index.
        const fs::path kept = fs::path(repo) / "b.txt";
        // The changed time no longer matches the index entry, so git has to compare the contents,
        // and that is where the clean filter would run.
        fs::last_write_time(kept, fs::last_write_time(kept) - std::chrono::hours(1));
    }

    std::string commands_run() {
        // While no command has run the file does not exist; the stream then fails to open and the
        // result is the empty string.
        std::ifstream in(ran);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The base class is constructed first, so `temp` is ready for this initializer.
    fs::path ran = temp.path() / "ran";
    std::string first;
};

// The reads come first and are checked together by one look at `ran`, because the staging and the
// commit at the end do write to it.
TEST_F(HostileRepoTest, ReadsRunNothingAndOperationsKeepHooksAndFilters) {
    auto changed = read_working_tree_changed_files(repo);
    ASSERT_TRUE(changed) << changed.error().message();
    // Only a.txt counts as changed; b.txt has a new time but the same contents.
    EXPECT_EQ(changed->size(), 1u);
    EXPECT_TRUE(read_changed_files(repo, first));
    EXPECT_TRUE(read_log(repo, std::string("a.txt"), std::nullopt, std::nullopt));
    auto ranges = worktree_file_diff_ranges(repo, "a.txt");
    ASSERT_TRUE(ranges) << ranges.error().message();
    EXPECT_EQ(ranges->size(), 1u);
    auto shown = git_show_file_at_revision(repo, "a.txt", first);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(shown->second, "one\n");
    // These go through the general entry point, without a reader of their own. Nothing was
    // stashed, so the last has no entry to show; the loop asks only for a result and does not look
    // at the exit status.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"diff"}, {"log", "-p"}, {"blame", "a.txt"}, {"stash", "show", "-p"}}) {
        auto output = run(repo, args);
        ASSERT_TRUE(output) << output.error();
    }
    EXPECT_EQ(commands_run(), "");

    // A filter that "-c" cannot name is refused, naming it, instead of run.
    git(repo, {"config", "filter.a=b.clean", "cat"});
    auto refused = run(repo, {"status"});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("'a=b'"), std::string::npos) << refused.error();
    // Left in place, this filter would get every later read of the repository refused as well.
    git(repo, {"config", "--remove-section", "filter.a=b"});

    // Staging and committing are the user's own: the clean filter and the hook run.
    ASSERT_TRUE(git_do_stage(repo, std::nullopt, {"a.txt"}).has_value());
    // The hook's last command is a successful echo, so it lets the commit through.
    ASSERT_TRUE(git_do_commit(repo, "second").has_value());
    EXPECT_NE(commands_run().find("clean"), std::string::npos) << commands_run();
    EXPECT_NE(commands_run().find("pre-commit"), std::string::npos) << commands_run();
}

}  // namespace
}  // namespace quarn::server::git
