#pragma once
// Little-endian integers in byte buffers, and lenient UTF-8 decoding, for the wire forms of this
// component.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::transport::detail {

template <class T>
void put_le(std::vector<std::uint8_t>& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i)));
}

template <class T>
T get_le(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return static_cast<T>(v);
}

inline void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

inline void put_bytes(std::vector<std::uint8_t>& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

// The bytes as UTF-8 text; every malformed sequence becomes U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes);
inline std::string lossy_utf8(std::string_view text) {
    return lossy_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The longest prefix of `text` of at most `max` bytes that does not end inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max);

}  // namespace quarn::transport::detail
