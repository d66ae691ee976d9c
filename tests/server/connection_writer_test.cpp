// The writer task: output merging, order, pings, and what ends it.

#include <gtest/gtest.h>

#include "common/async/async.hpp"
#include "connection_test_support.hpp"
#include "core/protocol/binary_frame.hpp"
#include "server/connection/writer.hpp"

namespace quarn::test {
namespace {

// Checks how queued messages become frames: first the merge step alone, then the whole writer task
// against an in-memory socket. Each test fills a channel, hands the receiving end to the writer
// and reads back what reached the socket. Two tests close the queue beforehand, so the writer
// drains it and returns; the last keeps it open, so that only a failed write can end the task.
proto::Message output(core::SessionId id, std::uint64_t offset, std::size_t n) {
    return proto::Output{id, offset, std::vector<std::uint8_t>(n, 'o')};
}

TEST(ConnectionWriter, MergesContiguousOutputOfOneSessionUpToTheLimit) {
    const auto a = core::SessionId::new_random();
    const auto b = core::SessionId::new_random();
    struct Case {
        const char* name;
        std::vector<proto::Message> queued;
        // The first number is the sum over the merged run. The second is the size of the message
        // handed back as pending, or 0 when that is not an Output.
        std::vector<std::size_t> first_sizes;  // data sizes of what the first merge sends, then the pending
    };
    // Two chunks of 102400 bytes merge to 204800; the third would make 307200, over the limit, and
    // is left pending. In the gap case the first chunk ends at offset 10 but the next starts at
    // 11. In the last case the Pong stops the merge, so the output behind it stays queued and
    // order is kept.
    const std::vector<Case> cases = {
        {"three of 100 KiB",
         {output(a, 0, 102400), output(a, 102400, 102400), output(a, 204800, 102400)},
         {204800, 102400}},
        {"another session", {output(a, 0, 10), output(b, 10, 10)}, {10, 10}},
        {"a gap", {output(a, 0, 10), output(a, 11, 10)}, {10, 10}},
        {"a message between", {output(a, 0, 10), proto::Pong{}, output(a, 10, 10)}, {10, 0}},
    };
    for (const auto& c : cases) {
        auto [tx, rx] = async::make_unbounded_channel<proto::Message>();
        for (const auto& m : c.queued)
            ASSERT_TRUE(tx.send(m));
        std::vector<proto::Message> run;
        // The caller takes the first message itself, and the function pulls the rest from the
        // queue. The message that ends the run has already left the queue by then, so it must come
        // back as pending or it would be lost.
        auto pending = conn::gather_queued_output(*rx.try_receive(), rx, run);
        std::size_t gathered = 0;
        for (const auto& m : run)
            gathered += m.get<proto::Output>().data.size();
        EXPECT_EQ(gathered, c.first_sizes[0]) << c.name;
        ASSERT_TRUE(pending) << c.name;
        const auto* next = pending->get_if<proto::Output>();
        EXPECT_EQ(next ? next->data.size() : 0u, c.first_sizes[1]) << c.name;
    }
}

TEST(ConnectionWriter, SendsInOrderPingsAtOnceAndEndsWhenTheQueueCloses) {
    async::Runtime runtime{async::Runtime::Options{2, {}}};
    auto socket = std::make_shared<MemorySocket>();
    auto [tx, rx] = async::make_unbounded_channel<proto::Message>();
    const auto a = core::SessionId::new_random();
    ASSERT_TRUE(tx.send(output(a, 0, 4)));
    ASSERT_TRUE(tx.send(output(a, 4, 4)));
    ASSERT_TRUE(tx.send(proto::Pong{}));
    // Dropping the only sender closes the queue, yet the three messages in it are still delivered.
    // With the sender alive, block_on would not return.
    tx = {};
    runtime.block_on(conn::run_writer(std::move(rx), socket, nullptr, true, "peer"));

    std::vector<conn::WsFrame> frames;
    while (auto f = socket->try_sent())
        frames.push_back(std::move(*f));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].kind, conn::FrameKind::Ping);
    ASSERT_EQ(frames[1].kind, conn::FrameKind::Binary);
    // The two 4-byte chunks, at offsets 0 and 4, arrive as one Output of 8 bytes.
    EXPECT_EQ(proto::from_transport_binary(frames[1].data)->get<proto::Output>().data.size(), 8u);
    EXPECT_TRUE(parse(frames[2]).is<proto::Pong>());
}

TEST(ConnectionWriter, SendsABacklogInBatchesKeepingOrderAndSkippingWhatCannotBeEncoded) {
    async::Runtime runtime{async::Runtime::Options{2, {}}};
    auto socket = std::make_shared<MemorySocket>();
    auto [tx, rx] = async::make_unbounded_channel<proto::Message>();
    const auto a = core::SessionId::new_random();
    // Several batches' worth of 64 KiB texts, one of them not UTF-8 (refused by the encoder).
    constexpr int kCount = 40;
    constexpr int kBroken = 17;
    for (int i = 0; i < kCount; ++i) {
        std::string text(65536, static_cast<char>('a' + i % 26));
        // The byte 0xff occurs nowhere in valid UTF-8.
        if (i == kBroken) text[100] = '\xff';
        // The index in front of the newline identifies each message on arrival; std::stoi stops at
        // the newline.
        ASSERT_TRUE(tx.send(proto::DebugOutput{a, "seq", "stdout", std::to_string(i) + "\n" + text}));
    }
    tx = {};
    runtime.block_on(conn::run_writer(std::move(rx), socket, nullptr, false, "peer"));

    std::vector<int> order;
    while (auto f = socket->try_sent()) {
        // How many pings fall between the messages depends on timing, so they are left out of the
        // comparison.
        if (f->kind == conn::FrameKind::Ping) continue;
        const auto message = parse(*f);
        const auto& out = message.get<proto::DebugOutput>();
        const int i = std::stoi(out.data);
        order.push_back(i);
        EXPECT_EQ(out.data.substr(out.data.find('\n') + 1),
                  std::string(65536, static_cast<char>('a' + i % 26)));
    }
    std::vector<int> expected;
    for (int i = 0; i < kCount; ++i)
        if (i != kBroken) expected.push_back(i);
    // 39 messages remain, 0 to 39 without 17: a message that cannot be encoded costs neither its
    // neighbours nor the connection.
    EXPECT_EQ(order, expected);
}

TEST(ConnectionWriter, PingsWhileIdleAndStopsOnAFailedWrite) {
    async::Runtime runtime{async::Runtime::Options{2, {}}};
    auto socket = std::make_shared<MemorySocket>();
    auto [tx, rx] = async::make_unbounded_channel<proto::Message>();
    // tx stays alive in this test, so the queue never closes and every frame seen is a ping from
    // the 20 ms interval.
    auto writer = runtime.spawn(conn::run_writer(std::move(rx), socket, nullptr, false, "peer",
                                                 conn::WriterOptions{std::chrono::milliseconds(20)}));
    runtime.block_on([&]() -> Async<void> {
        for (int i = 0; i < 3; ++i) {
            auto frame = co_await socket->next_sent();
            EXPECT_TRUE(frame && frame->kind == conn::FrameKind::Ping);
        }
        co_await socket->close();  // the peer is gone: the next write fails
    }());
    // Returns only once the writer has given up after the failed ping.
    writer.join_blocking();
    // The receiver went away with the writer, so senders learn of the end by a failed send.
    EXPECT_FALSE(tx.send(proto::Pong{}).has_value());
}

}  // namespace
}  // namespace quarn::test
