/*
 * Splits encoded messages that exceed the chunk payload limit and reassembles them on the
 * receiving side. Each chunk repeats the total length and gives its own offset, which lets the
 * decoder check continuations against the bytes it has gathered. The decoder is fed one binary
 * frame at a time and keeps the buffer, the declared total and the received count between calls.
 * It handles one chunked message at a time, with chunks in order, and returns an empty optional
 * until the last one arrives.
 */
#include "core/protocol/chunk.hpp"

#include <algorithm>
#include <cstring>

#include "core/protocol/binary_frame_parts.hpp"

namespace quarn::core::protocol {

namespace {

BinaryFrameError error(std::string text) {
    return BinaryFrameError{std::move(text), {}};
}

// Does no bounds check: the caller must have made sure that 8 bytes follow `pos`, as the header
// length test in decode_message_frame does.
std::uint64_t u64_at(FrameView bytes, std::size_t pos) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i)
        value |= static_cast<std::uint64_t>(bytes[pos + i]) << (8 * i);
    return value;
}

using Decoded = expected<std::optional<Message>, BinaryFrameError>;

// The extra optional layer separates a finished message from a successful call that only stored a
// chunk.
Decoded decode_whole(FrameView frame) {
    auto message = from_transport_binary(frame);
    if (!message) return unexpected(std::move(message).error());
    return std::optional<Message>(std::move(*message));
}

std::string ended_early(std::uint64_t received, std::uint64_t total) {
    return "Chunked binary frame ended early: received " + std::to_string(received) + " of " +
           std::to_string(total) + " bytes";
}

// Chunks of the frame made of `head` followed by `tail`, each payload copied once from wherever its
// bytes are.
std::vector<FrameBytes> cut_parts(FrameView head, FrameView tail) {
    const std::size_t total = head.size() + tail.size();
    std::vector<FrameBytes> out;
    // Rounds up, so a partly filled last chunk is counted as well.
    out.reserve((total + kMaxChunkPayload - 1) / kMaxChunkPayload);
    for (std::size_t start = 0; start < total; start += kMaxChunkPayload) {
        const std::size_t end = std::min(start + kMaxChunkPayload, total);
        // A middle chunk carries neither flag; a chunk that covers the whole frame would carry
        // both.
        std::uint8_t flags = start == 0 ? kChunkFirst : 0;
        if (end == total) flags |= kChunkLast;
        FrameBytes chunk;
        chunk.reserve(kChunkHeaderLen + (end - start));
        append_magic(chunk, kChunkMagic);
        append_u8(chunk, flags);
        append_u64(chunk, total);
        append_u64(chunk, start);
        // `start` and `end` count across head and tail as if they were joined, so one chunk may
        // draw on both. With a 30-byte head and, say, 100-byte payloads, the first chunk takes all
        // 30 head bytes and tail bytes 0 to 69; the second skips the head and starts at tail byte
        // 70.
        if (start < head.size()) {
            const FrameView from_head = head.subspan(start, std::min(end, head.size()) - start);
            chunk.insert(chunk.end(), from_head.begin(), from_head.end());
        }
        if (end > head.size()) {
            const std::size_t from = std::max(start, head.size()) - head.size();
            const FrameView from_tail = tail.subspan(from, end - head.size() - from);
            chunk.insert(chunk.end(), from_tail.begin(), from_tail.end());
        }
        out.push_back(std::move(chunk));
    }
    return out;
}

}  // namespace

// A frame within the limit is moved out unchanged, with no chunk header, which the decoder accepts
// as a whole frame.
std::vector<FrameBytes> cut_binary_frame(FrameBytes frame) {
    if (frame.size() <= kMaxChunkPayload) {
        std::vector<FrameBytes> out;
        out.push_back(std::move(frame));
        return out;
    }
    return cut_parts(frame, {});
}

std::optional<std::vector<FrameBytes>> to_transport_binary_frames(const Message& message) {
    std::optional<BinaryFrameParts> parts = encode_binary_frame_parts(message);
    if (!parts) return std::nullopt;
    // The tail still points into the message here; cut_parts copies it, so the returned chunks do
    // not depend on the message.
    if (parts->size() > kMaxChunkPayload) return cut_parts(parts->head, parts->tail);
    std::vector<FrameBytes> out;
    out.push_back(join_binary_frame_parts(std::move(*parts)));
    return out;
}

Decoded TransportBinaryFrameDecoder::decode_message_frame(FrameView bytes) {
    const bool chunk = bytes.size() >= kChunkMagic.size() &&
                       std::memcmp(bytes.data(), kChunkMagic.data(), kChunkMagic.size()) == 0;
    if (!chunk) {
        if (pending_)
            return unexpected(error("Received non-chunked binary frame while a chunked message is pending"));
        return decode_whole(bytes);
    }
    if (bytes.size() < kChunkHeaderLen) {
        return unexpected(error("Chunked binary frame too short: expected at least " +
                                std::to_string(kChunkHeaderLen) + " bytes, got " +
                                std::to_string(bytes.size())));
    }
    // The positions mirror the order in which cut_parts writes: flags after the 4 magic bytes, the
    // total at 5, the offset at 13.
    const std::uint8_t flags = bytes[4];
    const std::uint64_t total = u64_at(bytes, 5);
    const std::uint64_t offset = u64_at(bytes, 13);
    const FrameView payload = bytes.subspan(kChunkHeaderLen);
    const std::uint64_t len = payload.size();

    if (flags & kChunkFirst) {
        if (offset != 0) {
            return unexpected(
                error("Chunked binary frame start offset must be 0, got " + std::to_string(offset)));
        }
        if (pending_) {
            return unexpected(error("Received chunked binary frame start while another message is pending"));
        }
        if (len > total) {
            return unexpected(error("Chunked binary frame start payload exceeds declared length: " +
                                    std::to_string(len) + " > " + std::to_string(total)));
        }
        // Has to precede the reserve below, because the total is whatever the sender declared and
        // would otherwise set the size of the allocation.
        if (total > max_frame_bytes_) {
            return unexpected(error("Chunked binary frame declares " + std::to_string(total) +
                                    " bytes, more than the limit of " + std::to_string(max_frame_bytes_)));
        }
        if (flags & kChunkLast) {
            // A frame in one chunk: nothing to keep, decode straight from the message.
            if (len != total) return unexpected(error(ended_early(len, total)));
            return decode_whole(payload);
        }
        FrameBytes buffer;
        // Reserving the full total up front lets the later chunks be appended without
        // reallocating.
        buffer.reserve(static_cast<std::size_t>(total));
        buffer.assign(payload.begin(), payload.end());
        pending_ = std::move(buffer);
        total_ = total;
        received_ = len;
        return std::optional<Message>();
    }

    // The checks from here on come before any change to the state, so a rejected continuation
    // leaves the pending message as it was.
    if (!pending_) return unexpected(error("Received chunk continuation without a pending chunked message"));
    if (total != total_) {
        return unexpected(error("Chunked binary frame total length changed mid-stream: " +
                                std::to_string(total) + " != " + std::to_string(total_)));
    }
    if (offset != received_) {
        return unexpected(error("Chunked binary frame offset mismatch: expected " +
                                std::to_string(received_) + ", got " + std::to_string(offset)));
    }
    // received_ never exceeds total_, so the subtraction cannot wrap, while adding a length to a
    // count might. With 900 of 1000 bytes received, a payload of up to 100 is accepted.
    if (len > total_ - received_) {
        return unexpected(error("Chunked binary frame exceeds declared length: " + std::to_string(received_) +
                                " + " + std::to_string(len) + " > " + std::to_string(total_)));
    }
    pending_->insert(pending_->end(), payload.begin(), payload.end());
    received_ += len;
    if (!(flags & kChunkLast)) return std::optional<Message>();

    // The state is cleared before the length check and the decoding, so the decoder can take a new
    // message even if this one fails. The two counts are copied first because the error text needs
    // them.
    FrameBytes frame = std::move(*pending_);
    pending_.reset();
    const std::uint64_t received = received_, total_len = total_;
    total_ = received_ = 0;
    if (received != total_len) return unexpected(error(ended_early(received, total_len)));
    return decode_whole(frame);
}

}  // namespace quarn::core::protocol
