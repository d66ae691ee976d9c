/*
 * Spawns real shells through spawn_process and checks, from inside the child, what it was given:
 * streams, folder, environment, descriptors, signal state and session. run_script does the round
 * trip for most tests: it puts the child's standard output on a pipe, reads it to the end and then
 * reaps the child, so a test compares the text its script printed. The scripts ask /proc about
 * their own process, which ties these tests to Linux. Where the parent's own state matters, a test
 * changes it first, spawns, and puts it back afterwards.
 */
#include "common/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quarn::common::ChildSignals;
using quarn::common::ChildStream;
using quarn::common::spawn_process;
using quarn::common::SpawnOptions;

struct Finished {
    // The raw waitpid status, not an exit code: 0 is a normal exit with code 0, while exit code 3
    // reads as 768. It stays -1 when nothing was spawned.
    int status = -1;
    std::string out;
};

// Runs `sh -c script` with its standard output on a pipe of ours, whatever else `options` say, and
// reads that output to its end.
Finished run_script(const std::string& script, SpawnOptions options) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    // `options` is a copy, so replacing its standard output leaves the caller's options as they
    // were for the next run.
    options.streams[1] = ChildStream::descriptor(out[1]);
    // Our copy of the write end is closed right after the spawn, whether it worked or not. While
    // we held it, read() would never report the end of the output and the loop below would not
    // finish.
    auto pid = spawn_process("/bin/sh", {"sh", "-c", script}, options);
    ::close(out[1]);
    Finished finished;
    if (!pid) {
        ::close(out[0]);
        ADD_FAILURE() << pid.error().message();
        return finished;
    }
    char buffer[4096];
    // The output is drained before the wait: a child that fills the pipe blocks in its write and
    // would never exit if we waited for it first.
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        finished.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    while (::waitpid(*pid, &finished.status, 0) < 0 && errno == EINTR) {
    }
    return finished;
}

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison in the test.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A folder of the test's own, removed with it.
struct TempFolder {
    fs::path path;
    TempFolder() {
        // mkdtemp writes the chosen name over the six X's, so it needs a buffer that can be
        // changed.
        std::string pattern = (fs::temp_directory_path() / "quarn-spawn-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

TEST(SpawnProcess, StreamsFolderAndEnvironmentAreTheChildsAsAsked) {
    TempFolder folder;
    const fs::path err = folder.path / "err.txt";
    SpawnOptions options;
    options.streams[0] = ChildStream::null();
    options.streams[2] = ChildStream::opened(err.string(), O_WRONLY | O_CREAT | O_TRUNC);
    options.cwd = folder.path.string();
    // The list replaces the environment instead of adding to it, which is why the script must find
    // HOME unset.
    options.environment = std::vector<std::string>{"ONLY=this one"};
    // `$$` is the shell's own pid, so readlink looks at the shell's standard input and not at its
    // own. `cat` ends at once because that input is /dev/null; "end" proves that it did.
    const auto done = run_script(
        "readlink /proc/$$/fd/0; pwd; echo \"$ONLY|${HOME-unset}\"; echo to-err >&2; cat; echo end", options);
    EXPECT_EQ(done.status, 0);
    // The folder is compared in canonical form because the temporary directory may be reached
    // through a symbolic link, which the child's `pwd` resolves.
    EXPECT_EQ(done.out, "/dev/null\n" + fs::canonical(folder.path).string() + "\nthis one|unset\nend\n");
    EXPECT_EQ(read_file(err), "to-err\n");

    // Without an environment or a folder of its own, the child has ours.
    ::setenv("QUARN_SPAWN_TEST", "ours", 1);
    const auto inherited = run_script("echo \"$QUARN_SPAWN_TEST\"; pwd", {});
    ::unsetenv("QUARN_SPAWN_TEST");
    EXPECT_EQ(inherited.out, "ours\n" + fs::current_path().string() + "\n");
}

// Our descriptors that are not close-on-exec (a listener, a log file) stay ours alone when asked.
TEST(SpawnProcess, OtherDescriptorsAreClosedWhenAsked) {
    // Opened without O_CLOEXEC on purpose: otherwise exec would close it in the child and both
    // runs would print "closed".
    const int leaked = ::open("/dev/null", O_RDONLY);
    // Numbers 0 to 2 are the standard streams, which the child has in either case, so such a
    // descriptor could not show the difference.
    ASSERT_GE(leaked, 3);
    const std::string script =
        "if [ -e /proc/$$/fd/" + std::to_string(leaked) + " ]; then echo open; else echo closed; fi";
    SpawnOptions options;
    EXPECT_EQ(run_script(script, options).out, "open\n");
    options.close_other_descriptors = true;
    EXPECT_EQ(run_script(script, options).out, "closed\n");
    ::close(leaked);
}

// The standard signals of a signal set of a /proc status file ("SigIgn", "SigBlk"): bit n-1 for
// signal n. The C library sets its own (32 and up) as it needs.
std::uint64_t status_mask(const std::string& status, const std::string& key) {
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        // The colon makes the key match the whole field name. stoull skips the tab after it and
        // reads the rest as hexadecimal; the mask 0x7fffffff then keeps signals 1 to 31. Signal 13
        // is bit 12, or 0x1000.
        if (line.starts_with(key + ":"))
            return std::stoull(line.substr(key.size() + 1), nullptr, 16) & ((std::uint64_t{1} << 31) - 1);
    }
    ADD_FAILURE() << "no " << key << " in " << status;
    return 0;
}

TEST(SpawnProcess, SignalsAndSessionStartAsAsked) {
    // Ours: SIGPIPE and SIGUSR2 ignored, SIGUSR1 blocked in this thread.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_pipe {};
    struct sigaction old_usr2 {};
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    ::sigaction(SIGUSR2, &ignore, &old_usr2);
    sigset_t blocked, old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
    // The signal mask belongs to the thread, so this reads thread-self: /proc/self would show the
    // main thread's mask.
    const std::string ours = read_file("/proc/thread-self/status");
    // Builtins only: a shell that forks changes its own mask meanwhile.
    const std::string script =
        "while read -r key value; do case $key in SigIgn:|SigBlk:) echo \"$key $value\";; esac; "
        "done < /proc/$$/status; read -r stat < /proc/$$/stat; set -- $stat; "
        "[ \"$1\" = \"$6\" ] && echo leader=yes";
    const auto with = [&](ChildSignals signals, bool new_session) {
        SpawnOptions options;
        options.signals = signals;
        options.new_session = new_session;
        return run_script(script, options).out;
    };
    // All three children are spawned while our changed signal state is in force; it is restored
    // only after the last one has finished.
    const std::string inherited = with(ChildSignals::Inherited, false);
    const std::string pipe_default = with(ChildSignals::PipeDefault, false);
    const std::string all_default = with(ChildSignals::AllDefault, true);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::sigaction(SIGUSR2, &old_usr2, nullptr);

    const auto bit = [](int signal) { return std::uint64_t{1} << (signal - 1); };
    const std::uint64_t our_ignored = status_mask(ours, "SigIgn");
    const std::uint64_t our_blocked = status_mask(ours, "SigBlk");
    // Makes sure the setup took effect. Without these two checks, the comparisons below could pass
    // with nothing ignored or blocked to inherit.
    ASSERT_EQ(our_ignored & (bit(SIGPIPE) | bit(SIGUSR2)), bit(SIGPIPE) | bit(SIGUSR2));
    ASSERT_NE(our_blocked & bit(SIGUSR1), 0u);
    EXPECT_EQ(status_mask(inherited, "SigIgn"), our_ignored);
    EXPECT_EQ(status_mask(inherited, "SigBlk"), our_blocked);
    // PipeDefault resets SIGPIPE alone, so SIGUSR2 stays ignored. The blocked set is emptied all
    // the same.
    EXPECT_EQ(status_mask(pipe_default, "SigIgn"), our_ignored & ~bit(SIGPIPE));
    EXPECT_EQ(status_mask(pipe_default, "SigBlk"), 0u);
    EXPECT_EQ(status_mask(all_default, "SigIgn"), 0u);
    EXPECT_EQ(status_mask(all_default, "SigBlk"), 0u);
    // A session of its own makes the child its leader.
    EXPECT_EQ(inherited.find("leader=yes"), std::string::npos);
    // Fields 1 and 6 of /proc/PID/stat are the process id and the session id, which are equal just
    // for a session leader. Splitting the line at spaces works here because the command name in
    // field 2 has none.
    EXPECT_NE(all_default.find("leader=yes"), std::string::npos);
}

TEST(SpawnProcess, ProgramsAreLookedUpInPathOnlyWhenAsked) {
    TempFolder folder;
    SpawnOptions options;
    // An empty working folder, so that a bare "true" cannot be found as a relative path in it.
    options.cwd = folder.path.string();
    options.streams = {ChildStream::null(), ChildStream::null(), ChildStream::null()};
    auto missing = spawn_process("true", {"true"}, options);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::error_code(ENOENT, std::system_category()));
    EXPECT_EQ(missing.error().message(), "No such file or directory");

    options.search_path = true;
    auto found = spawn_process("true", {"true"}, options);
    ASSERT_TRUE(found) << found.error().message();
    int status = -1;
    while (::waitpid(*found, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A program that cannot be found is reported as a failed spawn, not as a child that exits with
    // 127, so there is no process to wait for.
    EXPECT_FALSE(spawn_process("no-such-program-of-quarn", {"no-such-program-of-quarn"}, options));
}

}  // namespace
