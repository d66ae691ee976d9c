#pragma once
// "VTX1" chunking of compact binary frames. A frame longer than 61440 bytes travels as chunks of at
// most 61440 payload bytes behind a 21-byte header (all integers little-endian):
//
//   0  "VTX1"
//   4  flags u8: bit 0 first chunk, bit 1 last chunk (other bits ignored)
//   5  total length of the frame, u64
//  13  offset of this chunk's payload within the frame, u64
//  21  payload
//
// The chunks of one frame arrive in order with no other binary frame between them; each receiving
// connection owns one TransportBinaryFrameDecoder that puts them back together.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/protocol/binary_frame.hpp"

namespace quarn::core::protocol {

inline constexpr std::string_view kChunkMagic = "VTX1";
inline constexpr std::size_t kChunkHeaderLen = 21;
inline constexpr std::size_t kMaxChunkPayload = 61440;
inline constexpr std::uint8_t kChunkFirst = 1;
inline constexpr std::uint8_t kChunkLast = 2;

// Largest frame a decoder reassembles unless told otherwise. The declared total of a first chunk is
// refused above it before any memory is reserved.
inline constexpr std::uint64_t kDefaultMaxReassembledFrame = 128ull * 1024 * 1024;

// The frame itself when it is at most 61440 bytes long, else its chunks in order.
std::vector<FrameBytes> cut_binary_frame(FrameBytes frame);

// Nothing when the message has no binary frame (send it as JSON), else what to send, in order.
std::optional<std::vector<FrameBytes>> to_transport_binary_frames(const Message& message);

class TransportBinaryFrameDecoder {
public:
    explicit TransportBinaryFrameDecoder(std::uint64_t max_frame_bytes = kDefaultMaxReassembledFrame)
        : max_frame_bytes_(max_frame_bytes) {}

    // One received binary message: a whole frame or one chunk. Gives the decoded message, nothing
    // while chunks of the frame are still missing, or an error. Errors of from_transport_binary pass
    // through unchanged. A refused chunk leaves a pending frame as it was, so the right next chunk
    // can still complete it; a last chunk ends the pending frame whatever its outcome.
    expected<std::optional<Message>, BinaryFrameError> decode_message_frame(FrameView bytes);

    bool pending() const { return pending_.has_value(); }
    std::uint64_t pending_total() const { return total_; }
    std::uint64_t received() const { return received_; }

private:
    std::uint64_t max_frame_bytes_;
    std::optional<FrameBytes> pending_;
    std::uint64_t total_ = 0;
    std::uint64_t received_ = 0;
};

}  // namespace quarn::core::protocol
