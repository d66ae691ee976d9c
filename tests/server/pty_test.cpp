#include "server/session/pty.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/async/runtime.hpp"
#include "pty_test_support.hpp"
#include "server/session/session_io.hpp"

namespace session = quarn::server::session;
namespace async = quarn::common::async;
using session::testing::CallCounter;
using session::testing::Transcript;
using namespace std::chrono_literals;

namespace {

// Starts `script` under sh on a PTY and collects its output.
struct ShellRun {
    explicit ShellRun(const std::string& script, std::map<std::string, std::string> env = {},
                      std::optional<std::string> cwd = std::nullopt) {
        auto spawned = session::PortablePty::new_command(24, 80, "sh", {"-c", script}, env, cwd);
        if (!spawned) throw std::runtime_error(spawned.error().message());
        pty.emplace(std::move(*spawned));
        auto [tx, rx] = async::make_channel<session::Bytes>(256);
        transcript.emplace(std::move(rx));
        // Only the reader thread here; tests start the exit watcher themselves where they need it.
        std::thread([reader = pty->reader(), tx = std::move(tx)]() mutable {
            session::detail::run_pty_reader(*reader, tx, "test", {});
        }).detach();
    }
    std::optional<session::PortablePty> pty;
    std::optional<Transcript> transcript;
};

// True once the process is gone or a zombie nobody reaps (a container's init may not).
bool process_gone(int pid, std::chrono::milliseconds timeout = quarn::test::kDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!stat || !std::getline(stat, line)) return true;
        const auto state = line.substr(line.rfind(')') + 2, 1);
        if (state == "Z" || state == "X") return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

TEST(PortablePtyTest, ChildSeesArgvEnvironmentAndShell) {
    ::setenv("QUARN_TEST_INHERITED", "old", 1);
    ::setenv("QUARN_TEST_KEPT", "kept", 1);
    const char* saved_shell = std::getenv("SHELL");
    std::string shell_before = saved_shell ? saved_shell : "";
    ::unsetenv("SHELL");
    ShellRun run(
        R"(printf '[%s|%s|%s|%s|%s]\n' "$0" "$QUARN_TEST_INHERITED" "$QUARN_TEST_KEPT" "$FOO" "$SHELL")",
        {{"QUARN_TEST_INHERITED", "new"}, {"FOO", "bar baz"}});
    if (saved_shell) ::setenv("SHELL", shell_before.c_str(), 1);
    EXPECT_TRUE(run.transcript->wait_for("[sh|new|kept|bar baz|" + session::login_shell() + "]"))
        << run.transcript->text();
}

TEST(PortablePtyTest, WorkingFolderIsTheRequestedOneOrTheServers) {
    const auto here = std::filesystem::current_path().string();
    struct Case {
        std::optional<std::string> cwd;
        std::string expected;
    };
    for (const auto& c : {Case{"/usr", "/usr"}, Case{"", here}, Case{std::nullopt, here}}) {
        ShellRun run("echo \"<$(pwd)>\"", {}, c.cwd);
        EXPECT_TRUE(run.transcript->wait_for("<" + c.expected + ">")) << run.transcript->text();
    }
}

TEST(PortablePtyTest, SpawnFailuresAreReported) {
    auto missing = session::PortablePty::new_command(24, 80, "quarn-no-such-program", {}, {}, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, session::PtyError::Kind::SpawnFailed);
    EXPECT_TRUE(missing.error().message().starts_with("Failed to spawn process: "))
        << missing.error().message();

    auto bad_folder = session::PortablePty::new_command(24, 80, "sh", {}, {}, "/quarn/no/such/folder");
    ASSERT_FALSE(bad_folder);
    EXPECT_EQ(bad_folder.error().message(), "Failed to spawn process: No such file or directory");
}

TEST(PortablePtyTest, ExitWatcherReportsTheStatusAfterMarkingTheEnd) {
    struct Case {
        std::string script;
        std::optional<int> code;
        std::optional<int> signal;
    };
    for (const auto& c : {Case{"exit 3", 3, std::nullopt}, Case{"kill -TERM $$", std::nullopt, SIGTERM}}) {
        ShellRun run(c.script);
        auto& pty = *run.pty;
        std::atomic<bool> running_in_callback{true};
        std::atomic<bool> completed_in_callback{false};
        CallCounter exits;
        auto counted = exits.callback();
        pty.spawn_exit_watcher([&, counted] {
            running_in_callback = pty.running();
            completed_in_callback = pty.exit_completed();
            counted();
        });
        ASSERT_TRUE(exits.wait_for(1));
        EXPECT_FALSE(running_in_callback);
        EXPECT_TRUE(completed_in_callback);
        ASSERT_TRUE(pty.exit_status());
        EXPECT_EQ(pty.exit_status()->code, c.code) << c.script;
        EXPECT_EQ(pty.exit_status()->signal, c.signal) << c.script;
        // A terminate after the end returns at once.
        EXPECT_TRUE(pty.terminate_and_wait());
    }
}

TEST(PortablePtyTest, TerminateEndsTheChildAndItsProcessGroup) {
    ShellRun run("sleep 1000 & echo \"bg=$!\"; wait");
    ASSERT_TRUE(run.transcript->wait_for("bg="));
    ASSERT_TRUE(run.transcript->wait_for("\r\n"));
    const auto text = run.transcript->text();
    const int background = std::stoi(text.substr(text.find("bg=") + 3));
    const int leader = static_cast<int>(*run.pty->pid());

    auto result = run.pty->terminate_and_wait();  // no watcher: terminate holds the child itself
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_FALSE(run.pty->running());
    EXPECT_TRUE(run.pty->exit_completed());
    ASSERT_TRUE(run.pty->exit_status());
    EXPECT_TRUE(run.pty->exit_status()->signal);
    EXPECT_TRUE(process_gone(leader));
    EXPECT_TRUE(process_gone(background));
    EXPECT_TRUE(run.transcript->wait_closed());
}

TEST(PortablePtyTest, TerminateWhileTheWatcherWaitsEvenIfTheChildIgnoresHangup) {
    ShellRun run("trap '' HUP; echo armed; while :; do sleep 0.05; done");
    ASSERT_TRUE(run.transcript->wait_for("armed"));
    CallCounter exits;
    run.pty->spawn_exit_watcher(exits.callback());
    // The server's 2 s for the watcher's report can pass on a starved machine; success means the report came.
    auto result = run.pty->terminate_and_wait(quarn::test::kDeadline);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_FALSE(run.pty->running());
    EXPECT_TRUE(exits.wait_for(1));
    EXPECT_TRUE(process_gone(static_cast<int>(*run.pty->pid())));
}

TEST(PortablePtyTest, DroppingThePtyEndsTheChildWithOrWithoutAWatcher) {
    for (bool with_watcher : {false, true}) {
        ShellRun run("trap '' HUP; echo armed; while :; do sleep 0.05; done");
        ASSERT_TRUE(run.transcript->wait_for("armed"));
        CallCounter exits;
        if (with_watcher) run.pty->spawn_exit_watcher(exits.callback());
        const int pid = static_cast<int>(*run.pty->pid());
        run.pty.reset();
        EXPECT_TRUE(process_gone(pid)) << "with watcher: " << with_watcher;
        if (with_watcher) {
            EXPECT_TRUE(exits.wait_for(1));
        }
        EXPECT_TRUE(run.transcript->wait_closed());
    }
}

// The writer loop, fed from a channel and writing into a recorder.
struct WriterRun {
    std::vector<std::size_t> writes;
    std::string written;
};

WriterRun run_writer(const std::vector<std::size_t>& message_sizes, int fail_at_write = -1) {
    auto [tx, rx] = async::make_channel<session::Bytes>(session::kPtyInputCapacity);
    char next = 'a';
    for (auto size : message_sizes) {
        EXPECT_TRUE(tx.try_send(session::Bytes(size, static_cast<std::uint8_t>(next))));
        next = next == 'z' ? 'a' : static_cast<char>(next + 1);
    }
    { auto done = std::move(tx); }
    WriterRun run;
    session::detail::run_pty_writer(
        rx,
        [&](std::span<const std::uint8_t> bytes) -> std::error_code {
            if (static_cast<int>(run.writes.size()) == fail_at_write)
                return std::make_error_code(std::errc::io_error);
            run.writes.push_back(bytes.size());
            run.written.append(bytes.begin(), bytes.end());
            return {};
        },
        "test", session::thread_logger());
    return run;
}

TEST(PtyWriterTest, CoalescesQueuedInputIntoWritesOfAtMost64KiB) {
    struct Case {
        std::vector<std::size_t> messages;
        std::vector<std::size_t> writes;
    };
    const std::vector<Case> cases = {
        {{40000, 30000, 10}, {40000, 30010}},
        {{100000}, {100000}},      // one message is never split
        {{1, 2, 3}, {6}},          // keys typed quickly cost one write
        {{65536, 1}, {65536, 1}},  // a full batch goes out alone
        {{10, 100000, 10}, {10, 100000, 10}},
    };
    for (const auto& c : cases) {
        auto run = run_writer(c.messages);
        EXPECT_EQ(run.writes, c.writes);
        std::string expected;
        char next = 'a';
        for (auto size : c.messages) {
            expected.append(size, next);
            next = next == 'z' ? 'a' : static_cast<char>(next + 1);
        }
        EXPECT_TRUE(run.written == expected) << "bytes out of order";
    }
}

TEST(PtyWriterTest, AFailedWriteEndsTheWriterAndLaterInputIsRefused) {
    auto [tx, rx] = async::make_channel<session::Bytes>(session::kPtyInputCapacity);
    session::SessionIoWriter writer(tx);
    async::Runtime runtime{async::Runtime::Options{.worker_threads = 1}};
    ASSERT_TRUE(runtime.block_on(writer.write("first")));
    std::thread writer_thread([rx = std::move(rx)]() mutable {
        session::detail::run_pty_writer(
            rx, [](std::span<const std::uint8_t>) { return std::make_error_code(std::errc::io_error); },
            std::nullopt, session::thread_logger());
    });
    writer_thread.join();
    auto refused = runtime.block_on(writer.write("second"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Failed to manage PTY: PTY writer closed");
}

}  // namespace

namespace {

// A writer whose "PTY" is the non-blocking end of a pipe (64 KiB), read back through `from`.
struct PipeWriter {
    PipeWriter() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        from = fds[0];
        pty->fd = fds[1];
    }
    ~PipeWriter() { ::close(from); }
    std::string read_exactly(std::size_t count) const {
        std::string out(count, '\0');
        for (std::size_t done = 0; done < count;) {
            const auto n = ::read(from, out.data() + done, count - done);
            if (n <= 0) throw std::runtime_error("pipe ended");
            done += static_cast<std::size_t>(n);
        }
        return out;
    }
    std::shared_ptr<session::PtyWriter> pty = std::make_shared<session::PtyWriter>();
    int from = -1;
};

}  // namespace

TEST(PtyWriterTest, InputForAChildThatDoesNotReadIsBoundedAndRefusedWhole) {
    PipeWriter pipe;
    auto [tx, rx] = async::make_channel<session::Bytes>(session::kPtyInputCapacity);
    session::SessionIoWriter writer(tx, pipe.pty);
    async::Runtime runtime{async::Runtime::Options{.worker_threads = 1}};

    // Nobody drains the pipe: past the pipe's own buffer, input queues up to the limit, then is refused.
    const std::string chunk(50'000, 'i');
    std::size_t accepted = 0;
    for (;;) {
        auto written = runtime.block_on(writer.write(chunk));
        if (!written) {
            EXPECT_EQ(written.error(), session::SessionError::input_full());
            EXPECT_EQ(written.error().message(), "input buffer full: the program is not reading");
            break;
        }
        accepted += chunk.size();
        ASSERT_LT(accepted, 4 * session::kPendingInputLimit) << "input was never refused";
    }
    EXPECT_LE(pipe.pty->queued_bytes.load(), session::kPendingInputLimit);
    EXPECT_GT(pipe.pty->queued_bytes.load() + chunk.size(), session::kPendingInputLimit);

    // Once the child reads, everything accepted arrives and nothing of the refused write.
    std::thread writer_thread([rx = std::move(rx), pty = pipe.pty]() mutable {
        session::detail::run_pty_writer(
            rx, [&](std::span<const std::uint8_t> bytes) { return session::write_pty_data(*pty, bytes); },
            std::nullopt, session::thread_logger(),
            [&](std::size_t messages, std::size_t bytes) {
                pty->queued.fetch_sub(messages);
                pty->queued_bytes.fetch_sub(bytes);
            });
    });
    EXPECT_EQ(pipe.read_exactly(accepted), std::string(accepted, 'i'));
    while (pipe.pty->queued.load() != 0)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(pipe.pty->queued_bytes.load(), 0u);
    ASSERT_TRUE(runtime.block_on(writer.write("z")));
    EXPECT_EQ(pipe.read_exactly(1), "z");
    { auto closed = std::move(tx); }
    writer = session::SessionIoWriter(async::make_channel<session::Bytes>(1).first);
    writer_thread.join();
}

TEST(PtyWriterTest, IdleInputGoesStraightToThePtyAndNeverPassesQueuedInput) {
    PipeWriter pipe;
    auto [tx, rx] = async::make_channel<session::Bytes>(session::kPtyInputCapacity);
    session::SessionIoWriter writer(tx, pipe.pty);
    async::Runtime runtime{async::Runtime::Options{.worker_threads = 1}};

    // No writer thread yet: a key the PTY takes at once must not need one.
    ASSERT_TRUE(runtime.block_on(writer.write("k")));
    EXPECT_EQ(pipe.read_exactly(1), "k");

    // More than the pipe holds: the rest is queued, and keys typed after it wait behind it.
    const std::string paste(200000, 'p');
    ASSERT_TRUE(runtime.block_on(writer.write(paste)));
    ASSERT_TRUE(runtime.block_on(writer.write("a")));
    ASSERT_TRUE(runtime.block_on(writer.write("b")));
    std::thread writer_thread([rx = std::move(rx), pty = pipe.pty]() mutable {
        session::detail::run_pty_writer(
            rx, [&](std::span<const std::uint8_t> bytes) { return session::write_pty_data(*pty, bytes); },
            std::nullopt, session::thread_logger(),
            [&](std::size_t messages, std::size_t bytes) {
                pty->queued.fetch_sub(messages);
                pty->queued_bytes.fetch_sub(bytes);
            });
    });
    EXPECT_TRUE(pipe.read_exactly(paste.size() + 2) == paste + "ab") << "input out of order";

    // Once the queue is written, keys go straight through again.
    while (pipe.pty->queued.load() != 0)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(runtime.block_on(writer.write("c")));
    EXPECT_EQ(pipe.read_exactly(1), "c");
    { auto closed = std::move(tx); }
    writer = session::SessionIoWriter(async::make_channel<session::Bytes>(1).first);
    writer_thread.join();
}
