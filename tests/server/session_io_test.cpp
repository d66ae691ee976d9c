#include "server/session/session_io.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/async/async.hpp"
#include "common/async/runtime.hpp"
#include "pty_test_support.hpp"

using quarn::Async;

namespace session = quarn::server::session;
namespace async = quarn::common::async;
using session::testing::CallCounter;
using session::testing::Transcript;
using namespace std::chrono_literals;

namespace {

// A session transport on a real shell, with its output collected and its exit reports counted.
class SessionIoTest : public ::testing::Test {
protected:
    void start(const std::string& program, std::vector<std::string> args,
               std::map<std::string, std::string> env = {}, std::size_t output_capacity = 256,
               session::PtyReaderOptions options = {}) {
        auto pty = session::PortablePty::new_command(24, 80, program, args, env, std::nullopt);
        ASSERT_TRUE(pty) << pty.error().message();
        io.emplace(session::SessionIo::new_pty(std::move(*pty), "3f0c2a7e-test"));
        auto [tx, rx] = async::make_channel<session::Bytes>(output_capacity);
        transcript.emplace(std::move(rx));
        io->spawn_reader(std::move(tx), "3f0c2a7e-test", exits.callback(), options);
    }
    void start_bash() {
        start("bash", {"--norc", "--noprofile"}, {{"PS1", "$ "}, {"TERM", "xterm-256color"}});
        ASSERT_TRUE(transcript->wait_for("$ ")) << transcript->text();
    }
    bool type(std::string_view text) { return runtime.block_on(io->writer().write(text)).has_value(); }

    async::Runtime runtime{async::Runtime::Options{.worker_threads = 2}};
    std::optional<session::SessionIo> io;
    std::optional<Transcript> transcript;
    CallCounter exits;
};

TEST_F(SessionIoTest, ShellRunsWhatIsTyped) {
    start_bash();
    ASSERT_TRUE(type("echo hi\r"));
    // Once as the echo of the typed line, once as the command's output.
    EXPECT_TRUE(transcript->wait_for_count("hi\r\n", 2)) << transcript->text();
}

TEST_F(SessionIoTest, ResizeReachesTheShell) {
    start_bash();
    ASSERT_TRUE(type("stty size\r"));
    ASSERT_TRUE(transcript->wait_for("24 80\r\n")) << transcript->text();
    ASSERT_TRUE(io->resize(40, 120));
    ASSERT_TRUE(type("stty size\r"));
    EXPECT_TRUE(transcript->wait_for("40 120\r\n")) << transcript->text();
}

TEST_F(SessionIoTest, InterruptReachesTheForegroundJob) {
    // The PTY is the child's controlling terminal, so ^C becomes SIGINT for its process group.
    start("sh", {"-c", "trap 'echo got-int; exit 0' INT; echo ready; while :; do sleep 0.05; done"});
    ASSERT_TRUE(transcript->wait_for("ready"));
    ASSERT_TRUE(type("\x03"));
    EXPECT_TRUE(transcript->wait_for("got-int")) << transcript->text();
}

TEST_F(SessionIoTest, InputArrivesWholeAndInOrder) {
    start("sh", {"-c", "stty raw -echo; echo ready; exec cat"});
    ASSERT_TRUE(transcript->wait_for("ready\n"));
    const auto from = transcript->text().size();
    std::string expected;
    runtime.block_on([&]() -> Async<void> {
        auto writer = io->writer();
        for (int i = 0; i < 2000; ++i) {
            auto line = "line-" + std::to_string(i) + "\n";
            expected += line;
            auto written = co_await writer.write(line);
            EXPECT_TRUE(written);
        }
    }());
    ASSERT_TRUE(transcript->wait_for("line-1999\n", 10s, from));
    EXPECT_EQ(transcript->text().substr(from), expected);
}

TEST_F(SessionIoTest, ChildExitIsReportedByWatcherAndReader) {
    start("sh", {"-c", "echo bye; exit 7"});
    EXPECT_TRUE(transcript->wait_for("bye"));
    EXPECT_TRUE(exits.wait_for(2));
    EXPECT_TRUE(transcript->wait_closed());
    EXPECT_EQ(io->pty()->exit_status()->code, 7);
    EXPECT_FALSE(io->pty()->running());
}

TEST_F(SessionIoTest, TerminateEndsTheShellAndBothReportsArrive) {
    start_bash();
    auto result = io->terminate();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(exits.wait_for(2));
    EXPECT_TRUE(transcript->wait_closed());
}

TEST_F(SessionIoTest, AStalledOutputQueueClosesTheTransport) {
    // Nobody drains a one-slot queue; the reader gives up after the time-out and reports the end.
    auto [tx, rx] = async::make_channel<session::Bytes>(1);
    auto pty = session::PortablePty::new_command(24, 80, "sh", {"-c", "while :; do echo flood; done"}, {},
                                                 std::nullopt);
    ASSERT_TRUE(pty);
    io.emplace(session::SessionIo::new_pty(std::move(*pty), "stalled"));
    io->spawn_reader(std::move(tx), "stalled", exits.callback(), {.queue_full_timeout = 50ms});
    // Only the reader reports: the child is still running.
    ASSERT_TRUE(exits.wait_for(1));
    EXPECT_TRUE(io->pty()->running());
    EXPECT_TRUE(io->terminate());
    EXPECT_TRUE(exits.wait_for(2));
}

}  // namespace
