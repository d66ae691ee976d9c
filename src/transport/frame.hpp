#pragma once
// RequestFrame: one "VRQ1" frame of the request transport. Each travels as the plaintext of one
// encrypted WebSocket message, behind the transport type byte 3 that the connection code adds.
//
// Layout (little-endian): magic "VRQ1" | version 1 | kind | flags u16 (0) | request id (16 bytes) |
// message sequence u32 | chunk index u32 | payload length u32 | total length u64 (all ones: absent) |
// payload. Header 44 bytes, whole frame at most 61440.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "transport/error.hpp"
#include "transport/id.hpp"
#include "transport/limits.hpp"

namespace quarn::transport {

enum class FrameKind : std::uint8_t {
    RequestStart = 1,   // the opener's side of a request
    ResponseStart = 2,  // the answering side, same id
    MessageStart = 3,   // payload: metadata length u64; total: body length (absent: unknown)
    MetadataChunk = 4,
    BodyChunk = 5,
    MessageEnd = 6,
    RequestEnd = 7,
    Cancel = 8,         // payload: reason text
    Error = 9,          // payload: error text
    WindowUpdate = 10,  // payload: credit u32
};

inline constexpr std::uint64_t kAbsentTotalLength = ~std::uint64_t{0};

struct RequestFrame {
    FrameKind kind = FrameKind::RequestStart;
    std::uint16_t flags = 0;
    RequestId request_id;
    std::uint32_t message_sequence = 0;
    std::uint32_t chunk_index = 0;
    std::uint32_t payload_length = 0;  // kept equal to payload.size() by create()
    std::optional<std::uint64_t> total_length;
    std::vector<std::uint8_t> payload;

    // FrameTooLarge {61396, size} for a longer payload.
    static quarn::expected<RequestFrame, TransportError> create(FrameKind kind, RequestId id,
                                                                std::uint32_t message_sequence,
                                                                std::uint32_t chunk_index,
                                                                std::optional<std::uint64_t> total_length,
                                                                std::vector<std::uint8_t> payload);
    // Kind 10 with the credit as its 4-byte payload.
    static RequestFrame window_update(RequestId id, std::uint32_t message_sequence, std::uint32_t credit);

    std::size_t encoded_size() const noexcept { return kFrameHeaderBytes + payload.size(); }
    // Appends the frame to `out`. Fails with InvalidFlags, PayloadLengthMismatch or FrameTooLarge.
    quarn::expected<void, TransportError> encode_into(std::vector<std::uint8_t>& out) const;
    quarn::expected<std::vector<std::uint8_t>, TransportError> encode() const;

    // Parses the bytes after the transport type byte; see the checks in frame.cpp.
    static quarn::expected<RequestFrame, TransportError> decode(std::span<const std::uint8_t> bytes);

    bool operator==(const RequestFrame&) const = default;
};

// The payload of a Cancel or Error frame: at most the first 61396 bytes of the text, never cut inside
// a UTF-8 sequence.
std::vector<std::uint8_t> bounded_control_payload(std::string_view text);

}  // namespace quarn::transport
