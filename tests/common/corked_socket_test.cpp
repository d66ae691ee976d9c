/*
 * Drives a CorkedSocket over a loopback TCP connection: coroutines on a Runtime write, and the
 * test thread holds the peer's end as a blocking socket. Where content matters, the bytes are
 * framed as pieces that follow from source, number and length, so the reader can parse the stream
 * again and notice a lost, reordered or torn write. The tests for a reset and for a stalled peer
 * send filler bytes instead, until an error or a time limit ends the loop. Reads are preceded by a
 * poll bounded by the shared deadline, so a stall is reported rather than blocking in read_some.
 */
#include "common/corked_socket.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <future>
#include <thread>

#include "common/async/async.hpp"
#include "common/async/channel.hpp"
#include "common/async/hand_over.hpp"
#include "common/async/runtime.hpp"
#include "common/async/spawn_on.hpp"
#include "common/async/timer.hpp"
#include "test_deadline.hpp"

namespace quarn::common {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// A connected pair: the writer's end on the runtime, the reader's end a blocking socket.
struct Pair {
    CorkedSocket writer;
    tcp::socket reader;
};

// Port 0 lets the kernel pick a free port, which local_endpoint then reports. One thread can
// connect first and accept second because the kernel completes the handshake for a listening
// socket on its own. The acceptor closes on return, which leaves the accepted connection open.
Pair connect_pair(async::Runtime& runtime, asio::io_context& blocking) {
    tcp::acceptor acceptor(blocking, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket reader(blocking);
    tcp::socket writer(runtime.executor());
    writer.connect(acceptor.local_endpoint());
    acceptor.accept(reader);
    return Pair{CorkedSocket(std::move(writer)), std::move(reader)};
}

// A piece on the wire: source, sequence number, length, then bytes derived from all three.
std::vector<std::uint8_t> piece(std::uint8_t source, std::uint32_t seq, std::uint32_t length) {
    // The header takes 1 + 4 + 4 = 9 bytes. For example, piece(2, 3, 2) has 11 bytes and its
    // payload is 95, 96, from 3 * 31 + 0 + 2 and the next value. The numbers are copied in the
    // machine's own byte order, which suits a reader in the same process.
    std::vector<std::uint8_t> out(9 + length);
    out[0] = source;
    std::memcpy(out.data() + 1, &seq, 4);
    std::memcpy(out.data() + 5, &length, 4);
    for (std::uint32_t i = 0; i < length; ++i)
        out[9 + i] = static_cast<std::uint8_t>(seq * 31 + i + source);
    return out;
}

// One write operation per piece, as a TLS layer writes one record per operation.
Async<error_code> write_piece(CorkedSocket& socket, std::vector<std::uint8_t> bytes) {
    error_code ec;
    const std::size_t n =
        co_await socket.async_write_some(asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    // A plain stream socket may accept only part of a buffer. Here a short count is turned into an
    // error, because the caller sends each piece with one operation and would never send the rest.
    if (!ec && n != bytes.size()) ec = asio::error::message_size;
    co_return ec;
}

TEST(CorkedSocket, HeldAndDirectWritesReachASlowReaderWholeAndInOrder) {
    async::Runtime runtime(async::Runtime::Options{4, {}});
    asio::io_context blocking;
    auto [writer, reader] = connect_pair(runtime, blocking);
    // Both writing tasks use the same socket without a lock. The strand keeps them from running at
    // the same moment, yet lets them alternate wherever one of them awaits.
    auto strand = asio::make_strand(runtime.executor());

    // Sizes cross the hold limit within one corked batch and exceed the socket's buffers overall.
    const std::vector<std::uint32_t> sizes = {1, 5, 16384, 65536, 300000, 0, 17000, 1200000};
    constexpr std::uint32_t kBatches = 40;
    constexpr std::uint32_t kSmall = 400;

    // The bulk writer corks most batches; a second task on the same strand writes small pieces uncorked
    // in between, the way a reply to a ping interleaves with a message.
    auto bulk = [&]() -> Async<error_code> {
        std::uint32_t seq = 0;
        for (std::uint32_t b = 0; b < kBatches; ++b) {
            // Batches 3, 7, 11 and so on write directly, so 30 of the 40 batches are corked and 10
            // are not.
            const bool corked = b % 4 != 3;
            if (corked) writer.cork();
            // Batch b writes 1 + b % 8 pieces, starting at size index b % 8. Batch 3, for example,
            // writes four pieces of 65536, 300000, 0 and 17000 bytes. The number seq runs on
            // across batches, so the reader can check one unbroken sequence.
            for (std::size_t i = 0; i < 1 + b % sizes.size(); ++i) {
                if (auto ec = co_await write_piece(writer, piece(1, seq++, sizes[(b + i) % sizes.size()])))
                    co_return ec;
            }
            if (corked) {
                error_code ec;
                // The batch ends here without a call to uncork, and the direct batch that may
                // follow relies on that. An error from a held write that had already reported
                // success can surface at this point.
                co_await writer.async_flush(asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return ec;
            }
        }
        co_return error_code{};
    };
    auto small = [&]() -> Async<error_code> {
        for (std::uint32_t seq = 0; seq < kSmall; ++seq) {
            // Lengths run from 0 to 39, so some pieces consist of the header alone.
            if (auto ec = co_await write_piece(writer, piece(2, seq, seq % 40))) co_return ec;
        }
        co_return error_code{};
    };
    // A coroutine lambda reaches its captures through the lambda object, so bulk and small have to
    // be named variables that outlive their tasks.
    auto bulk_done = runtime.spawn(async::spawn_on(strand, bulk()));
    auto small_done = runtime.spawn(async::spawn_on(strand, small()));

    // Indexed by the source byte, 1 or 2; entry 0 is not used.
    std::uint32_t next[3] = {0, 0, 0};
    std::uint64_t total = 0;
    std::vector<std::uint8_t> stream;
    std::vector<std::uint8_t> chunk(4096);
    // Repeats the bulk writer's count: five rounds of 1 + 2 + ... + 8 = 36 pieces, which makes
    // 180. It must change together with the loop above.
    auto expected_bulk = [&] {
        std::uint32_t n = 0;
        for (std::uint32_t b = 0; b < kBatches; ++b)
            n += 1 + b % sizes.size();
        return n;
    }();
    while (next[1] < expected_bulk || next[2] < kSmall) {
        // read_some on a blocking socket would wait without limit, so poll waits first. A result
        // of 0 means the deadline passed; a closed connection also makes poll return 1, and then
        // read_some reports the error.
        pollfd ready{reader.native_handle(), POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, static_cast<int>(test::kDeadline.count() * 1000)), 1)
            << "nothing more arrived after " << total << " bytes";
        error_code ec;
        const std::size_t n = reader.read_some(asio::buffer(chunk), ec);
        ASSERT_FALSE(ec) << ec.message() << " after " << total << " bytes";
        total += n;
        stream.insert(stream.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        std::size_t at = 0;
        // Takes every whole piece out of the stream, with at as the offset of the first unchecked
        // byte. A read can end anywhere, even inside a header, so an incomplete piece stays for
        // the next chunk.
        while (stream.size() - at >= 9) {
            std::uint32_t seq = 0, length = 0;
            std::memcpy(&seq, stream.data() + at + 1, 4);
            std::memcpy(&length, stream.data() + at + 5, 4);
            if (stream.size() - at < 9 + length) break;
            const std::uint8_t source = stream[at];
            // This check has to come before source is used as an index into next, which has
            // entries only up to 2.
            ASSERT_TRUE(source == 1 || source == 2) << "a piece was cut at byte " << total;
            // Order is required within each source only; how the two sources interleave is left
            // open.
            ASSERT_EQ(seq, next[source]) << "source " << int(source);
            const auto want = piece(source, seq, length);
            ASSERT_TRUE(
                std::equal(want.begin(), want.end(), stream.begin() + static_cast<std::ptrdiff_t>(at)))
                << "source " << int(source) << " piece " << seq;
            ++next[source];
            at += 9 + length;
        }
        // Drops the checked pieces so that the next chunk is appended right behind the unfinished
        // one.
        stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at));
    }
    EXPECT_TRUE(stream.empty());
    // An error_code converts to true when it holds an error, so false means that the writer
    // finished without one.
    EXPECT_FALSE(bulk_done.join_blocking().value());
    EXPECT_FALSE(small_done.join_blocking().value());
}

TEST(CorkedSocket, AFailedWriteFailsTheFlushAndEveryLaterWrite) {
    async::Runtime runtime(async::Runtime::Options{2, {}});
    asio::io_context blocking;
    auto [writer, reader] = connect_pair(runtime, blocking);
    // The peer resets the connection: held writes that reach the wire later must not report success
    // for ever.
    reader.set_option(asio::socket_base::linger(true, 0));
    // With linger on and a time of zero, close sends a reset instead of the normal end of stream,
    // so the peer's writes fail.
    reader.close();

    auto run = [&]() -> Async<std::pair<error_code, error_code>> {
        std::vector<std::uint8_t> bytes(65536, 7);
        // The first rounds may succeed, since a held write can report success before its bytes
        // leave, so the loop goes on until a write or a flush fails. After that one more write and
        // one more flush are tried, and both must fail as well.
        for (;;) {
            writer.cork();
            error_code ec = co_await write_piece(writer, bytes);
            if (!ec) co_await writer.async_flush(asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) continue;
            const error_code later = co_await write_piece(writer, bytes);
            error_code flushed;
            co_await writer.async_flush(asio::redirect_error(asio::use_awaitable, flushed));
            co_return std::pair{later, flushed};
        }
    };
    // An empty result means the deadline ran out before the loop saw an error.
    auto result = runtime.block_on(async::with_timeout(test::kDeadline, run()));
    ASSERT_TRUE(result) << "the writer never saw the reset";
    EXPECT_TRUE(result->first);
    EXPECT_TRUE(result->second);
}

TEST(CorkedSocket, ACancelledFlushToAPeerThatStopsReadingEnds) {
    async::Runtime runtime(async::Runtime::Options{2, {}});
    asio::io_context blocking;
    auto [writer, reader] = connect_pair(runtime, blocking);
    auto strand = asio::make_strand(runtime.executor());
    // The reader never reads: the writer fills the socket's buffers, then a short limit cancels its flush.
    auto fill = [&]() -> Async<error_code> {
        std::vector<std::uint8_t> bytes(65536, 7);
        for (;;) {
            writer.cork();
            error_code ec = co_await write_piece(writer, bytes);
            if (!ec) co_await writer.async_flush(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return ec;
        }
    };
    // The promise is fulfilled only after with_timeout has returned. A flush that ignores its
    // cancellation therefore shows up as a wait that runs out.
    std::promise<bool> ended;
    auto task = runtime.spawn([&]() -> Async<void> {
        auto limited =
            co_await async::spawn_on(strand, async::with_timeout(std::chrono::milliseconds(300), fill()));
        ended.set_value(!limited);
    }());
    auto result = ended.get_future();
    // This wait is on the test thread and does not depend on the coroutine's own limit of 300
    // milliseconds.
    const bool in_time = result.wait_for(test::kDeadline) == std::future_status::ready;
    // Closing the peer's end gives a stuck write a chance to fail, so the task can still end after
    // the test has reported the stall.
    if (!in_time) reader.close();
    ASSERT_TRUE(in_time) << "the cancelled flush never completed";
    EXPECT_TRUE(result.get());
    (void)task.join_blocking();
}

// A batch given up between its writes and its flush (its task cancelled) lifts its cork: what it held,
// and whatever is written after it, reaches the peer without a flush.
TEST(CorkedSocket, WritesHeldByAnAbandonedBatchGoOutOnceItIsUncorked) {
    async::Runtime runtime(async::Runtime::Options{2, {}});
    asio::io_context blocking;
    auto [writer, reader] = connect_pair(runtime, blocking);
    auto strand = asio::make_strand(runtime.executor());
    // With their headers these are 1009 and 29 bytes, so the reader waits for 1038 bytes in all.
    const auto held = piece(1, 0, 1000), after = piece(1, 1, 20);
    auto run = [&]() -> Async<error_code> {
        writer.cork();
        if (auto ec = co_await write_piece(writer, held)) co_return ec;
        // No flush follows. The held piece must still leave, and it must do so ahead of the piece
        // written next.
        writer.uncork();
        co_return co_await write_piece(writer, after);
    };
    EXPECT_FALSE(runtime.block_on(async::spawn_on(strand, run())));

    std::vector<std::uint8_t> want = held, got;
    want.insert(want.end(), after.begin(), after.end());
    std::vector<std::uint8_t> chunk(4096);
    while (got.size() < want.size()) {
        pollfd ready{reader.native_handle(), POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, static_cast<int>(test::kDeadline.count() * 1000)), 1)
            << "only " << got.size() << " bytes arrived";
        error_code ec;
        const std::size_t n = reader.read_some(asio::buffer(chunk), ec);
        ASSERT_FALSE(ec) << ec.message();
        got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // Comparing the whole buffer checks content and order at once, including that held came before
    // after.
    EXPECT_EQ(got, want);
}

// A writer that a HandOverScope wakes, as an echo's writer is: a write the socket takes whole completes
// on the scope's thread before the scope ends, so the writer is ready for the next one at once. A write
// the socket takes only in part, and the writes behind it, still reach the peer whole and in order.
TEST(CorkedSocket, AWriteInAHandOverCompletesBeforeTheScopeEndsAndAPartialOneStaysInOrder) {
    async::Runtime runtime(async::Runtime::Options{4, {}});
    asio::io_context blocking;
    auto [writer, reader] = connect_pair(runtime, blocking);
    auto strand = asio::make_strand(runtime.executor());
    using Core = async::detail::ChannelCore<std::vector<std::uint8_t>>;
    // Sender and receiver are built on this one core, which lets the test look at the receiver's
    // state directly.
    auto core = std::make_shared<Core>(SIZE_MAX);
    // Tells whether the writer is parked in receive. The list belongs to the channel, so it is
    // read under the channel's mutex, and a node counts only once its coroutine is really
    // suspended.
    const auto waiting = [&core] {
        std::lock_guard lock(core->mutex);
        const auto* node = core->receive_waiters.front();
        return node && node->suspended();
    };
    std::atomic<std::uint32_t> completed{0};
    std::atomic<std::thread::id> completed_on;
    auto writes = [&](async::Receiver<std::vector<std::uint8_t>> rx) -> Async<error_code> {
        // The loop ends when receive yields no value, which is how this task finishes without an
        // error.
        while (auto bytes = co_await rx.receive()) {
            if (auto ec = co_await write_piece(writer, std::move(*bytes))) co_return ec;
            // The thread is stored before the count goes up, so a producer that sees the new count
            // also sees the thread that completed that write.
            completed_on = std::this_thread::get_id();
            ++completed;
        }
        co_return error_code{};
    };
    auto writing =
        runtime.spawn(async::spawn_on(strand, writes(async::Receiver<std::vector<std::uint8_t>>(core))));

    constexpr std::uint32_t kSmall = 200;
    // The first tail piece is 16 * 1024 * 1024 = 16777216 bytes long, and the three after it queue
    // up behind it.
    const std::vector<std::uint32_t> tail = {16u << 20, 30, 0,
                                             5000};  // the first exceeds the socket's buffers
    auto produce = [&](async::UnboundedSender<std::vector<std::uint8_t>> tx) -> Async<std::uint32_t> {
        std::uint32_t in_scope = 0;
        for (std::uint32_t seq = 0; seq < kSmall + tail.size(); ++seq) {
            // For the first 200 pieces the producer waits until the writer is parked, so that the
            // send is what wakes it. Tail pieces are sent without waiting, so they can pile up
            // behind the large one.
            while (!waiting() && seq < kSmall)
                std::this_thread::yield();
            const std::uint32_t length = seq < kSmall ? 100 : tail[seq - kSmall];
            {
                // The inner braces end the scope before the check below, which must see the state
                // just after the hand-over.
                async::HandOverScope scope;
                if (!tx.send(piece(1, seq, length))) co_return in_scope;
            }
            // A write counts only if it had already completed, and on this very thread. The final
            // count reaches 200 only if that held for each small piece.
            if (seq < kSmall && completed == seq + 1 && completed_on.load() == std::this_thread::get_id())
                ++in_scope;
        }
        co_return in_scope;
    };
    auto producing = runtime.spawn(produce(async::UnboundedSender<std::vector<std::uint8_t>>(core)));

    std::uint32_t next = 0;
    std::vector<std::uint8_t> stream;
    std::vector<std::uint8_t> chunk(65536);
    while (next < kSmall + tail.size()) {
        pollfd ready{reader.native_handle(), POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, static_cast<int>(test::kDeadline.count() * 1000)), 1)
            << "nothing more arrived after piece " << next;
        error_code ec;
        const std::size_t n = reader.read_some(asio::buffer(chunk), ec);
        ASSERT_FALSE(ec) << ec.message();
        stream.insert(stream.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        std::size_t at = 0;
        while (stream.size() - at >= 9) {
            std::uint32_t seq = 0, length = 0;
            std::memcpy(&seq, stream.data() + at + 1, 4);
            std::memcpy(&length, stream.data() + at + 5, 4);
            if (stream.size() - at < 9 + length) break;
            ASSERT_EQ(seq, next);
            const auto want = piece(1, seq, length);
            ASSERT_TRUE(
                std::equal(want.begin(), want.end(), stream.begin() + static_cast<std::ptrdiff_t>(at)))
                << "piece " << seq;
            ++next;
            at += 9 + length;
        }
        stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at));
    }
    EXPECT_TRUE(stream.empty());
    // A task that gave no value counts as 0, which cannot equal 200.
    EXPECT_EQ(producing.join_blocking().value_or(0), kSmall);
    core.reset();
    // The sender was owned by produce's coroutine, which has finished by now, so the channel can
    // end and the writer's loop with it.
    EXPECT_FALSE(writing.join_blocking().value());
}

}  // namespace
}  // namespace quarn::common
