// BlockWriter: pieces of any size reach the file whole and in order, and a failing file is reported.

#include "transport/block_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support.hpp"

namespace quarn::transport {
namespace {

TEST(BlockWriterTest, PiecesOfAnySizeReachTheFileInOrder) {
    constexpr std::size_t kBlock = BlockWriter::kBlockBytes;
    const std::vector<std::vector<std::size_t>> cases = {
        {},
        {1},
        {61396, 61396, 61396},
        {kBlock - 1, 1, 1},    // fills the block exactly, then starts the next
        {10, kBlock + 5, 10},  // a piece larger than a block goes past the buffer
        {kBlock / 2, kBlock / 2 + 1, 3 * kBlock, 7},
    };
    test::TempDir dir;
    int n = 0;
    for (const auto& pieces : cases) {
        SCOPED_TRACE(::testing::PrintToString(pieces));
        const auto path = dir / ("f" + std::to_string(n++));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::vector<std::uint8_t> expected;
        BlockWriter writer;
        std::uint32_t seed = 1;
        for (std::size_t size : pieces) {
            const auto piece = test::pattern(size, seed++);
            expected.insert(expected.end(), piece.begin(), piece.end());
            ASSERT_TRUE(writer.write(fd, piece));
        }
        ASSERT_TRUE(writer.flush(fd));
        ::close(fd);
        EXPECT_EQ(test::read_file(path), expected);
    }
}

TEST(BlockWriterTest, AFileThatCannotBeWrittenIsReported) {
    test::TempDir dir;
    const auto path = dir / "read-only";
    test::write_file(path, {});
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    BlockWriter writer;
    ASSERT_TRUE(writer.write(fd, test::pattern(100)));  // buffered
    auto flushed = writer.flush(fd);
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error(), std::errc::bad_file_descriptor);
    auto big = writer.write(fd, test::pattern(BlockWriter::kBlockBytes));
    EXPECT_FALSE(big);
    ::close(fd);
}

}  // namespace
}  // namespace quarn::transport
