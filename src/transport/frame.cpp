/*
 * Builds, serialises and parses the frames of the request transport. create() and window_update()
 * fill a RequestFrame whose payload_length agrees with its payload; encode_into() checks that
 * agreement again, since the fields are public, and then appends the header fields in wire order.
 * decode() reads the same fields back at fixed offsets, so a change to their order or widths must
 * be made in both. The functions share no state, and malformed or oversized frames are reported as
 * TransportError values.
 */
#include "transport/frame.hpp"

#include <algorithm>
#include <cstring>

#include "transport/detail/bytes.hpp"

namespace quarn::transport {

namespace {

// Written by encode_into() and compared by decode(): input that starts with other bytes is refused
// with invalid_magic.
constexpr std::uint8_t kMagic[4] = {'V', 'R', 'Q', '1'};
constexpr std::uint8_t kVersion = 1;

}  // namespace

quarn::expected<RequestFrame, TransportError> RequestFrame::create(FrameKind kind, RequestId id,
                                                                   std::uint32_t message_sequence,
                                                                   std::uint32_t chunk_index,
                                                                   std::optional<std::uint64_t> total_length,
                                                                   std::vector<std::uint8_t> payload) {
    if (payload.size() > kMaxFramePayload) {
        return quarn::unexpected(TransportError::frame_too_large(kMaxFramePayload, payload.size()));
    }
    RequestFrame frame;
    frame.kind = kind;
    frame.request_id = id;
    frame.message_sequence = message_sequence;
    frame.chunk_index = chunk_index;
    // Read before the move below takes the vector's contents. A 3-byte payload gives
    // payload_length 3 and an encoded_size() of 47.
    frame.payload_length = static_cast<std::uint32_t>(payload.size());
    frame.total_length = total_length;
    frame.payload = std::move(payload);
    return frame;
}

RequestFrame RequestFrame::window_update(RequestId id, std::uint32_t message_sequence, std::uint32_t credit) {
    RequestFrame frame;
    frame.kind = FrameKind::WindowUpdate;
    frame.request_id = id;
    frame.message_sequence = message_sequence;
    detail::put_le<std::uint32_t>(frame.payload, credit);
    // Set by hand because this path bypasses create(): the u32 just appended is four bytes long,
    // and encode_into() refuses a frame whose length disagrees with its payload.
    frame.payload_length = 4;
    return frame;
}

quarn::expected<void, TransportError> RequestFrame::encode_into(std::vector<std::uint8_t>& out) const {
    // The checks come before the first write, so a refused frame leaves `out` as it was.
    if (flags != 0) return quarn::unexpected(TransportError::invalid_flags(flags));
    if (payload_length != payload.size()) {
        return quarn::unexpected(TransportError::payload_length_mismatch(payload_length, payload.size()));
    }
    if (encoded_size() > kMaxFrameBytes) {
        return quarn::unexpected(TransportError::frame_too_large(kMaxFrameBytes, encoded_size()));
    }
    out.reserve(out.size() + encoded_size());
    out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
    out.push_back(kVersion);
    out.push_back(static_cast<std::uint8_t>(kind));
    detail::put_le<std::uint16_t>(out, flags);
    out.insert(out.end(), request_id.bytes().begin(), request_id.bytes().end());
    detail::put_le<std::uint32_t>(out, message_sequence);
    detail::put_le<std::uint32_t>(out, chunk_index);
    detail::put_le<std::uint32_t>(out, payload_length);
    // An absent total goes out as all ones, which decode() turns back into an empty optional; a
    // present total of 0 stays distinct from it.
    detail::put_le<std::uint64_t>(out, total_length.value_or(kAbsentTotalLength));
    out.insert(out.end(), payload.begin(), payload.end());
    return {};
}

quarn::expected<std::vector<std::uint8_t>, TransportError> RequestFrame::encode() const {
    std::vector<std::uint8_t> out;
    auto done = encode_into(out);
    if (!done) return quarn::unexpected(done.error());
    return out;
}

quarn::expected<RequestFrame, TransportError> RequestFrame::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kFrameHeaderBytes) {
        return quarn::unexpected(TransportError::frame_too_short(kFrameHeaderBytes, bytes.size()));
    }
    if (bytes.size() > kMaxFrameBytes) {
        return quarn::unexpected(TransportError::frame_too_large(kMaxFrameBytes, bytes.size()));
    }
    const std::uint8_t* p = bytes.data();
    // The size check above guarantees the 44 header bytes, so the reads at fixed offsets below
    // need no bounds checks of their own.
    if (std::memcmp(p, kMagic, 4) != 0) return quarn::unexpected(TransportError::invalid_magic());
    if (p[4] != kVersion) return quarn::unexpected(TransportError::unsupported_version(p[4]));
    // Has to precede the cast to FrameKind further down, so that only the ten named kinds leave
    // this function.
    if (p[5] < 1 || p[5] > 10) return quarn::unexpected(TransportError::unknown_frame_kind(p[5]));
    const auto flags = detail::get_le<std::uint16_t>(p + 6);
    if (flags != 0) return quarn::unexpected(TransportError::invalid_flags(flags));
    std::array<std::uint8_t, 16> id{};
    std::copy(p + 8, p + 24, id.begin());
    RequestFrame frame;
    frame.request_id = RequestId(id);
    if (frame.request_id.is_zero()) return quarn::unexpected(TransportError::reserved_request_id());
    frame.payload_length = detail::get_le<std::uint32_t>(p + 32);
    // The lengths must match exactly, so truncated input and trailing bytes both fail: 50 bytes
    // leave 6 after the header, and a payload_length of 5 or 7 is refused.
    const std::size_t actual = bytes.size() - kFrameHeaderBytes;
    if (frame.payload_length != actual) {
        return quarn::unexpected(TransportError::payload_length_mismatch(frame.payload_length, actual));
    }
    frame.kind = static_cast<FrameKind>(p[5]);
    frame.message_sequence = detail::get_le<std::uint32_t>(p + 24);
    frame.chunk_index = detail::get_le<std::uint32_t>(p + 28);
    const auto total = detail::get_le<std::uint64_t>(p + 36);
    if (total != kAbsentTotalLength) frame.total_length = total;
    frame.payload.assign(p + kFrameHeaderBytes, p + bytes.size());
    return frame;
}

std::vector<std::uint8_t> bounded_control_payload(std::string_view text) {
    // A long text is shortened rather than refused, so a lengthy reason still fits the payload
    // limit that create() enforces.
    const std::string_view cut = detail::utf8_prefix(text, kMaxFramePayload);
    return std::vector<std::uint8_t>(cut.begin(), cut.end());
}

}  // namespace quarn::transport
