// The inbound multiplexer: events, the rules a peer must keep, spooled bodies and their budgets, and
// how a failed request is put aside without disturbing the others.

#include "transport/inbound.hpp"

#include <gtest/gtest.h>

#include "core/protocol/file_messages.hpp"
#include "support.hpp"
#include "transport/detail/bytes.hpp"
#include "transport/ws_link.hpp"

namespace quarn::transport {
namespace {

namespace protocol = core::protocol;

// The unnamed bytes of the array are zero, so these ids are fixed and distinct, and the tests can
// compare whole frames and error texts that contain an id.
const RequestId kA(std::array<std::uint8_t, 16>{0xa});
const RequestId kB(std::array<std::uint8_t, 16>{0xb});
const core::SessionId kSession = *core::SessionId::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");

// The result of create is dereferenced without a check, so callers may pass only combinations that
// create accepts. The refusals tested below therefore come from the multiplexer and not from
// building the frame.
RequestFrame frame(FrameKind kind, RequestId id, std::uint32_t seq = 0, std::uint32_t chunk = 0,
                   std::vector<std::uint8_t> payload = {},
                   std::optional<std::uint64_t> total = std::nullopt) {
    return *RequestFrame::create(kind, id, seq, chunk, total, std::move(payload));
}

// The two lengths travel in different places: the metadata length is the payload, as eight
// little-endian bytes, and the body length is the frame's total. A metadata length of 2 becomes 02
// followed by seven zero bytes; a body length of nullopt leaves the size open.
RequestFrame message_start(RequestId id, std::uint32_t seq, std::uint64_t metadata_length,
                           std::optional<std::uint64_t> body_length) {
    std::vector<std::uint8_t> payload;
    detail::put_le<std::uint64_t>(payload, metadata_length);
    return frame(FrameKind::MessageStart, id, seq, 0, std::move(payload), body_length);
}

std::vector<std::uint8_t> metadata_of(const protocol::Message& m) {
    return test::bytes(*m.to_text());
}

// Built from kSession during start-up, so it has to stay below it: objects at namespace scope in
// one file are initialised in the order they are defined.
const std::vector<std::uint8_t> kSaveFile =
    metadata_of(protocol::SaveFile{.session_id = kSession, .path = "f"});

// A request carrying one SaveFile whose body is `body`, cut into chunks of `chunk` bytes.
std::vector<RequestFrame> request_frames(RequestId id, const std::vector<std::uint8_t>& body,
                                         std::optional<std::uint64_t> declared,
                                         std::size_t chunk = kMaxFramePayload) {
    // Tests index into this list, so its layout matters: 0 is the request start, 1 the message
    // start, 2 the metadata, and body chunk n sits at n + 2. The two end frames come last.
    std::vector<RequestFrame> out;
    out.push_back(frame(FrameKind::RequestStart, id));
    out.push_back(message_start(id, 0, kSaveFile.size(), declared));
    out.push_back(frame(FrameKind::MetadataChunk, id, 0, 0, kSaveFile));
    // Metadata and body share one chunk numbering within a message. The metadata takes chunk 0, so
    // the body starts at 1.
    std::uint32_t index = 1;
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        // The last chunk may be short: 8 bytes cut by 3 give chunks of 3, 3 and 2. An empty body
        // gives no body chunk at all.
        const std::size_t n = std::min(chunk, body.size() - at);
        out.push_back(frame(FrameKind::BodyChunk, id, 0, index++,
                            std::vector<std::uint8_t>(body.begin() + at, body.begin() + at + n)));
    }
    out.push_back(frame(FrameKind::MessageEnd, id));
    out.push_back(frame(FrameKind::RequestEnd, id));
    return out;
}

struct Fixture {
    explicit Fixture(std::function<void(TransportLimits&)> adjust = {}, StreamPredicate predicate = {}) {
        limits.spool_dir = spool.path() / "spool";
        // Runs after the spool directory is set and before the budget and the multiplexer are
        // built, because both take the limits in their construction. A later change to limits
        // would not pass through here.
        if (adjust) adjust(limits);
        // Shared with the multiplexer, so a test can read what is reserved even after the
        // multiplexer has been destroyed.
        budget = std::make_shared<SpoolBudget>(limits);
        mux.emplace(std::move(*InboundMultiplexer::create(limits, budget, std::move(predicate))));
    }
    std::vector<InboundEvent> accept(RequestFrame f) {
        // Only a failure of accept itself fails the test here. A rejected request is an ordinary
        // event in the returned list, so a test that cares about it has to look for it or use
        // error().
        auto events = mux->accept(std::move(f));
        EXPECT_TRUE(events) << events.error().message();
        return events ? std::move(*events) : std::vector<InboundEvent>{};
    }
    std::vector<InboundEvent> accept_all(std::vector<RequestFrame> frames) {
        // Events keep the order of the frames that caused them, and within one frame the order in
        // which accept returned them.
        std::vector<InboundEvent> all;
        for (auto& f : frames)
            for (auto& e : accept(std::move(f)))
                all.push_back(std::move(e));
        return all;
    }
    // How the frame was refused: the text of the request's rejection or of accept's failure; "ok" if
    // it was not.
    std::string error(RequestFrame f) {
        auto events = mux->accept(std::move(f));
        if (!events) return events.error().message();
        for (const auto& e : *events)
            if (const auto* rejected = std::get_if<RequestRejected>(&e)) return rejected->error.message();
        return "ok";
    }
    std::size_t spool_files() const { return spool.file_count("spool"); }

    // Declared first so that it is destroyed last: the multiplexer and the budget go before the
    // directory that holds their files.
    test::TempDir spool;
    TransportLimits limits;
    std::shared_ptr<SpoolBudget> budget;
    std::optional<InboundMultiplexer> mux;
};

// Moves the matching events out and leaves the rest untouched. Calls for different types can
// follow one another on the same list, but a second call for the same type would find moved-from
// values.
template <class T>
std::vector<T> only(std::vector<InboundEvent>& events) {
    std::vector<T> out;
    for (auto& e : events)
        if (auto* t = std::get_if<T>(&e)) out.push_back(std::move(*t));
    return out;
}

TEST(InboundMultiplexerTest, ARequestBecomesEvents) {
    Fixture f;
    auto opened = f.accept(frame(FrameKind::ResponseStart, kA));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(std::get<RequestOpened>(opened[0]).is_response);
    // The message sequence is the peer's choice: 4 is accepted as the first one in this request,
    // and later frames must name the same number.
    EXPECT_TRUE(f.accept(message_start(kA, 4, kSaveFile.size(), 3)).empty());

    auto meta = f.accept(frame(FrameKind::MetadataChunk, kA, 4, 0, kSaveFile));
    ASSERT_EQ(meta.size(), 1u);
    // The metadata chunk spends window credit just as a body chunk does, so one credit goes back
    // for it.
    EXPECT_EQ(std::get<FrameToSend>(meta[0]).frame, RequestFrame::window_update(kA, 4, 1));

    // The second chunk ends the window's first round: its credit comes back and the window doubles.
    auto body = f.accept(frame(FrameKind::BodyChunk, kA, 4, 1, test::bytes("abc")));
    ASSERT_EQ(body.size(), 2u);
    EXPECT_EQ(std::get<BodyProgress>(body[0]).received, 3u);
    // The window starts at two chunks. The 3 is one credit for the chunk just taken plus two for
    // growing the window from 2 to 4.
    EXPECT_EQ(std::get<FrameToSend>(body[1]).frame, RequestFrame::window_update(kA, 4, 3));

    auto end = f.accept(frame(FrameKind::MessageEnd, kA, 4));
    ASSERT_EQ(end.size(), 1u);
    auto& received = std::get<MessageReceived>(end[0]).message;
    EXPECT_EQ(received.request_id, kA);
    EXPECT_EQ(received.message_sequence, 4u);
    // The fixture was given no predicate, so the body is collected rather than streamed. Three
    // bytes are far below the spool threshold, which is why bytes() has something to point to.
    EXPECT_FALSE(received.streamed);
    EXPECT_EQ(received.message.get<protocol::SaveFile>().path, "f");
    ASSERT_NE(received.body.bytes(), nullptr);
    EXPECT_EQ(*received.body.bytes(), test::bytes("abc"));
    // The message leaves the transfer count at its own end, while its request stays open until the
    // request end below.
    EXPECT_EQ(f.mux->messages_in_transfer(), 0u);

    auto closed = f.accept(frame(FrameKind::RequestEnd, kA));
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(std::get<RequestClosed>(closed[0]).request_id, kA);
    EXPECT_EQ(f.mux->open_requests(), 0u);

    // Credit the peer grants us is handed on; cancel and error texts come through, for unknown ids too.
    auto credit = f.accept(RequestFrame::window_update(kB, 2, 7));
    EXPECT_EQ(std::get<CreditGranted>(credit[0]).credit, 7u);
    auto cancelled =
        f.accept(frame(FrameKind::Cancel, kB, 0, 0, test::bytes("client cancelled folder download")));
    EXPECT_EQ(std::get<RequestCancelled>(cancelled[0]).reason, "client cancelled folder download");
    auto failed = f.accept(frame(FrameKind::Error, kB, 0, 0, test::hex("6f6bff")));
    // The bytes 6f 6b are "ok". The byte ff cannot occur in UTF-8, so it comes out as the
    // replacement character, which is EF BF BD when encoded.
    EXPECT_EQ(std::get<RequestFailed>(failed[0]).error, "ok\xEF\xBF\xBD");
}

// A window grows only within the bound of its message and of the connection; without a bound it stays
// at message_credit, as an older peer's does.
TEST(InboundMultiplexerTest, AWindowGrowsWithinItsBounds) {
    struct Case {
        const char* name;
        std::uint64_t window_chunks;
        int other_messages;    // open beside the one measured, at their starting window
        std::uint32_t credit;  // granted for the chunk that ends the first round
    };
    // The measured window starts at 2 and its chunk earns 1 back. Free to double, it grows by 2,
    // so the grant is 3. Bounded at 3 chunks it grows by 1, so the grant is 2. With a bound of 0
    // it does not grow. In the last case 63 messages at 2 chunks plus the measured one make 126 +
    // 2 = 128, which leaves nothing to grow into.
    const Case cases[] = {
        {"doubles", 100, 0, 3},
        {"up to the message bound", 3, 0, 2},
        {"no bound", 0, 0, 1},
        {"the connection's windows are taken", 128, 63, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit is in bytes while the table counts chunks, hence the factor.
        Fixture f([&](TransportLimits& l) { l.max_window_bytes = c.window_chunks * kMaxFramePayload; });
        for (int i = 0; i < c.other_messages; ++i) {
            // The loop index in the second byte keeps these ids apart from one another, and the
            // first byte keeps them apart from kA.
            const RequestId other(std::array<std::uint8_t, 16>{0xc, static_cast<std::uint8_t>(i)});
            f.accept(frame(FrameKind::RequestStart, other));
            f.accept(message_start(other, 0, kSaveFile.size(), 3));
        }
        f.accept(frame(FrameKind::RequestStart, kA));
        f.accept(message_start(kA, 0, kSaveFile.size(), 2 * kMaxFramePayload));
        // The first chunk does not end the round, so its grant is a plain 1 in every case. Growth
        // shows only in the grant for the second chunk.
        auto first = f.accept(frame(FrameKind::MetadataChunk, kA, 0, 0, kSaveFile));
        EXPECT_EQ(only<FrameToSend>(first)[0].frame, RequestFrame::window_update(kA, 0, 1));
        auto second = f.accept(frame(FrameKind::BodyChunk, kA, 0, 1, test::pattern(kMaxFramePayload)));
        const auto sent = only<FrameToSend>(second);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].frame, RequestFrame::window_update(kA, 0, c.credit));
    }
}

TEST(InboundMultiplexerTest, RulesThePeerMustKeep) {
    const std::string a = kA.to_string();
    // Puts the request start in front, so a case lists just what follows it. Cases about a request
    // that was never opened leave this helper out.
    const auto opened = [](std::vector<RequestFrame> then) {
        std::vector<RequestFrame> frames{frame(FrameKind::RequestStart, kA)};
        frames.insert(frames.end(), then.begin(), then.end());
        return frames;
    };
    // Declares the true length of kSaveFile, so a case can go on with the meta frame below and
    // reach the body rules. A body of nullopt would leave the length undeclared.
    const auto with_message = [&](std::optional<std::uint64_t> body, std::vector<RequestFrame> then) {
        std::vector<RequestFrame> frames{message_start(kA, 0, kSaveFile.size(), body)};
        frames.insert(frames.end(), then.begin(), then.end());
        return opened(frames);
    };
    // Carries the whole metadata as chunk 0, so the body chunk after it must be chunk 1.
    const auto meta = frame(FrameKind::MetadataChunk, kA, 0, 0, kSaveFile);
    struct Case {
        const char* name;
        std::vector<RequestFrame> frames;  // the last one fails
        std::string error;
    };
    // Sizes sit one past their limit: 10485761 against 10485760, and 2147483649 against
    // 2147483648. Both are refused on the declaration, before a byte of content arrives. The 3 in
    // the "longer than declared" texts is what the total would be with the refused chunk. The
    // early body chunk is numbered 0, the index expected next, so that it fails for coming before
    // the metadata and not for its number.
    const std::vector<Case> cases = {
        {"start twice", opened({frame(FrameKind::RequestStart, kA)}), "request " + a + " is already open"},
        {"message of an unknown request", {message_start(kA, 0, 1, 0)}, "request " + a + " is not open"},
        {"message start twice", with_message(0, {message_start(kA, 0, 1, 0)}),
         "request " + a + " message 0 is already open"},
        {"short message start", opened({frame(FrameKind::MessageStart, kA, 0, 0, test::bytes("1234567"))}),
         "message metadata error: message start metadata length must be eight bytes"},
        {"metadata too large", opened({message_start(kA, 0, 10485761, 0)}),
         "message body exceeds the 10485760-byte limit: 10485761"},
        {"body too large", opened({message_start(kA, 0, 2, 2147483649ULL)}),
         "message body exceeds the 2147483648-byte limit: 2147483649"},
        {"chunk of an unknown message", opened({frame(FrameKind::MetadataChunk, kA, 3, 0, {1})}),
         "request " + a + " has no open message 3"},
        {"chunk out of order", with_message(0, {frame(FrameKind::MetadataChunk, kA, 0, 1, kSaveFile)}),
         "request " + a + " message 0 expected chunk 0, got 1"},
        {"metadata longer than declared",
         opened({message_start(kA, 0, 2, 0), frame(FrameKind::MetadataChunk, kA, 0, 0, {1, 2, 3})}),
         "message body exceeds the 2-byte limit: 3"},
        {"metadata that is not a message",
         opened({message_start(kA, 0, 2, 0), frame(FrameKind::MetadataChunk, kA, 0, 0, test::bytes("{}"))}),
         "message metadata error: Failed to deserialize message: expected value at line 1 column 2"},
        {"body before metadata", with_message(3, {frame(FrameKind::BodyChunk, kA, 0, 0, {1})}),
         "invalid frame transition for request " + a + ": body arrived before metadata completed"},
        {"body longer than declared",
         with_message(2, {meta, frame(FrameKind::BodyChunk, kA, 0, 1, {1, 2, 3})}),
         "message body exceeds the 2-byte limit: 3"},
        {"body shorter than declared",
         with_message(
             4, {meta, frame(FrameKind::BodyChunk, kA, 0, 1, {1, 2, 3}), frame(FrameKind::MessageEnd, kA)}),
         "request " + a + " message 0 length mismatch: declared 4, received 3"},
        {"metadata shorter than declared", with_message(0, {frame(FrameKind::MessageEnd, kA)}),
         "request " + a + " message 0 length mismatch: declared " + std::to_string(kSaveFile.size()) +
             ", received 0"},
        {"end with an open message", with_message(0, {frame(FrameKind::RequestEnd, kA)}),
         "invalid frame transition for request " + a + ": request ended with open messages"},
        {"end of an unknown request", {frame(FrameKind::RequestEnd, kA)}, "request " + a + " is not open"},
        {"window update without a credit",
         {frame(FrameKind::WindowUpdate, kA, 0, 0, {1, 0, 0})},
         "message metadata error: window update must contain a u32 credit"},
    };
    // Every case gets its own multiplexer, since a refused request is remembered and would change
    // how later frames with the same id are treated.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (std::size_t i = 0; i + 1 < c.frames.size(); ++i)
            f.accept(c.frames[i]);
        EXPECT_EQ(f.error(c.frames.back()), c.error);
    }
}

TEST(InboundMultiplexerTest, OpenRequestAndMessageLimits) {
    Fixture f([](TransportLimits& l) {
        l.max_open_requests = 2;
        l.max_open_messages = 1;
    });
    const RequestId kC(std::array<std::uint8_t, 16>{0xc});
    f.accept(frame(FrameKind::RequestStart, kA));
    f.accept(frame(FrameKind::RequestStart, kB));
    // The refused start takes no place and does not burn the id: the same id opens normally
    // further down, once there is room.
    EXPECT_EQ(f.error(frame(FrameKind::RequestStart, kC)),
              "transport resource limit exceeded: too many inbound requests");
    f.accept(message_start(kA, 0, 1, 0));
    // The refusal costs kB its whole request, not just this message, which is why a single request
    // is left at the end of the test.
    EXPECT_EQ(f.error(message_start(kB, 0, 1, 0)),
              "transport resource limit exceeded: too many inbound messages");
    // A request the peer finished no longer counts.
    f.accept(frame(FrameKind::Cancel, kA));
    f.accept(frame(FrameKind::RequestStart, kC));
    f.accept(message_start(kC, 0, 1, 0));
    // kA was cancelled and kB rejected, so the one left is kC. That also shows that the cancel
    // freed kA's message place, or kC's message would have been rejected and the count would be 0.
    EXPECT_EQ(f.mux->open_requests(), 1u);
}

TEST(InboundMultiplexerTest, AFailedRequestIsPutAsideAndTheOthersGoOn) {
    Fixture f;
    f.accept(frame(FrameKind::RequestStart, kA));
    f.accept(frame(FrameKind::RequestStart, kB));
    f.accept(message_start(kA, 0, kSaveFile.size(), 5));
    f.accept(frame(FrameKind::MetadataChunk, kA, 0, 0, kSaveFile));
    // Chunk 0 was the metadata, so 1 is due and 2 leaves a gap.
    auto failed = f.accept(frame(FrameKind::BodyChunk, kA, 0, 2, {1}));
    ASSERT_EQ(failed.size(), 2u);
    const auto& rejected = std::get<RequestRejected>(failed[0]);
    EXPECT_EQ(rejected.request_id, kA);
    EXPECT_EQ(rejected.error.message(), "request " + kA.to_string() + " message 0 expected chunk 1, got 2");
    // Even the refused chunk gives its credit back.
    EXPECT_EQ(std::get<FrameToSend>(failed[1]).frame, RequestFrame::window_update(kA, 0, 1));
    // Only kB still counts. A request that has been put aside takes up neither a request place nor
    // a message place.
    EXPECT_EQ(f.mux->open_requests(), 1u);
    EXPECT_EQ(f.mux->messages_in_transfer(), 0u);

    // What the peer had already sent for it is swallowed; its data chunks still return their credit.
    auto late = f.accept(frame(FrameKind::BodyChunk, kA, 0, 3, {1}));
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(std::get<FrameToSend>(late[0]).frame, RequestFrame::window_update(kA, 0, 1));
    // End frames carry no data and spend no credit, so nothing comes back for them. The request
    // end also finishes the putting aside: a second one is answered as for an id that was never
    // opened.
    EXPECT_TRUE(f.accept(frame(FrameKind::MessageEnd, kA)).empty());
    EXPECT_TRUE(f.accept(frame(FrameKind::RequestEnd, kA)).empty());
    EXPECT_EQ(f.error(frame(FrameKind::RequestEnd, kA)), "request " + kA.to_string() + " is not open");

    // B never noticed.
    auto events = f.accept_all({message_start(kB, 0, kSaveFile.size(), 1),
                                frame(FrameKind::MetadataChunk, kB, 0, 0, kSaveFile),
                                frame(FrameKind::BodyChunk, kB, 0, 1, {9}), frame(FrameKind::MessageEnd, kB),
                                frame(FrameKind::RequestEnd, kB)});
    EXPECT_EQ(only<MessageReceived>(events).size(), 1u);
    EXPECT_EQ(only<RequestClosed>(events).size(), 1u);

    // The local side may put a request aside too.
    f.accept(frame(FrameKind::RequestStart, kB));
    f.accept(message_start(kB, 0, kSaveFile.size(), 1));
    // Takes effect at once on the open count, without any frame from the peer. Chunks still on the
    // way are then treated as they are for a rejected request.
    f.mux->discard_request(kB);
    EXPECT_EQ(f.mux->open_requests(), 0u);
    auto swallowed = f.accept(frame(FrameKind::MetadataChunk, kB, 0, 0, kSaveFile));
    EXPECT_EQ(only<FrameToSend>(swallowed).size(), 1u);
    // Unlike the end frames, a cancel is still reported for a request that was put aside.
    auto reported = f.accept(frame(FrameKind::Cancel, kB));
    EXPECT_EQ(only<RequestCancelled>(reported).size(), 1u);
}

TEST(InboundMultiplexerTest, LargeBodiesGoToSpoolFiles) {
    Fixture f;
    // 9 << 20 is 9437184 bytes, above the default memory threshold of 8388608.
    const auto body = test::pattern(9 << 20);
    // Declared above the threshold: spooled from the first chunk.
    auto frames = request_frames(kA, body, body.size());
    // Request start, message start, metadata and the first body chunk: the file exists as soon as
    // one chunk of the body has arrived.
    for (std::size_t i = 0; i < 4; ++i)
        f.accept(frames[i]);
    EXPECT_EQ(f.spool_files(), 1u);
    EXPECT_LT(f.mux->buffered_bytes(), 128u * 1024);
    std::vector<InboundEvent> events;
    for (std::size_t i = 4; i < frames.size(); ++i)
        for (auto& e : f.accept(frames[i]))
            events.push_back(std::move(e));
    auto received = only<MessageReceived>(events);
    ASSERT_EQ(received.size(), 1u);
    // Points into the received message, so it must not be used once received is cleared below.
    const ReceivedTempFile* file = received[0].message.body.temp_file();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->length(), body.size());
    EXPECT_EQ(file->path().parent_path(), f.limits.spool_dir);
    EXPECT_EQ(*received[0].message.body.read_all(), body);
    // Spooled bodies hold the peer's data, so the file is readable and writable by its owner
    // alone, and the directory is closed to others too.
    EXPECT_EQ(std::filesystem::status(file->path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::status(f.limits.spool_dir).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(f.budget->usage(), (SpoolBudget::Usage{1, body.size()}));

    // Dropping the body deletes the file and gives back its bytes and slot.
    received.clear();
    EXPECT_EQ(f.spool_files(), 0u);
    EXPECT_EQ(f.budget->usage(), SpoolBudget::Usage{});
    // These totals are shared by the whole process, so bytes or slots kept by any budget alive in
    // this test binary would show up here.
    EXPECT_EQ(SpoolBudget::process_usage(), SpoolBudget::Usage{});

    // Unknown length: in memory up to 8388608 bytes, then spooled.
    const std::uint64_t threshold = f.limits.memory_body_threshold;
    // One byte more than memory may hold, so the very last byte forces the move to disk.
    auto unknown = request_frames(kB, test::pattern(threshold + 1), std::nullopt);
    for (std::size_t k = 0; k < 3; ++k)
        f.accept(unknown[k]);
    std::uint64_t sent = 0;
    std::size_t i = 3;
    // Stops in front of the chunk that would pass the threshold. The body is one byte longer than
    // that, so the loop ends on a body chunk and never reaches the end frames.
    for (; sent + unknown[i].payload.size() <= threshold; ++i) {
        // Has to be asked before the frame is accepted, since the answer depends on what is
        // already buffered. It turns true for the chunk that moves the body to disk.
        EXPECT_FALSE(f.mux->may_block(unknown[i]));
        sent += unknown[i].payload.size();
        f.accept(unknown[i]);
    }
    EXPECT_EQ(f.spool_files(), 0u);
    EXPECT_GE(f.mux->buffered_bytes(), sent);
    EXPECT_TRUE(f.mux->may_block(unknown[i]));
    f.accept(unknown[i]);
    EXPECT_EQ(f.spool_files(), 1u);
    // The move writes out what had been collected, so nothing of this body stays in memory.
    EXPECT_EQ(f.mux->buffered_bytes(), 0u);
}

TEST(InboundMultiplexerTest, CancellingMidBodyRemovesTheSpoolFile) {
    const auto frames = request_frames(kA, test::pattern(9 << 20), 9 << 20);
    for (FrameKind end : {FrameKind::Cancel, FrameKind::Error}) {
        Fixture f;
        // Ten frames are the three opening ones and body chunks 1 to 7, which leaves the transfer
        // in the middle of the body.
        for (std::size_t i = 0; i < 10; ++i)
            f.accept(frames[i]);
        ASSERT_EQ(f.spool_files(), 1u);
        f.accept(frame(end, kA));
        EXPECT_EQ(f.spool_files(), 0u);
        EXPECT_EQ(f.budget->usage(), SpoolBudget::Usage{});
        EXPECT_EQ(f.mux->messages_in_transfer(), 0u);
    }
    // A request that breaks a rule mid-body, and a multiplexer dropped mid-body, leave nothing either.
    Fixture f;
    for (std::size_t i = 0; i < 10; ++i)
        f.accept(frames[i]);
    // Skips frames[10]: chunk 8 is due and chunk 9 arrives, so the request is rejected for a gap.
    EXPECT_NE(f.error(frames[11]), "ok");
    EXPECT_EQ(f.spool_files(), 0u);
    auto other = request_frames(kB, test::pattern(9 << 20), 9 << 20);
    for (std::size_t i = 0; i < 10; ++i)
        f.accept(other[i]);
    EXPECT_EQ(f.spool_files(), 1u);
    // Destroys the multiplexer while a body is open. The budget is held by the fixture as well, so
    // its usage can still be checked afterwards.
    f.mux.reset();
    EXPECT_EQ(f.spool_files(), 0u);
    EXPECT_EQ(f.budget->usage(), SpoolBudget::Usage{});
}

TEST(InboundMultiplexerTest, NinthSpooledBodyIsRefused) {
    // A threshold of 4 sends an 8-byte body to disk, so nine spooled bodies cost next to nothing.
    Fixture f([](TransportLimits& l) { l.memory_body_threshold = 4; });
    std::vector<RequestId> ids;
    for (std::uint8_t i = 1; i <= 9; ++i) {
        const RequestId id(std::array<std::uint8_t, 16>{0x40, i});
        auto frames = request_frames(id, test::pattern(8), 8);
        for (std::size_t k = 0; k < 3; ++k)
            f.accept(frames[k]);
        // The slot is claimed with the first body chunk and not with the declaration, so this is
        // the frame on which the ninth body fails.
        const std::string result = f.error(frames[3]);
        EXPECT_EQ(result,
                  i <= 8 ? "ok" : "transport resource limit exceeded: too many concurrent spooled bodies");
    }
    // No message was ended, so the eight accepted bodies still hold their files and slots.
    EXPECT_EQ(f.spool_files(), 8u);
    EXPECT_EQ(f.budget->usage().files, 8u);
}

TEST(InboundMultiplexerTest, StreamedBodiesArriveChunkByChunk) {
    const auto upload =
        metadata_of(protocol::UploadStart{.task_id = "t1", .session_id = kSession, .dst_dir = "in"});
    Fixture f({}, [](const protocol::Message& m) { return m.is<protocol::UploadStart>(); });
    auto events = f.accept_all(
        {frame(FrameKind::RequestStart, kA), message_start(kA, 0, upload.size(), std::nullopt),
         frame(FrameKind::MetadataChunk, kA, 0, 0, upload),
         frame(FrameKind::BodyChunk, kA, 0, 1, test::bytes("ab")),
         frame(FrameKind::BodyChunk, kA, 0, 2, test::bytes("cd")), frame(FrameKind::MessageEnd, kA)});
    auto started = only<StreamedMessageStarted>(events);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].message.get<protocol::UploadStart>().task_id, "t1");
    auto chunks = only<StreamedBodyChunk>(events);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1].bytes, test::bytes("cd"));
    // Progress is a running total and not the size of the last chunk: 2 after the first, 4 after
    // the second.
    EXPECT_EQ(only<BodyProgress>(events).back().received, 4u);
    // One update for the metadata chunk and one for each of the two body chunks.
    EXPECT_EQ(only<FrameToSend>(events).size(), 3u);
    auto received = only<MessageReceived>(events);
    ASSERT_EQ(received.size(), 1u);
    // The end of a streamed message still arrives as a received message, but without a body,
    // because the bytes were already handed over chunk by chunk.
    EXPECT_TRUE(received[0].message.streamed);
    EXPECT_TRUE(received[0].message.body.is_none());
}

// A sender that spends the credit it is granted, one chunk of a streamed body at a time, against a
// receiver that holds a message's credit back until it reaches a quarter of the window.
struct CreditedSender {
    Fixture f{{}, [](const protocol::Message& m) { return m.is<protocol::UploadStart>(); }};
    // Signed, so a sender that overspent would show a negative number instead of wrapping round to
    // a huge one.
    std::int64_t credit = TransportLimits{}.message_credit;
    std::uint32_t next_chunk = 1;
    int updates = 0;

    CreditedSender() {
        const auto upload =
            metadata_of(protocol::UploadStart{.task_id = "t1", .session_id = kSession, .dst_dir = "in"});
        f.accept(frame(FrameKind::RequestStart, kA));
        f.accept(message_start(kA, 0, upload.size(), std::nullopt));
        // Only this frame goes through send, because the two start frames spend no credit.
        take(send(frame(FrameKind::MetadataChunk, kA, 0, 0, upload)));
    }
    std::vector<InboundEvent> send(RequestFrame chunk) {
        // Spent before the frame is handed over, as a real sender would; whatever the receiver
        // grants in reply is added by take.
        --credit;
        return f.accept(std::move(chunk));
    }
    // One body chunk; false if its credit was held back.
    bool send_chunk() {
        // One payload for all: a round of the window must stay short for the window to keep growing.
        static const auto payload = test::pattern(kMaxFramePayload);
        return take(send(frame(FrameKind::BodyChunk, kA, 0, next_chunk++, payload)));
    }
    bool take(std::vector<InboundEvent> events) {
        bool granted = false;
        for (auto& sent : only<FrameToSend>(events)) {
            credit += *window_update_credit(sent.frame);
            ++updates;
            granted = true;
        }
        return granted;
    }
    // For updates that fall due on the clock instead of in reply to a chunk. It adds them to the
    // credit and returns their sum, but leaves the count of updates alone.
    std::uint32_t take(std::vector<RequestFrame> frames) {
        std::uint32_t total = 0;
        for (auto& update : frames) {
            total += *window_update_credit(update);
            credit += *window_update_credit(update);
        }
        return total;
    }
};

TEST(InboundMultiplexerTest, CreditGoesBackInBatchesAndNoneIsLost) {
    CreditedSender s;
    // A sender that keeps up never runs dry, and it gets its credit in far fewer updates than chunks.
    for (int i = 0; i < 400; ++i) {
        // Checked before each chunk: holding credit back must never leave the sender with nothing
        // to spend.
        ASSERT_GT(s.credit, 0) << "chunk " << i;
        s.send_chunk();
    }
    // Fewer than 100 updates for 400 chunks means that on average an update returns the credit of
    // more than four chunks.
    EXPECT_LT(s.updates, 100);

    // It pauses with credit held back: that credit falls due after the hold, not before.
    for (int sent = 0; s.send_chunk(); ++sent)
        ASSERT_LT(sent, 1000) << "no credit was held back";
    const auto due = s.f.mux->credit_due();
    ASSERT_TRUE(due);
    // Asks one nanosecond early and gets nothing, then exactly on time and gets the credit: the
    // due time itself counts as due.
    EXPECT_TRUE(s.f.mux->take_due_credit(*due - std::chrono::nanoseconds(1)).empty());
    EXPECT_GT(s.take(s.f.mux->take_due_credit(*due)), 0u);
    EXPECT_FALSE(s.f.mux->credit_due());

    // Credit held at the message's end goes back with it: the sender has its whole window again.
    s.send_chunk();
    s.send_chunk();
    const auto window = s.credit;
    auto end = s.f.accept(frame(FrameKind::MessageEnd, kA));
    // Takes out only the received message, so the window updates in the same list are still whole
    // for take on the next line.
    EXPECT_EQ(only<MessageReceived>(end).size(), 1u);
    s.take(std::move(end));
    EXPECT_GT(s.credit, window);
    EXPECT_FALSE(s.f.mux->credit_due());
}

// Credit held for a request dropped on this side goes back at once: the peer spent connection credit
// on those chunks.
TEST(InboundMultiplexerTest, ADroppedRequestGivesItsHeldCreditBack) {
    CreditedSender s;
    // Lets the window grow first. At four chunks a quarter is a single chunk, so every chunk would
    // be paid back at once and there would be nothing held to test.
    for (int i = 0; i < 200; ++i)
        s.send_chunk();
    for (int sent = 0; s.send_chunk(); ++sent)
        ASSERT_LT(sent, 1000) << "no credit was held back";
    const auto before = s.credit;
    s.f.mux->discard_request(kA);
    const auto due = s.f.mux->credit_due();
    ASSERT_TRUE(due);
    // A due time that is not in the future lets the owner collect the credit straight away instead
    // of waiting out the hold.
    EXPECT_LE(*due, std::chrono::steady_clock::now());
    EXPECT_GT(s.take(s.f.mux->take_due_credit(std::chrono::steady_clock::now())), 0u);
    EXPECT_GT(s.credit, before);
    EXPECT_FALSE(s.f.mux->credit_due());
}

TEST(SpoolBudgetTest, ConnectionThenProcessLimits) {
    SpoolBudget small(2, 100);
    ASSERT_TRUE(small.reserve(60));
    // 60 + 41 is 101, one over the quota of 100. A refused reservation adds nothing.
    EXPECT_EQ(small.reserve(41).error().message(),
              "transport resource limit exceeded: inbound spool quota exceeded");
    // The largest 64-bit value would wrap a plain sum round to 59, which is under the quota, so
    // this holds only if the check allows for overflow.
    EXPECT_EQ(small.reserve(~0ULL).error().message(),
              "transport resource limit exceeded: inbound spool quota exceeded");
    ASSERT_TRUE(small.take_slot());
    ASSERT_TRUE(small.take_slot());
    EXPECT_EQ(small.take_slot().error().message(),
              "transport resource limit exceeded: too many concurrent spooled bodies");
    // Releases more than was taken: 1000 bytes against 60, and three slots against two. The
    // process totals must go down only by what was really held, or the check on them below fails.
    small.release(1000, true);  // never below zero
    small.release(0, true);
    small.release(0, true);
    EXPECT_EQ(small.usage(), SpoolBudget::Usage{});
    EXPECT_EQ(SpoolBudget::process_usage(), SpoolBudget::Usage{});

    // Four connections of 4 GiB fill the process's 16 GiB; a fifth is refused and keeps nothing.
    std::vector<std::unique_ptr<SpoolBudget>> connections;
    for (int i = 0; i < 4; ++i) {
        connections.push_back(std::make_unique<SpoolBudget>(TransportLimits{}));
        ASSERT_TRUE(connections.back()->reserve(4294967296ULL));
    }
    SpoolBudget fifth(TransportLimits{});
    // One byte is well within the fifth connection's own quota, so the process limit is what
    // refuses it. Its own count must then be back at zero, or the failed attempt would eat into
    // its quota.
    EXPECT_EQ(fifth.reserve(1).error().message(),
              "transport resource limit exceeded: process-wide inbound spool quota exceeded");
    EXPECT_EQ(fifth.usage().bytes, 0u);
    // Eight connections of eight files fill the process's 64.
    std::vector<std::unique_ptr<SpoolBudget>> slots;
    // Separate budgets from the four above, which hold bytes but no slots. Together they take 8 *
    // 8 = 64 slots.
    for (int c = 0; c < 8; ++c) {
        slots.push_back(std::make_unique<SpoolBudget>(TransportLimits{}));
        for (int i = 0; i < 8; ++i)
            ASSERT_TRUE(slots.back()->take_slot());
    }
    EXPECT_EQ(fifth.take_slot().error().message(),
              "transport resource limit exceeded: process-wide concurrent spool limit exceeded");
    EXPECT_EQ(fifth.usage().files, 0u);
    // The process totals outlive this test, so everything taken is given back in the same amounts;
    // leftovers would break other tests that expect zero.
    for (auto& c : connections)
        c->release(4294967296ULL, false);
    for (auto& c : slots)
        for (int i = 0; i < 8; ++i)
            c->release(0, true);
    EXPECT_EQ(SpoolBudget::process_usage(), SpoolBudget::Usage{});
}

}  // namespace
}  // namespace quarn::transport
