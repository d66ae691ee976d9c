#include "screen/server/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

namespace quarn::screen::server::logging {
namespace {

TEST(StripAnsi, DropsColourSequencesWithinOneWrite) {
    const std::pair<std::string, std::string> cases[] = {
        {"\x1b[31mred\x1b[0m plain", "red plain"},
        {"a\x1b[1;32;40mb", "ab"},
        {"esc \x1b alone", "esc \x1b alone"},
        {"cut \x1b[12;3", "cut "},
        {"\x1b[", ""},
        {"no colour\n", "no colour\n"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(strip_ansi(in), out) << in;
}

TEST(LaunchTimestamp, IsUtcAndNeverBeforeTheEpoch) {
    using namespace std::chrono;
    EXPECT_EQ(launch_timestamp(system_clock::time_point(seconds(1700000000))), "20231114-221320");
    EXPECT_EQ(launch_timestamp(system_clock::time_point(seconds(-5))), "19700101-000000");
}

// A pipe nobody reads: the sink never blocks, drops and counts what does not fit, and says so once the
// reader catches up.
TEST(NonBlockingSink, AFullPipeCostsLinesNotTime) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    {
        NonBlockingSink sink(fds[1]);
        const std::string line(100, 'x');
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < 10000; ++i)
            sink.write(line + "\n");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        EXPECT_GT(sink.dropped(), 9000u);

        std::string drained(65536, '\0');
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        while (::read(fds[0], drained.data(), drained.size()) > 0) {
        }
        sink.write("after\n");
        std::string tail(4096, '\0');
        const auto n = ::read(fds[0], tail.data(), tail.size());
        ASSERT_GT(n, 0);
        tail.resize(static_cast<std::size_t>(n));
        EXPECT_NE(tail.find(" log line(s) dropped on standard output\nafter\n"), std::string::npos) << tail;
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace quarn::screen::server::logging
