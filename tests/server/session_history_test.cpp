// Raw output history and the screen-log writer.

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <fstream>
#include <numeric>
#include <sstream>

#include "common/async/async.hpp"
#include "common/async/runtime.hpp"
#include "common/test_process.hpp"
#include "server/session/raw_history.hpp"
#include "server/session/screen_log.hpp"
#include "session_test_support.hpp"

namespace quarn::server::session {
namespace {

using testing::wait_until;

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed = 0) {
    std::vector<std::uint8_t> out(n);
    std::iota(out.begin(), out.end(), seed);
    return out;
}

struct PushCase {
    std::vector<std::size_t> pushes;
    std::vector<std::size_t> chunk_sizes;
    std::uint64_t start;
    std::uint64_t end;
};

TEST(RawHistoryTest, PushesCutIntoPiecesAndTrimWholePieces) {
    const PushCase cases[] = {
        {{300000}, {131072, 131072, 37856}, 0, 300000},
        {std::vector<std::size_t>(9, 131072), std::vector<std::size_t>(8, 131072), 131072, 1179648},
        {{2000000}, {131072, 131072, 131072, 131072, 131072, 131072, 131072, 33920}, 1048576, 2000000},
        {{0}, {}, 0, 0},
    };
    for (const auto& c : cases) {
        RawHistoryBuffer history;
        for (auto n : c.pushes)
            history.push(bytes(n));
        std::vector<std::size_t> sizes;
        std::uint64_t expected_start = history.start_offset();
        for (const auto& chunk : history.chunks()) {
            sizes.push_back(chunk.data.size());
            EXPECT_EQ(chunk.start_offset, expected_start);  // contiguous
            expected_start += chunk.data.size();
        }
        EXPECT_EQ(sizes, c.chunk_sizes);
        EXPECT_EQ(history.start_offset(), c.start);
        EXPECT_EQ(history.end_offset(), c.end);
        EXPECT_LE(history.total_bytes(), history.max_bytes());
    }
}

TEST(RawHistoryTest, ClearKeepsTheOffsetsCountingAndSnapshotCopiesInOrder) {
    RawHistoryBuffer history;
    EXPECT_TRUE(history.snapshot().empty());
    history.push(bytes(5000));
    history.clear();
    EXPECT_EQ(history.start_offset(), 5000u);
    EXPECT_EQ(history.end_offset(), 5000u);
    EXPECT_TRUE(history.snapshot().empty());
    history.push(bytes(10, 7));
    ASSERT_EQ(history.chunks().size(), 1u);
    EXPECT_EQ(history.chunks().front().start_offset, 5000u);
    EXPECT_EQ(history.end_offset(), 5010u);

    RawHistoryBuffer small(200000);
    small.push(bytes(150000, 1));
    small.push(bytes(100, 2));
    auto expected = bytes(150000, 1);
    expected.erase(expected.begin(), expected.begin() + 131072);
    const auto tail = bytes(100, 2);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(small.snapshot().size(), 150100u);  // nothing trimmed yet
    small.push(bytes(60000, 3));
    EXPECT_EQ(small.start_offset(), 131072u);  // the oldest piece went whole
    auto snapshot = small.snapshot();
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), snapshot.begin()));
}

// ---- screen log -----------------------------------------------------------------------------------

class ScreenLogTest : public ::testing::Test {
protected:
    std::string read(const SessionId& id, const char* name = "screen.log") {
        std::ifstream in(temp / "sessions" / id.to_string() / name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void run(Async<void> task) { runtime.block_on(std::move(task)); }

    quarn::test::TempDir temp;
    common::async::Runtime runtime{common::async::Runtime::Options{.worker_threads = 1}};
};

TEST_F(ScreenLogTest, LinesAreAppendedWithLineFeedsToPrivateFiles) {
    ScreenLogWriter writer({temp / "sessions", 1 << 20, std::chrono::milliseconds(10)});
    const auto id = SessionId::new_random();
    writer.append(id, "first\n\nthird\n");
    writer.append(id, "fourth\n");
    ASSERT_TRUE(wait_until([&] { return read(id) == "first\n\nthird\nfourth\n"; })) << read(id);

    struct stat st {};
    const auto file = temp / "sessions" / id.to_string() / "screen.log";
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ScreenLogTest, NothingReachesAClosedLogAndAnUnusedLogIsNeverCreated) {
    ScreenLogWriter writer({temp / "sessions", 1 << 20, std::chrono::milliseconds(10)});
    const auto used = SessionId::new_random();
    const auto unused = SessionId::new_random();
    writer.append(used, "before\n");
    run(writer.close(used));
    writer.append(used, "after\n");
    run(writer.close(unused));
    // A later session's line proves the writer went past the close and the late append.
    const auto later = SessionId::new_random();
    writer.append(later, "x\n");
    ASSERT_TRUE(wait_until([&] { return read(later) == "x\n"; }));
    EXPECT_EQ(read(used), "before\n");
    EXPECT_FALSE(std::filesystem::exists(temp / "sessions" / unused.to_string()));
    EXPECT_EQ(writer.dropped_batches(), 0u);
}

TEST_F(ScreenLogTest, AFullLogIsRotated) {
    ScreenLogWriter writer({temp / "sessions", 100, std::chrono::milliseconds(10)});
    const auto id = SessionId::new_random();
    const std::string line(30, 'a');
    writer.append(id, line + "\n" + line + "\n" + line + "\n");  // 93 bytes
    writer.append(id, "b\n");                                    // fits: 95
    writer.append(id, line + "\n");                              // would pass 100: rotated first
    ASSERT_TRUE(wait_until([&] { return read(id) == line + "\n"; })) << read(id);
    EXPECT_EQ(read(id, "screen.log.1"), line + "\n" + line + "\n" + line + "\nb\n");
}

TEST_F(ScreenLogTest, AnUnopenableLogLosesItsLinesOnly) {
    ScreenLogWriter writer({temp / "sessions", 1 << 20, std::chrono::milliseconds(10)});
    const auto blocked = SessionId::new_random();
    std::filesystem::create_directories(temp / "sessions");
    std::ofstream(temp / "sessions" / blocked.to_string()) << "a file where the folder should be";
    writer.append(blocked, "lost\n");
    const auto fine = SessionId::new_random();
    writer.append(fine, "kept\n");
    EXPECT_TRUE(wait_until([&] { return read(fine) == "kept\n"; }));
}

TEST_F(ScreenLogTest, DroppedBatchesAreLoggedAtPowersOfTwo) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("drop-test", sink));
    ScreenLogWriter writer({temp / "sessions", 1 << 20, std::chrono::milliseconds(10)});
    const auto id = SessionId::new_random();
    for (int i = 0; i < 5; ++i)
        writer.record_dropped_batch(id, i % 2 ? "session close in progress" : "queue full");
    spdlog::set_default_logger(previous);
    const auto lines = sink->last_formatted();
    std::vector<std::string> drops;
    for (const auto& line : lines)
        if (line.find("Dropped") != std::string::npos) drops.push_back(line);
    ASSERT_EQ(drops.size(), 3u);
    EXPECT_NE(drops[0].find("Dropped 1 screen log batches (latest session " + id.to_string() +
                            ", reason: queue full)"),
              std::string::npos);
    EXPECT_NE(drops[1].find("Dropped 2 screen log batches"), std::string::npos);
    EXPECT_NE(drops[2].find("Dropped 4 screen log batches"), std::string::npos);
    EXPECT_EQ(writer.dropped_batches(), 5u);
}

}  // namespace
}  // namespace quarn::server::session
