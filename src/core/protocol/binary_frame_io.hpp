#pragma once
// The value encodings of compact binary frames: little-endian integers, strings as a u32 byte count
// followed by UTF-8, optional strings behind a marker byte (0 absent, 1 present), string lists as a
// u32 count followed by the strings.
//
// Writers append to a growing byte vector. Those that can fail return false and write nothing; the
// frame encoder then gives up on the frame and the message goes as JSON.
//
// Readers take the whole frame and a read position that they advance past what they read. On failure
// the position is left where it was and the error names what ran out or was malformed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "core/records/session_id.hpp"
#include "core/utf8.hpp"

namespace quarn::core::protocol {

using FrameBytes = std::vector<std::uint8_t>;
using FrameView = std::span<const std::uint8_t>;

// Why a frame could not be read. `message` is the text shown to users and logs; `cause` holds the
// underlying fault where one is attached (the JSON reader's error behind an invalid voice context).
struct BinaryFrameError {
    std::string message;
    std::string cause;
};

inline constexpr std::size_t kBinaryMagicLen = 4;
inline constexpr std::size_t kBinarySessionHeaderLen = 20;  // magic and the 16 bytes of the session id

// ---- Writing -----------------------------------------------------------------------------------------

void append_u8(FrameBytes& out, std::uint8_t value);
void append_u16(FrameBytes& out, std::uint16_t value);
void append_u64(FrameBytes& out, std::uint64_t value);
void append_f32(FrameBytes& out, float value);
void append_magic(FrameBytes& out, std::string_view magic);
void append_session_id(FrameBytes& out, const SessionId& id);
// Fails when the value does not fit in 32 bits.
bool append_u32(FrameBytes& out, std::uint64_t value);
// Fails when the length does not fit in 32 bits or the text is not valid UTF-8 (the peer would refuse
// the frame, so the sender finds out instead).
bool append_string(FrameBytes& out, std::string_view text);
bool append_optional_string(FrameBytes& out, const std::optional<std::string>& text);
// Fails when the count or any string does not fit.
bool append_lines(FrameBytes& out, const std::vector<std::string>& lines);

// ---- Reading -----------------------------------------------------------------------------------------

struct BinarySessionHeader {
    SessionId session_id;
    std::size_t position = kBinarySessionHeaderLen;  // where the fields start
};

// Checks that the frame holds the 20-byte header and starts with `magic`.
expected<BinarySessionHeader, BinaryFrameError> read_binary_session_header(FrameView frame,
                                                                           std::string_view magic);
expected<std::uint8_t, BinaryFrameError> read_u8(FrameView frame, std::size_t& pos);
expected<std::uint32_t, BinaryFrameError> read_u32(FrameView frame, std::size_t& pos);
expected<std::uint64_t, BinaryFrameError> read_u64(FrameView frame, std::size_t& pos);
expected<float, BinaryFrameError> read_f32(FrameView frame, std::size_t& pos);
// Checks the length against the remaining bytes and validates UTF-8.
expected<std::string, BinaryFrameError> read_string(FrameView frame, std::size_t& pos);
// A marker other than 0 or 1 is an error.
expected<std::optional<std::string>, BinaryFrameError> read_optional_string(FrameView frame,
                                                                            std::size_t& pos);
expected<std::vector<std::string>, BinaryFrameError> read_lines(FrameView frame, std::size_t& pos);

using core::find_invalid_utf8;

// How many elements to reserve for a list whose count came from a peer: never more than the bytes
// left could hold when each element takes at least `min_element_bytes`.
std::size_t bounded_reserve(std::uint64_t count, std::size_t remaining, std::size_t min_element_bytes);

}  // namespace quarn::core::protocol
