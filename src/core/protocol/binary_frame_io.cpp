/*
 * Values are written as little-endian bytes at the end of a growing vector and read back from a
 * view with a bounds check before each access. Integers pass through one pair of shift loops, and
 * floats travel as the bits of a 32-bit integer. The string and list functions are built on the
 * integer ones. Their writers cut the vector back to its entry size when a later piece fails, and
 * their readers advance a local position that reaches the caller's only on success.
 */
#include "core/protocol/binary_frame_io.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace quarn::core::protocol {

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Shifting the value, rather than copying its memory, gives the same byte order on every host: the
// 16-bit value 0x0102 is written as 02 01.
template <class T>
void append_le(FrameBytes& out, T value) {
    std::uint8_t bytes[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

template <class T>
T load_le(const std::uint8_t* p) {
    T value = 0;
    // The cast has to come before the shift. A bare byte is promoted to int, which is too narrow
    // for the shifts of up to 56 bits that a 64-bit value needs. Bounds are the caller's job.
    for (std::size_t i = 0; i < sizeof(T); ++i)
        value |= static_cast<T>(p[i]) << (8 * i);
    return value;
}

BinaryFrameError ended_while(std::string_view what) {
    return {"Binary frame ended while reading " + std::string(what), {}};
}

}  // namespace

// ---- Writing -----------------------------------------------------------------------------------------

void append_u8(FrameBytes& out, std::uint8_t value) {
    out.push_back(value);
}

void append_u16(FrameBytes& out, std::uint16_t value) {
    append_le(out, value);
}

void append_u64(FrameBytes& out, std::uint64_t value) {
    append_le(out, value);
}

// Keeps the bit pattern instead of converting the number: 1.0f becomes 0x3F800000, written as 00
// 00 80 3F.
void append_f32(FrameBytes& out, float value) {
    append_le(out, std::bit_cast<std::uint32_t>(value));
}

void append_magic(FrameBytes& out, std::string_view magic) {
    out.insert(out.end(), magic.begin(), magic.end());
}

void append_session_id(FrameBytes& out, const SessionId& id) {
    out.insert(out.end(), id.bytes().begin(), id.bytes().end());
}

// The parameter is 64 bits wide so that a container size arrives whole. With a 32-bit parameter, a
// size of 2^32 would turn into 0 before the check could see it.
bool append_u32(FrameBytes& out, std::uint64_t value) {
    if (value > kU32Max) return false;
    append_le(out, static_cast<std::uint32_t>(value));
    return true;
}

bool append_string(FrameBytes& out, std::string_view text) {
    // Both checks run before the first byte is written, so a refusal needs no rollback here.
    if (text.size() > kU32Max || find_invalid_utf8(text)) return false;
    append_le(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    return true;
}

bool append_optional_string(FrameBytes& out, const std::optional<std::string>& text) {
    if (!text) {
        out.push_back(0);
        return true;
    }
    // The marker is already in the vector when append_string refuses the text, so it has to be
    // taken back.
    const std::size_t mark = out.size();
    out.push_back(1);
    if (append_string(out, *text)) return true;
    out.resize(mark);
    return false;
}

bool append_lines(FrameBytes& out, const std::vector<std::string>& lines) {
    const std::size_t mark = out.size();
    bool ok = append_u32(out, lines.size());
    for (std::size_t i = 0; ok && i < lines.size(); ++i)
        ok = append_string(out, lines[i]);
    // Drops the count and the strings before the bad one: if the second of three lines is refused,
    // the first goes too.
    if (!ok) out.resize(mark);
    return ok;
}

// ---- Reading -----------------------------------------------------------------------------------------

expected<BinarySessionHeader, BinaryFrameError> read_binary_session_header(FrameView frame,
                                                                           std::string_view magic) {
    // Must stay ahead of the comparison and the id copy below, which read the first 20 bytes
    // unchecked.
    if (frame.size() < kBinarySessionHeaderLen) {
        return unexpected(BinaryFrameError{"Binary frame too short: expected at least " +
                                               std::to_string(kBinarySessionHeaderLen) + " bytes, got " +
                                               std::to_string(frame.size()),
                                           {}});
    }
    if (magic.size() != kBinaryMagicLen || std::memcmp(frame.data(), magic.data(), kBinaryMagicLen) != 0) {
        return unexpected(BinaryFrameError{"Invalid binary frame magic", {}});
    }
    std::array<std::uint8_t, 16> id{};
    std::copy_n(frame.data() + kBinaryMagicLen, id.size(), id.begin());
    return BinarySessionHeader{SessionId(id), kBinarySessionHeaderLen};
}

expected<std::uint8_t, BinaryFrameError> read_u8(FrameView frame, std::size_t& pos) {
    if (pos >= frame.size()) return unexpected(ended_while("byte"));
    return frame[pos++];
}

expected<std::uint32_t, BinaryFrameError> read_u32(FrameView frame, std::size_t& pos) {
    // The first test protects the subtraction, which is unsigned: with 10 bytes and a position of
    // 12 it would wrap to a huge number. At position 7, 3 bytes are left and the read fails.
    if (pos > frame.size() || frame.size() - pos < 4) return unexpected(ended_while("u32"));
    const auto value = load_le<std::uint32_t>(frame.data() + pos);
    pos += 4;
    return value;
}

expected<std::uint64_t, BinaryFrameError> read_u64(FrameView frame, std::size_t& pos) {
    if (pos > frame.size() || frame.size() - pos < 8) return unexpected(ended_while("u64"));
    const auto value = load_le<std::uint64_t>(frame.data() + pos);
    pos += 8;
    return value;
}

expected<float, BinaryFrameError> read_f32(FrameView frame, std::size_t& pos) {
    if (pos > frame.size() || frame.size() - pos < 4) return unexpected(ended_while("f32"));
    const auto bits = load_le<std::uint32_t>(frame.data() + pos);
    pos += 4;
    return std::bit_cast<float>(bits);
}

expected<std::string, BinaryFrameError> read_string(FrameView frame, std::size_t& pos) {
    // read_u32 moves this copy past the length even if the text then turns out to be cut short or
    // malformed; the caller's position stays at the length.
    std::size_t at = pos;
    auto len = read_u32(frame, at);
    if (!len) return unexpected(std::move(len).error());
    // Comparing with the remainder avoids computing at + *len, which could overflow where size_t
    // has 32 bits. The subtraction cannot wrap, since read_u32 left the position inside the frame.
    if (frame.size() - at < *len) return unexpected(ended_while("string"));
    const std::string_view text(reinterpret_cast<const char*>(frame.data() + at), *len);
    if (auto bad = find_invalid_utf8(text)) {
        return unexpected(BinaryFrameError{
            "Binary frame string is not valid UTF-8: invalid sequence at byte " + std::to_string(*bad), {}});
    }
    pos = at + *len;
    return std::string(text);
}

expected<std::optional<std::string>, BinaryFrameError> read_optional_string(FrameView frame,
                                                                            std::size_t& pos) {
    std::size_t at = pos;
    auto marker = read_u8(frame, at);
    if (!marker) return unexpected(std::move(marker).error());
    if (*marker == 0) {
        pos = at;
        return std::optional<std::string>();
    }
    if (*marker != 1) {
        return unexpected(BinaryFrameError{"Invalid optional string marker " + std::to_string(*marker), {}});
    }
    auto text = read_string(frame, at);
    if (!text) return unexpected(std::move(text).error());
    pos = at;
    return std::optional<std::string>(std::move(*text));
}

expected<std::vector<std::string>, BinaryFrameError> read_lines(FrameView frame, std::size_t& pos) {
    std::size_t at = pos;
    auto count = read_u32(frame, at);
    if (!count) return unexpected(std::move(count).error());
    std::vector<std::string> lines;
    // Even an empty string takes 4 bytes for its length, so a count of a million with 40 bytes
    // left reserves 10 slots. The loop still runs to the stated count and fails once the bytes run
    // out.
    lines.reserve(bounded_reserve(*count, frame.size() - at, 4));
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto line = read_string(frame, at);
        if (!line) return unexpected(std::move(line).error());
        lines.push_back(std::move(*line));
    }
    pos = at;
    return lines;
}

std::size_t bounded_reserve(std::uint64_t count, std::size_t remaining, std::size_t min_element_bytes) {
    // An element size of 0 is treated as 1 to avoid dividing by zero. The result is at most
    // `remaining`, so the cast back to size_t loses nothing.
    const std::uint64_t fits = remaining / std::max<std::size_t>(min_element_bytes, 1);
    return static_cast<std::size_t>(std::min(count, fits));
}

}  // namespace quarn::core::protocol
