#pragma once
// Finding the bytes that a JSON string cannot carry as they are (control bytes, the quotation mark, the
// backslash) or that need a UTF-8 check (bytes >= 0x80), eight bytes at a time. The writer and the
// reader copy the runs between them as whole words.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
// Sixteen bytes at a time where SSE2 is there: text dense with line feeds has a stop every few bytes,
// and the callers handle every stop of a block from one mask instead of scanning again after each.
inline constexpr bool kBlockScan = true;

// One bit per byte of `block` (bit 0 first in memory) that is a control byte, '"', '\\' or >= 0x80.
inline unsigned block_stops(__m128i block) {
    // A signed compare: the bytes >= 0x80 are negative, so below 0x20 as well.
    const __m128i low = _mm_cmplt_epi8(block, _mm_set1_epi8(0x20));
    const __m128i quote = _mm_cmpeq_epi8(block, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, backslash))));
}

inline __m128i load_block(const void* p) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

inline void store_block(void* p, __m128i block) {
    _mm_storeu_si128(static_cast<__m128i*>(p), block);
}
#else
inline constexpr bool kBlockScan = false;
#endif

}  // namespace quarn::core::json::detail
