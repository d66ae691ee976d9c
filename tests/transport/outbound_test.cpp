// The outbound multiplexer: frame order, fairness, credits, and what becomes of failing commands.

#include "transport/outbound.hpp"

#include <gtest/gtest.h>

#include "common/async/async.hpp"
#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "support.hpp"
#include "transport/detail/bytes.hpp"

namespace quarn::transport {
namespace {

namespace async = common::async;

// The two ids differ in their first byte and are zero after it, which is enough to keep two
// requests apart.
const RequestId kA(std::array<std::uint8_t, 16>{0xa});
const RequestId kB(std::array<std::uint8_t, 16>{0xb});

// Fills the metadata with one repeated character, since the tests look at its size and how it is
// cut, not at its content. Without a second argument the message has an empty body.
EncodedMessage message(std::size_t metadata_bytes, OutboundBody body = {}) {
    return EncodedMessage{std::vector<std::uint8_t>(metadata_bytes, '{'), std::move(body)};
}

// Takes the multiplexer out of the pair that create() returns and lets the sending half die with
// the temporary, so tests built on this feed commands straight to apply(). The std::move is needed
// because ->first names an lvalue. Limits that create() refuses must not be passed, as the result
// is not checked.
OutboundMultiplexer make(TransportLimits limits = {}) {
    return std::move(OutboundMultiplexer::create(limits)->first);
}

// What the writer's loop sends, without waiting: control frames first, then data.
std::vector<RequestFrame> pump(OutboundMultiplexer& mux) {
    std::vector<RequestFrame> out;
    for (;;) {
        // Control frames are looked for again after each data frame, so one queued in the meantime
        // goes out before the next chunk.
        if (auto control = mux.take_control_frame()) {
            out.push_back(std::move(*control));
            continue;
        }
        auto data = mux.next_data_frame();
        // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is
        // recorded here and the next line returns the frames gathered so far.
        EXPECT_TRUE(data);
        if (!data) return out;
        if (*data) {
            // The outer level tells failure from success, the inner one whether a frame was ready,
            // hence the double dereference.
            out.push_back(std::move(**data));
        } else if (mux.queued_control_frames() == 0) {
            // No data frame is not yet the end: the call itself may have queued a control frame,
            // such as the error for an unreadable body. Only when both sources are empty does the
            // loop stop, otherwise that frame would be missed.
            return out;
        }
    }
}

std::vector<FrameKind> kinds(const std::vector<RequestFrame>& frames) {
    std::vector<FrameKind> out;
    for (const auto& f : frames)
        out.push_back(f.kind);
    return out;
}

std::string text(const RequestFrame& frame) {
    return {frame.payload.begin(), frame.payload.end()};
}

TEST(OutboundMultiplexerTest, MessageWithoutBodyThenRequestEnd) {
    auto mux = make();
    ASSERT_TRUE(mux.apply(StartRequest{kA, false}));
    ASSERT_TRUE(mux.apply(StartMessage{kA, 0, message(100)}));
    ASSERT_TRUE(mux.apply(FinishRequest{kA}));
    const auto frames = pump(mux);
    ASSERT_EQ(kinds(frames),
              (std::vector{FrameKind::RequestStart, FrameKind::MessageStart, FrameKind::MetadataChunk,
                           FrameKind::MessageEnd, FrameKind::RequestEnd}));
    // The start frame carries the metadata size in eight bytes, low byte first: 0x64 is 100, the
    // size given above.
    EXPECT_EQ(frames[1].payload, test::hex("6400000000000000"));
    // An empty body is announced as a known length of zero, unlike the unknown length checked
    // further down.
    EXPECT_EQ(frames[1].total_length, 0u);
    EXPECT_EQ(frames[2].chunk_index, 0u);
    EXPECT_EQ(frames[2].payload.size(), 100u);
    // The request is forgotten once its end frame has been taken, not when FinishRequest is
    // applied.
    EXPECT_EQ(mux.open_requests(), 0u);

    // A response opens with kind 2; a file of unknown length announces no total.
    ASSERT_TRUE(mux.apply(StartRequest{kB, true}));
    // The path does not have to exist for the start to be accepted. What follows the first two
    // frames is left unchecked, because reading this file must fail.
    ASSERT_TRUE(
        mux.apply(StartMessage{kB, 0, message(1, OutboundBody::from_file("/nonexistent", std::nullopt))}));
    auto response = pump(mux);
    EXPECT_EQ(response[0].kind, FrameKind::ResponseStart);
    EXPECT_EQ(response[1].total_length, std::nullopt);
}

TEST(OutboundMultiplexerTest, ChunksAreNumberedAcrossMetadataAndBody) {
    auto mux = make();
    ASSERT_TRUE(mux.apply(StartRequest{kA}));
    // Metadata and body each run slightly over one frame, so each splits in two: a full chunk and
    // a rest of 1 byte, then a full chunk and a rest of 10 bytes.
    const auto body = test::pattern(kMaxFramePayload + 10);
    ASSERT_TRUE(mux.apply(StartMessage{kA, 3, message(kMaxFramePayload + 1, OutboundBody::from_vec(body))}));
    std::vector<RequestFrame> data;
    // The four chunks need more than the starting credit of 2, so each round pumps and then grants
    // one more. Eight rounds are more than enough, and the late grants, which arrive when the
    // message is done, must still be accepted.
    for (int i = 0; i < 8; ++i) {
        for (auto& f : pump(mux))
            if (f.kind == FrameKind::MetadataChunk || f.kind == FrameKind::BodyChunk)
                data.push_back(std::move(f));
        ASSERT_TRUE(mux.apply(WindowUpdate{kA, 3, 1}));
    }
    ASSERT_EQ(data.size(), 4u);
    const std::vector<std::pair<FrameKind, std::size_t>> expected = {
        {FrameKind::MetadataChunk, kMaxFramePayload},
        {FrameKind::MetadataChunk, 1},
        {FrameKind::BodyChunk, kMaxFramePayload},
        {FrameKind::BodyChunk, 10}};
    for (std::size_t i = 0; i < data.size(); ++i) {
        EXPECT_EQ(data[i].kind, expected[i].first);
        EXPECT_EQ(data[i].payload.size(), expected[i].second);
        // The index runs 0 to 3 without starting over where the body begins.
        EXPECT_EQ(data[i].chunk_index, i);
        EXPECT_EQ(data[i].message_sequence, 3u);
        // The total belongs to the message's start frame; the chunks leave it unset.
        EXPECT_EQ(data[i].total_length, std::nullopt);
    }
}

TEST(OutboundMultiplexerTest, DataFramesAlternateBetweenMessages) {
    auto mux = make();
    for (RequestId id : {kA, kB}) {
        ASSERT_TRUE(mux.apply(StartRequest{id}));
        // Four chunks each against a starting credit of 2: the first pump gives A, B, A, B, the
        // grant of 2 each gives the same again, and the last two rounds find nothing left to send.
        ASSERT_TRUE(mux.apply(StartMessage{id, 0, message(kMaxFramePayload * 4)}));
    }
    std::vector<RequestId> order;
    for (int round = 0; round < 4; ++round) {
        for (const auto& f : pump(mux)) {
            if (f.kind == FrameKind::MetadataChunk) order.push_back(f.request_id);
        }
        for (RequestId id : {kA, kB})
            ASSERT_TRUE(mux.apply(WindowUpdate{id, 0, 2}));
    }
    EXPECT_EQ(order, (std::vector{kA, kB, kA, kB, kA, kB, kA, kB}));
}

TEST(OutboundMultiplexerTest, MessageCreditBoundsUnacknowledgedChunks) {
    // Without a window bound the windows stay where they start, as with an older peer.
    TransportLimits fixed;
    // Zero turns off widening, so the credits are held to their starting values of 2 per message
    // and 128 per connection.
    fixed.max_window_bytes = 0;
    auto mux = make(fixed);
    ASSERT_TRUE(mux.apply(StartRequest{kA}));
    // Five chunks are more than the test releases before the last pump, so the message is still in
    // transfer while its credit is examined.
    ASSERT_TRUE(mux.apply(StartMessage{kA, 0, message(kMaxFramePayload * 5)}));
    EXPECT_EQ(kinds(pump(mux)), (std::vector{FrameKind::RequestStart, FrameKind::MessageStart,
                                             FrameKind::MetadataChunk, FrameKind::MetadataChunk}));
    EXPECT_EQ(mux.message_credit(kA, 0), 0u);
    // Each chunk takes one from both credits: 128 less the two just sent.
    EXPECT_EQ(mux.connection_credit(), 126u);

    ASSERT_TRUE(mux.apply(WindowUpdate{kA, 0, 1}));
    EXPECT_EQ(pump(mux).size(), 1u);  // exactly one more

    ASSERT_TRUE(mux.apply(WindowUpdate{kA, 0, 0}));  // nothing
    EXPECT_TRUE(pump(mux).empty());

    // A credit never rises above the limits, however much is granted.
    ASSERT_TRUE(mux.apply(WindowUpdate{kA, 0, 1}));
    // Together with the grant before it this would make 6, but the message credit stops at 2.
    ASSERT_TRUE(mux.apply(WindowUpdate{kA, 0, 5}));
    EXPECT_EQ(mux.message_credit(kA, 0), 2u);
    // The largest grant possible: added in 32 bits to a credit already held it would wrap to a
    // small number, so the result also shows that the limit is applied without overflow.
    ASSERT_TRUE(mux.apply(WindowUpdate{kA, 0, 0xffffffffu}));
    EXPECT_EQ(mux.connection_credit(), 128u);
    // Credit for a message that is no longer in transfer still returns connection credit.
    (void)pump(mux);
    // The pump has just sent the last two chunks, which brings the connection credit below its
    // limit of 128. At the limit, the extra one granted next could not be seen.
    const auto before = mux.connection_credit();
    // Request B was never opened here, so no message can take the grant, yet the command succeeds
    // and the connection gets its share.
    ASSERT_TRUE(mux.apply(WindowUpdate{kB, 9, 1}));
    EXPECT_EQ(mux.connection_credit(), before + 1);
}

TEST(OutboundMultiplexerTest, AWiderWindowIsTakenUpToTheBound) {
    TransportLimits limits;
    // The bound is given in bytes but works in whole chunks, here 150. It applies to the message
    // credit and to the connection credit alike.
    limits.max_window_bytes = 150 * kMaxFramePayload;
    auto mux = make(limits);
    ASSERT_TRUE(mux.apply(StartRequest{kA}));
    // The test sends 2, then 5, then 150 chunks, 157 in all. With 160 the message never ends, so
    // no end frame gets into the counts below.
    ASSERT_TRUE(mux.apply(StartMessage{kA, 0, message(kMaxFramePayload * 160)}));
    (void)pump(mux);
    ASSERT_TRUE(mux.apply(WindowUpdate{kA, 0, 5}));
    EXPECT_EQ(mux.message_credit(kA, 0), 5u);  // beyond message_credit
    EXPECT_EQ(pump(mux).size(), 5u);
    ASSERT_TRUE(mux.apply(WindowUpdate{kA, 0, 0xffffffffu}));
    // Both credits stop at 150, although the connection started from 128 and the message from 2.
    EXPECT_EQ(mux.message_credit(kA, 0), 150u);
    EXPECT_EQ(mux.connection_credit(), 150u);
    EXPECT_EQ(pump(mux).size(), 150u);
}

TEST(OutboundMultiplexerTest, ConnectionCreditIsSharedByAllMessages) {
    TransportLimits limits;
    limits.message_credit = 2;
    // Two messages with 2 credits each could send four chunks; the connection lets only three
    // through.
    limits.connection_credit = 3;
    auto mux = make(limits);
    for (RequestId id : {kA, kB}) {
        ASSERT_TRUE(mux.apply(StartRequest{id}));
        ASSERT_TRUE(mux.apply(StartMessage{id, 0, message(kMaxFramePayload * 4)}));
    }
    const auto sent = kinds(pump(mux));
    EXPECT_EQ(std::count(sent.begin(), sent.end(), FrameKind::MetadataChunk), 3);
    EXPECT_EQ(mux.connection_credit(), 0u);
    ASSERT_TRUE(mux.apply(WindowUpdate{kA, 0, 1}));
    // One message credit was left unused and one has just been granted, so two chunks could go by
    // message credit alone. The single connection credit allows one.
    EXPECT_EQ(pump(mux).size(), 1u);
}

// The commands below build on each other: each answer depends on what the earlier ones opened, and
// nothing is pumped until the end, so no request or message goes away in between. Changing their
// order changes the expected texts.
TEST(OutboundMultiplexerTest, CommandErrors) {
    TransportLimits limits;
    limits.max_open_requests = 2;
    limits.max_open_messages = 2;
    limits.max_metadata_bytes = 100;
    limits.memory_body_threshold = 100;
    limits.max_body_bytes = 1000;
    limits.spool_quota_bytes = 1000;
    auto mux = make(limits);
    const RequestId kC(std::array<std::uint8_t, 16>{0xc});
    ASSERT_TRUE(mux.apply(StartRequest{kA}));
    ASSERT_TRUE(mux.apply(StartRequest{kB}));

    // Gives "ok" or the error's text, so that success and failure can be checked in the same way.
    auto error = [&](OutboundCommand command) {
        auto applied = mux.apply(std::move(command));
        return applied ? std::string("ok") : applied.error().message();
    };
    const std::string a = kA.to_string();
    // A and B already fill both places.
    EXPECT_EQ(error(StartRequest{kC}), "transport resource limit exceeded: too many outbound requests");
    // The same id with the other value of the flag is a conflict, while an exact repeat is
    // accepted as the next line shows.
    EXPECT_EQ(error(StartRequest{kA, true}), "request " + a + " is already open");
    EXPECT_EQ(error(StartRequest{kA, false}), "ok");  // the same start again opens nothing new
    EXPECT_EQ(error(StartMessage{kC, 0, message(1)}), "request " + kC.to_string() + " is not open");
    // The two refused starts leave nothing behind: message 0 can still be opened afterwards, at
    // exactly the limit of 100.
    EXPECT_EQ(error(StartMessage{kA, 0, message(101)}), "message body exceeds the 100-byte limit: 101");
    // The announced length alone decides, 1001 against 1000, so the file is not needed.
    EXPECT_EQ(error(StartMessage{kA, 0, message(1, OutboundBody::from_file("/x", 1001))}),
              "message body exceeds the 1000-byte limit: 1001");
    EXPECT_EQ(error(StartMessage{kA, 0, message(100)}), "ok");
    EXPECT_EQ(error(StartMessage{kA, 0, message(1)}), "request " + a + " message 0 is already open");
    EXPECT_EQ(error(StartMessage{kB, 0, message(1)}), "ok");
    EXPECT_EQ(error(StartMessage{kB, 1, message(1)}), "ok");  // waits for a message to end
    // A waiting message holds its sequence number just like one in transfer.
    EXPECT_EQ(error(StartMessage{kB, 1, message(1)}),
              "request " + kB.to_string() + " message 1 is already open");
    EXPECT_EQ(error(FinishRequest{kC}), "request " + kC.to_string() + " is not open");
    EXPECT_EQ(error(FinishRequest{kA}), "ok");
    // Finishing closes the request to new messages even though its frames are still unsent and its
    // earlier message is still open.
    EXPECT_EQ(error(StartMessage{kA, 1, message(1)}),
              "invalid frame transition for request " + a + ": message queued after request finish");
    EXPECT_EQ(error(StartRequest{kA}), "request " + a + " is already open");  // finished: no restart
    const auto sent = kinds(pump(mux));
    EXPECT_EQ(std::count(sent.begin(), sent.end(), FrameKind::RequestStart), 2);  // A and B, once each
}

TEST(OutboundMultiplexerTest, CancelAndFailDropTheRequestAtOnce) {
    auto mux = make();
    ASSERT_TRUE(mux.apply(StartRequest{kA}));
    // Three chunks against a credit of 2 leave one unsent in each request, so there is something
    // to drop.
    ASSERT_TRUE(mux.apply(StartMessage{kA, 0, message(kMaxFramePayload * 3)}));
    ASSERT_TRUE(mux.apply(StartRequest{kB}));
    ASSERT_TRUE(mux.apply(StartMessage{kB, 0, message(kMaxFramePayload * 3)}));
    (void)pump(mux);
    ASSERT_TRUE(mux.apply(CancelRequest{kA, "request idle timeout"}));
    // Longer than a frame can hold, to show that an error text is shortened and not split or
    // refused.
    ASSERT_TRUE(mux.apply(FailRequest{kB, std::string(70000, 'e')}));
    // This credit would release the third chunk of A if the message were still there. It must be
    // accepted and bring nothing out.
    ASSERT_TRUE(mux.apply(WindowUpdate{kA, 0, 2}));
    const auto frames = pump(mux);
    // Neither request gets a message end or a request end; the cancel or error frame is the last
    // of it.
    ASSERT_EQ(kinds(frames), (std::vector{FrameKind::Cancel, FrameKind::Error}));
    EXPECT_EQ(text(frames[0]), "request idle timeout");
    EXPECT_EQ(frames[1].payload.size(), kMaxFramePayload);  // cut to one frame
    EXPECT_EQ(mux.open_requests(), 0u);
    EXPECT_EQ(mux.active_messages(), 0u);
}

TEST(OutboundMultiplexerTest, BodyReadFailuresFailTheirRequest) {
    test::TempDir dir;
    test::write_file(dir / "short.bin", test::pattern(10));
    auto mux = make();
    ASSERT_TRUE(mux.apply(StartRequest{kA}));
    // Both starts succeed, because a file is judged only when it is read. The failure then shows
    // up as an error frame and not as the result of apply().
    ASSERT_TRUE(mux.apply(StartMessage{kA, 0, message(1, OutboundBody::from_file(dir / "missing", 5))}));
    ASSERT_TRUE(mux.apply(StartRequest{kB}));
    // The file holds 10 bytes but 12 are announced, which gives the 2 missing bytes in the text
    // below.
    ASSERT_TRUE(mux.apply(StartMessage{kB, 0, message(1, OutboundBody::from_file(dir / "short.bin", 12))}));
    std::vector<RequestFrame> errors;
    // Pumping goes on after the failures, so a second error for the same request would show in the
    // count.
    for (int i = 0; i < 4; ++i) {
        for (auto& f : pump(mux))
            if (f.kind == FrameKind::Error) errors.push_back(std::move(f));
        for (RequestId id : {kA, kB})
            ASSERT_TRUE(mux.apply(WindowUpdate{id, 0, 1}));
    }
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].request_id, kA);
    EXPECT_EQ(text(errors[0]), "body I/O failed: No such file or directory");
    EXPECT_EQ(errors[1].request_id, kB);
    EXPECT_EQ(text(errors[1]), "body I/O failed: the body ended 2 bytes before its announced length");
    EXPECT_EQ(mux.open_requests(), 0u);
}

// Breaks off by throwing instead of returning an error code, the way of failing that read() itself
// does not provide for.
struct ThrowingSource final : BodySource {
    quarn::expected<std::size_t, std::error_code> read(std::span<std::uint8_t>) override {
        throw std::runtime_error("broken source");
    }
};

// A producer that dies, inline or as a task, fails its request and nothing else.
TEST(OutboundMultiplexerTest, AVanishedProducerFailsItsRequest) {
    async::Runtime runtime(async::Runtime::Options{.worker_threads = 1});
    for (bool with_task : {false, true}) {
        // The first pass gives an empty executor, so the body is read inline; the second gives the
        // runtime's, so a task reads it. Both must produce the same frames.
        auto mux =
            std::move(OutboundMultiplexer::create(
                          TransportLimits{}, with_task ? runtime.executor() : boost::asio::any_io_executor())
                          ->first);
        ASSERT_TRUE(mux.apply(StartRequest{kA}));
        ASSERT_TRUE(mux.apply(
            StartMessage{kA, 0, message(3, OutboundBody::from_source(std::make_unique<ThrowingSource>()))}));
        // The coroutine uses its captures through the lambda object. That temporary lives until
        // the end of the full expression, and block_on() returns before then.
        auto frames = runtime.block_on([&]() -> Async<std::vector<RequestFrame>> {
            std::vector<RequestFrame> out;
            // Four turns are exactly the frames expected. The metadata does not come from the
            // source, so it still goes out before the error.
            for (int i = 0; i < 4; ++i) {
                auto frame = co_await mux.next_frame();
                if (!frame || !*frame) break;
                out.push_back(std::move(**frame));
            }
            co_return out;
        }());
        ASSERT_EQ(kinds(frames), (std::vector{FrameKind::RequestStart, FrameKind::MessageStart,
                                              FrameKind::MetadataChunk, FrameKind::Error}));
        EXPECT_EQ(text(frames[3]), "message body producer stopped");
        EXPECT_EQ(mux.open_requests(), 0u);
    }
}

TEST(OutboundMultiplexerTest, MessagesBeyondTheOpenLimitWaitTheirTurn) {
    TransportLimits limits;
    limits.max_open_messages = 1;
    auto mux = make(limits);
    ASSERT_TRUE(mux.apply(StartRequest{kA, true}));
    ASSERT_TRUE(mux.apply(StartMessage{kA, 0, message(10)}));
    ASSERT_TRUE(mux.apply(StartMessage{kA, 1, message(20)}));
    ASSERT_TRUE(mux.apply(FinishRequest{kA}));
    // Only one message may be open, so the second is held back although its request has already
    // been told to finish.
    EXPECT_EQ(mux.waiting_messages(), 1u);
    // The second message starts once the first has ended; the request ends after both.
    const auto frames = pump(mux);
    EXPECT_EQ(kinds(frames),
              (std::vector{FrameKind::ResponseStart, FrameKind::MessageStart, FrameKind::MetadataChunk,
                           FrameKind::MessageEnd, FrameKind::MessageStart, FrameKind::MetadataChunk,
                           FrameKind::MessageEnd, FrameKind::RequestEnd}));
    // Frames 0 to 3 belong to the request's start and the first message; the second one starts at
    // 4.
    EXPECT_EQ(frames[4].message_sequence, 1u);
    EXPECT_EQ(frames[5].payload.size(), 20u);

    // A cancelled request takes its waiting messages with it.
    ASSERT_TRUE(mux.apply(StartRequest{kB, true}));
    // Left unpumped, so it keeps the only open place and message 1 has to wait.
    ASSERT_TRUE(mux.apply(StartMessage{kB, 0, message(kMaxFramePayload * 4)}));
    ASSERT_TRUE(mux.apply(StartMessage{kB, 1, message(1)}));
    EXPECT_EQ(mux.waiting_messages(), 1u);
    ASSERT_TRUE(mux.apply(CancelRequest{kB, "gone"}));
    EXPECT_EQ(mux.waiting_messages(), 0u);
    EXPECT_EQ(mux.active_messages(), 0u);
}

// An answer that does not fit beside the unsent ones waits for room: it goes out only after the first
// has gone out whole, never beside it.
TEST(OutboundMultiplexerTest, AnswersWaitForRoomAmongUnsentOnes) {
    TransportLimits limits;
    // The second message needs 60000 of these bytes, so it has to wait while the first still
    // counts for more than 40000.
    limits.max_outbound_bytes = 100000;
    async::Runtime runtime(async::Runtime::Options{.worker_threads = 2});
    auto created = OutboundMultiplexer::create(limits, runtime.executor());
    ASSERT_TRUE(created);
    auto mux = std::move(created->first);
    auto tx = std::move(created->second);
    auto frames = runtime.block_on([&]() -> Async<std::vector<RequestFrame>> {
        EXPECT_TRUE(co_await tx.send(StartRequest{kA, true}));
        EXPECT_TRUE(co_await tx.send_when_room(StartMessage{kA, 0, message(3 * kMaxFramePayload / 2)}));
        // Runs as its own task: waiting for it here would never end, because the loop below is
        // what sends the first message and makes room.
        auto second =
            async::spawn(runtime.executor(), tx.send_when_room(StartMessage{kA, 1, message(60000)}));
        std::vector<RequestFrame> out;
        // Ends at the end frame of message 1. The request is never finished and the sender stays
        // alive, so the multiplexer has no end of its own to report.
        while (out.empty() || out.back().kind != FrameKind::MessageEnd || out.back().message_sequence != 1) {
            auto frame = co_await mux.next_frame();
            // ASSERT_TRUE contains a plain return, which a coroutine may not have, hence the check
            // and the explicit break.
            EXPECT_TRUE(frame && *frame);
            if (!frame || !*frame) break;
            // Each chunk is acknowledged, so lack of credit cannot be what holds a message back.
            if ((*frame)->kind == FrameKind::MetadataChunk)
                EXPECT_TRUE(mux.apply(WindowUpdate{kA, (*frame)->message_sequence, 1}));
            out.push_back(std::move(**frame));
        }
        auto joined = co_await second.join();
        // The outer result tells whether the task was joined, the inner one whether the send
        // succeeded.
        EXPECT_TRUE(joined && *joined);
        co_return out;
    }());
    std::vector<std::pair<FrameKind, std::uint32_t>> order;
    for (const auto& f : frames)
        if (f.kind == FrameKind::MessageStart || f.kind == FrameKind::MessageEnd)
            order.emplace_back(f.kind, f.message_sequence);
    EXPECT_EQ(order, (std::vector<std::pair<FrameKind, std::uint32_t>>{{FrameKind::MessageStart, 0},
                                                                       {FrameKind::MessageEnd, 0},
                                                                       {FrameKind::MessageStart, 1},
                                                                       {FrameKind::MessageEnd, 1}}));
}

// The writer's loop, on a runtime, fed through the command channel by another task.
TEST(OutboundMultiplexerTest, WriterLoopAnswersFailingCommandsAndEndsWhenIdle) {
    test::TempDir dir;
    // Needs at least three chunks, and the metadata takes one more. That is beyond the starting
    // credit of 2, so the transfer depends on the acknowledgements below.
    const auto content = test::pattern(200000);
    test::write_file(dir / "body.bin", content);
    async::Runtime runtime(async::Runtime::Options{.worker_threads = 2});
    auto created = OutboundMultiplexer::create(TransportLimits{}, runtime.executor());
    ASSERT_TRUE(created);
    auto mux = std::move(created->first);
    auto sender = std::move(created->second);

    auto frames = runtime.block_on([&]() -> Async<std::vector<RequestFrame>> {
        {
            // Moved into this block so that the sender dies at its end. While one is alive more
            // commands could come, and the loop below would have no end to reach.
            OutboundSender tx = std::move(sender);
            std::vector<OutboundCommand> commands;
            commands.emplace_back(StartRequest{kA, true});
            commands.emplace_back(
                StartMessage{kA, 0, message(5, OutboundBody::from_file(dir / "body.bin", content.size()))});
            commands.emplace_back(FinishRequest{kA});
            // A failing command fails its request only; a command for a request that is gone is dropped.
            commands.emplace_back(StartRequest{kB, true});
            // 11 << 20 is 11534336 bytes, over the limit of 10485760. Sending it still succeeds,
            // since the size is checked only when the multiplexer takes the command from the
            // channel.
            commands.emplace_back(StartMessage{kB, 0, message(11 << 20)});
            commands.emplace_back(FinishRequest{kB});
            // All six commands are sent before the first frame is asked for, so the channel has to
            // hold them without a reader.
            for (auto& command : commands) {
                auto sent = co_await tx.send(std::move(command));
                EXPECT_TRUE(sent);
            }
        }  // the channel closes
        std::vector<RequestFrame> out;
        for (;;) {
            auto frame = co_await mux.next_frame();
            // The failed command of B must not appear as a failure here; it comes out as an error
            // frame for B.
            EXPECT_TRUE(frame);
            if (!frame || !*frame) break;
            // The peer acknowledges every data chunk.
            if ((*frame)->kind == FrameKind::BodyChunk || (*frame)->kind == FrameKind::MetadataChunk) {
                EXPECT_TRUE(mux.apply(WindowUpdate{(*frame)->request_id, (*frame)->message_sequence, 1}));
            }
            out.push_back(std::move(**frame));
        }
        co_return out;
    }());

    std::vector<std::uint8_t> body;
    std::vector<FrameKind> a_kinds;
    std::string b_error;
    for (const auto& f : frames) {
        if (f.request_id == kA) {
            a_kinds.push_back(f.kind);
            if (f.kind == FrameKind::BodyChunk) body.insert(body.end(), f.payload.begin(), f.payload.end());
        } else if (f.kind == FrameKind::Error) {
            b_error = text(f);
        }
    }
    EXPECT_EQ(body, content);
    // Start and end of both request and message make four frames. The check also keeps size() - 2
    // from wrapping below zero.
    ASSERT_GE(a_kinds.size(), 4u);
    EXPECT_EQ(a_kinds.front(), FrameKind::ResponseStart);
    EXPECT_EQ(a_kinds[a_kinds.size() - 2], FrameKind::MessageEnd);
    EXPECT_EQ(a_kinds.back(), FrameKind::RequestEnd);
    EXPECT_EQ(b_error, "message body exceeds the 10485760-byte limit: 11534336");
}

}  // namespace
}  // namespace quarn::transport
