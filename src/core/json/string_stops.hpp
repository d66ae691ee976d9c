#pragma once
// Finding the bytes that a JSON string cannot carry as they are (control bytes, the quotation mark, the
// backslash) or that need a UTF-8 check (bytes >= 0x80), eight bytes at a time. The writer and the
// reader copy the runs between them as whole words.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quarn::core::json::detail {

// Whether eight bytes are read as one little-endian word; elsewhere the callers go byte by byte.
inline constexpr bool kWordScan = std::endian::native == std::endian::little;

inline std::uint64_t load_word(const void* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

inline void store_word(void* p, std::uint64_t word) {
    std::memcpy(p, &word, sizeof word);
}

// The index (0-7, in memory order) of the first byte of `word` that is a control byte, '"', '\\' or
// >= 0x80; 8 when there is none. A borrow only runs upwards from a matching byte, so the lowest flag is
// exact even where the ones above it are not.
inline std::size_t first_stop(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    const std::uint64_t flags = (((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) |
                                 ((backslash - kOnes) & ~backslash) | word) &
                                kHighs;
    return flags == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(flags)) / 8;
}

}  // namespace quarn::core::json::detail
