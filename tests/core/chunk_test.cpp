// "VTX1" chunking: where frames are cut, the chunk headers, and reassembly with every refusal leaving
// a pending frame intact so that the right next chunk still completes it.

#include "core/protocol/chunk.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/protocol/messages.hpp"

namespace proto = quarn::core::protocol;
using proto::FrameBytes;
using proto::Message;

namespace {

// Every message built here carries this one fixed id, so two messages made from the same arguments
// compare equal after a trip through the codec.
quarn::core::SessionId test_id() {
    std::array<std::uint8_t, 16> b{};
    b.fill(0xab);
    return quarn::core::SessionId(b);
}

// An Output whose frame is exactly `frame_len` bytes (28 of header and offset, then data).
Message output_of_frame_len(std::size_t frame_len, std::uint8_t salt = 0) {
    // The subtraction is unsigned, so frame_len must be at least 28. Exactly 28 gives an Output
    // with no data, while a smaller value would wrap to a huge size.
    std::vector<std::uint8_t> data(frame_len - 28);
    // The pattern takes 256 distinct values before it repeats, because 7 is odd. Data that lands a
    // few bytes off its place therefore no longer compares equal.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + salt);
    return proto::Output{test_id(), 1000, std::move(data)};
}

// Reads the value low byte first, so 61441 (0xF001) is stored as 01 F0 followed by six zero bytes.
// The cast before the shift matters: a plain byte is promoted to int, which cannot be shifted by
// 32 or more.
std::uint64_t u64_at(const FrameBytes& b, std::size_t pos) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i)
        v |= static_cast<std::uint64_t>(b[pos + i]) << (8 * i);
    return v;
}

// Builds a chunk by hand and checks nothing, so tests can state totals and offsets that contradict
// the payload. Flag 1 marks the start, 2 the last chunk, 3 a chunk that is both, and 0 one in the
// middle.
FrameBytes chunk(std::uint8_t flags, std::uint64_t total, std::uint64_t offset, const FrameBytes& payload) {
    FrameBytes out = {'V', 'T', 'X', '1', flags};
    // The total is written before the offset, which puts them at bytes 5 and 13 and the payload at
    // byte 21, the positions the cutting test reads back.
    for (std::uint64_t v : {total, offset})
        for (int i = 0; i < 8; ++i)
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

FrameBytes slice(const FrameBytes& b, std::size_t from, std::size_t to) {
    return FrameBytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                      b.begin() + static_cast<std::ptrdiff_t>(to));
}

// Feeds the bytes to the decoder and folds the three outcomes into one string. The result holds an
// optional: an error gives its text, an empty optional gives "incomplete", and a filled one gives
// "message". The call advances the decoder, so the order of calls within a test matters.
std::string error_of(proto::TransportBinaryFrameDecoder& d, const FrameBytes& bytes) {
    auto r = d.decode_message_frame(bytes);
    if (r) return *r ? "message" : "incomplete";
    return r.error().message;
}

TEST(Chunk, FramesAreCutAtTheirLimit) {
    // 61440 bytes is the largest frame sent uncut. The limit counts the frame itself, so a full
    // chunk is 21 bytes longer than that.
    const Message fits = output_of_frame_len(61440);
    auto frames = proto::to_transport_binary_frames(fits);
    ASSERT_TRUE(frames.has_value());
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_EQ((*frames)[0], *proto::to_binary_frame(fits));  // uncut, no header

    // One byte over the limit gives two chunks with payloads of 61440 bytes and 1 byte.
    const Message over = output_of_frame_len(61441);
    const FrameBytes whole = *proto::to_binary_frame(over);
    frames = proto::to_transport_binary_frames(over);
    ASSERT_EQ(frames->size(), 2u);
    const FrameBytes& a = (*frames)[0];
    const FrameBytes& b = (*frames)[1];
    EXPECT_EQ(std::string(a.begin(), a.begin() + 4), "VTX1");
    EXPECT_EQ(a[4], 1);
    EXPECT_EQ(b[4], 2);
    // Both headers repeat the length of the whole frame, and the offset counts frame bytes without
    // chunk headers, so the second chunk starts at 61440 and not at 61461.
    EXPECT_EQ(u64_at(a, 5), 61441u);
    EXPECT_EQ(u64_at(b, 5), 61441u);
    EXPECT_EQ(u64_at(a, 13), 0u);
    EXPECT_EQ(u64_at(b, 13), 61440u);
    EXPECT_EQ(a.size(), 21u + 61440u);
    EXPECT_EQ(b.size(), 21u + 1u);
    EXPECT_EQ(slice(a, 21, a.size()), slice(whole, 0, 61440));
    EXPECT_EQ(b[21], whole.back());

    // Two full chunks: the last one is flagged last and still carries a whole payload.
    frames = proto::to_transport_binary_frames(output_of_frame_len(122880));
    // 122880 is exactly twice 61440. A cutter that closed the message with an extra empty chunk
    // would return three here.
    ASSERT_EQ(frames->size(), 2u);
    EXPECT_EQ((*frames)[1][4], 2);
    EXPECT_EQ((*frames)[1].size(), 21u + 61440u);

    // A Ping has no binary frame, so there is nothing to cut and the call yields no value.
    EXPECT_FALSE(proto::to_transport_binary_frames(proto::Ping{}).has_value());
}

TEST(Chunk, ChunksOfAMessageAreTheCutOfItsWholeFrame) {
    // Raw payloads go straight from the message into chunks; chunk boundaries may fall in the fixed
    // part, in the payload, or both within one chunk.
    using quarn::core::FileDiffRange;
    // The ranges alone exceed one chunk, so the first cut falls before the data. The second chunk
    // carries the rest of the ranges and the beginning of the data, and the cut at 122880 falls
    // inside the data.
    proto::FileContent big_head{test_id(), "f", std::vector<std::uint8_t>(70000, 0x5a), {}, std::nullopt};
    big_head.diff_ranges.assign(9000, FileDiffRange{1, 2});  // 72 KB before the data
    proto::PathContentList listing{test_id(), "/", {}, 1};
    listing.items.assign(20000, quarn::core::FileListItem{"name", true, false, true});
    for (const Message& m : {output_of_frame_len(61441), output_of_frame_len(200000), Message(big_head),
                             Message(listing), Message(proto::SaveFile{test_id(), "p", {}})}) {
        SCOPED_TRACE(m.msg_name());
        // Cutting the complete frame serves as the reference. The direct path must match it byte
        // for byte, including the number of chunks and the case of an empty SaveFile that needs no
        // cut.
        EXPECT_EQ(*proto::to_transport_binary_frames(m), proto::cut_binary_frame(*proto::to_binary_frame(m)));
    }
}

TEST(Chunk, ChunksOfAFrameReassembleIntoTheMessage) {
    // The lengths cover an uncut frame, a frame of two chunks, and one of 184337 bytes that needs
    // four, the last with a payload of 17 bytes.
    for (std::size_t len : {std::size_t{100}, std::size_t{61441}, std::size_t{3 * 61440 + 17}}) {
        SCOPED_TRACE(len);
        const Message m = output_of_frame_len(len, static_cast<std::uint8_t>(len));
        proto::TransportBinaryFrameDecoder d;
        const auto frames = *proto::to_transport_binary_frames(m);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            auto r = d.decode_message_frame(frames[i]);
            ASSERT_TRUE(r.has_value()) << r.error().message;
            // Until the final frame arrives the decoder must succeed without a message and stay
            // pending. The message may come out with the last frame and no earlier.
            if (i + 1 < frames.size()) {
                EXPECT_FALSE(r->has_value());
                EXPECT_TRUE(d.pending());
            } else {
                ASSERT_TRUE(r->has_value());
                EXPECT_EQ(**r, m);
            }
        }
        EXPECT_FALSE(d.pending());
    }
}

TEST(Chunk, SingleAndEmptyChunksAreAccepted) {
    const Message m = output_of_frame_len(40);
    const FrameBytes frame = *proto::to_binary_frame(m);
    proto::TransportBinaryFrameDecoder d;

    // Flag 3 makes the chunk both start and end, so the message is returned at once and nothing
    // stays pending for the steps below.
    auto r = d.decode_message_frame(chunk(3, frame.size(), 0, frame));
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ(**r, m);

    // A header with no payload starts the frame; a continuation carries it all.
    EXPECT_EQ(error_of(d, chunk(1, frame.size(), 0, {})), "incomplete");
    // The offset is still 0, because the empty start chunk added no bytes and the decoder expects
    // the count received so far.
    EXPECT_EQ(error_of(d, chunk(2, frame.size(), 0, frame)), "message");
    EXPECT_FALSE(d.pending());
}

TEST(Chunk, RefusedChunksLeaveThePendingFrameIntact) {
    const Message m = output_of_frame_len(61441 + 500);
    const auto frames = *proto::to_transport_binary_frames(m);
    const std::uint64_t total = 61441 + 500;
    const FrameBytes first_payload = slice(frames[0], 21, frames[0].size());

    proto::TransportBinaryFrameDecoder d;
    // Leaves 61440 of 61941 bytes received. The cases below are all judged against this state, and
    // 501 bytes are still missing.
    ASSERT_EQ(error_of(d, frames[0]), "incomplete");

    struct Case {
        std::string name;
        FrameBytes bytes;
        std::string error;
    };
    // Every entry is refused while the frame is pending, and the exact text shows which check
    // answered. The start at offset 5 is reported for its offset and not for the pending message,
    // so that check comes first. Three entries carry the last flag, yet a refusal for total,
    // offset or length does not end the frame. In the last entry 61440 + 1002 gives 62442, past
    // the declared 61941.
    const std::vector<Case> cases = {
        {"uncut frame", *proto::to_binary_frame(output_of_frame_len(30)),
         "Received non-chunked binary frame while a chunked message is pending"},
        {"short header", slice(frames[1], 0, 20),
         "Chunked binary frame too short: expected at least 21 bytes, got 20"},
        {"second start", frames[0], "Received chunked binary frame start while another message is pending"},
        {"start at an offset", chunk(1, total, 5, {}), "Chunked binary frame start offset must be 0, got 5"},
        {"total changed", chunk(2, total + 1, 61440, {1}),
         "Chunked binary frame total length changed mid-stream: 61942 != 61941"},
        {"repeated chunk", chunk(0, total, 0, first_payload),
         "Chunked binary frame offset mismatch: expected 61440, got 0"},
        {"gap", chunk(2, total, 61450, {1}),
         "Chunked binary frame offset mismatch: expected 61440, got 61450"},
        {"past the end", chunk(2, total, 61440, FrameBytes(1002, 0)),
         "Chunked binary frame exceeds declared length: 61440 + 1002 > 61941"},
    };
    // The cases share one decoder, so state changed by one refusal would also show in the cases
    // after it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(d, c.bytes), c.error);
        EXPECT_TRUE(d.pending());
        EXPECT_EQ(d.received(), 61440u);
    }

    auto r = d.decode_message_frame(frames[1]);
    // A result may hold a value and still no message. The error is read just when there is no
    // value, since it does not exist otherwise.
    ASSERT_TRUE(r.has_value() && r->has_value()) << (r ? "" : r.error().message);
    EXPECT_EQ(**r, m);
}

TEST(Chunk, RefusalsWithNothingPending) {
    proto::TransportBinaryFrameDecoder d;
    EXPECT_EQ(error_of(d, chunk(2, 10, 0, {1})),
              "Received chunk continuation without a pending chunked message");
    EXPECT_EQ(error_of(d, chunk(1, 2, 0, {1, 2, 3})),
              "Chunked binary frame start payload exceeds declared length: 3 > 2");
    // This chunk is start and end at once, so being short is final: 30 bytes arrived where 50 were
    // declared, and no later chunk could supply the rest.
    EXPECT_EQ(error_of(d, chunk(3, 50, 0, FrameBytes(30, 0))),
              "Chunked binary frame ended early: received 30 of 50 bytes");
    // A declared length beyond the limit is refused before anything is reserved for it.
    EXPECT_EQ(error_of(d, chunk(1, std::uint64_t{1} << 62, 0, {})),
              "Chunked binary frame declares 4611686018427387904 bytes, more than the limit of 134217728");
    // The limit is inclusive: with 1000 as the limit a declared total of 1001 is refused and 1000
    // is accepted.
    proto::TransportBinaryFrameDecoder small(1000);
    EXPECT_EQ(error_of(small, chunk(1, 1001, 0, {})),
              "Chunked binary frame declares 1001 bytes, more than the limit of 1000");
    EXPECT_EQ(error_of(small, chunk(1, 1000, 0, {})), "incomplete");
    EXPECT_FALSE(d.pending());
}

TEST(Chunk, TheLastChunkEndsTheFrameWhateverItsOutcome) {
    const Message m = output_of_frame_len(70000);
    const auto frames = *proto::to_transport_binary_frames(m);

    // A last chunk that leaves the frame short drops it.
    proto::TransportBinaryFrameDecoder d;
    ASSERT_EQ(error_of(d, frames[0]), "incomplete");
    // Total and offset are right, so the chunk is taken in and its last flag then ends the frame
    // at 61440 + 2 bytes. This differs from a chunk refused for its header fields, which leaves
    // the pending frame alone.
    EXPECT_EQ(error_of(d, chunk(2, 70000, 61440, {1, 2})),
              "Chunked binary frame ended early: received 61442 of 70000 bytes");
    EXPECT_FALSE(d.pending());

    // A reassembled frame that does not decode reports the frame's own error.
    FrameBytes bad = *proto::to_binary_frame(m);
    // Overwriting the magic in place turns the frame into another kind without changing its
    // length, so it still cuts into two chunks.
    bad[0] = 'V', bad[1] = 'T', bad[2] = 'I', bad[3] = '1';
    bad[20] = 9;  // cursor marker
    const auto bad_chunks = proto::cut_binary_frame(bad);
    // The bad marker already lies in this first chunk, yet no error appears: the contents are
    // decoded once the frame is complete.
    ASSERT_EQ(error_of(d, bad_chunks[0]), "incomplete");
    EXPECT_EQ(error_of(d, bad_chunks[1]), "Unknown binary input cursor flag 9");
    EXPECT_FALSE(d.pending());

    // The decoder is idle again: an uncut frame goes straight through.
    EXPECT_EQ(error_of(d, *proto::to_binary_frame(output_of_frame_len(28))), "message");
}

}  // namespace
