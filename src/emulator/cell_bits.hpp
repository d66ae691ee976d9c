#pragma once
// Raw access to a Cell as two 64-bit words, for the hot loops that fill, compare and pack cells.
// Word 0 holds the character (bits 0-20), the flags (bits 21-31) and the foreground; word 1 holds
// the background and the link id.

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "emulator/types.hpp"

namespace quarn::emulator::detail {

struct CellWords {
    std::uint64_t w0;
    std::uint64_t w1;
};

inline constexpr std::uint64_t ch_mask = 0x1FFFFF;
inline constexpr std::uint64_t continuation_bit = std::uint64_t{cell_flags::wide_continuation} << 21;

inline CellWords load_words(const Cell& c) {
    CellWords w;
    std::memcpy(&w, &c, sizeof w);
    return w;
}
inline void store_words(Cell& c, CellWords w) {
    std::memcpy(static_cast<void*>(&c), &w, sizeof w);
}
inline Cell from_words(CellWords w) {
    Cell c;
    store_words(c, w);
    return c;
}
inline std::uint32_t color_bits(Color c) {
    std::uint32_t v;
    std::memcpy(&v, &c, sizeof v);
    return v;
}
// The words of a cell with character `ch`, built in registers (no round trip through memory).
inline CellWords make_words(char32_t ch, std::uint16_t flags, Color fg, Color bg, std::uint32_t link) {
    return CellWords{std::uint64_t{ch} | (std::uint64_t{flags} << 21) | (std::uint64_t{color_bits(fg)} << 32),
                     std::uint64_t{color_bits(bg)} | (std::uint64_t{link} << 32)};
}

// The cell's attributes without its character.
inline CellWords style_words(const Cell& c) {
    CellWords w = load_words(c);
    w.w0 &= ~ch_mask;
    return w;
}
inline bool same_words(CellWords a, CellWords b) {
    return a.w0 == b.w0 && a.w1 == b.w1;
}

// Fills cells with whole-word stores (assigning a Cell goes through its bit-fields one at a time).
inline void fill_cells(Cell* p, std::size_t n, const Cell& value) {
    const CellWords w = load_words(value);
#if defined(__SSE2__)
    const __m128i v = _mm_set_epi64x(static_cast<long long>(w.w1), static_cast<long long>(w.w0));
    for (std::size_t i = 0; i < n; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), v);
#else
    for (std::size_t i = 0; i < n; ++i)
        std::memcpy(static_cast<void*>(p + i), &w, sizeof w);
#endif
}

// Writes one cell per byte: the pen's attributes with the byte as character.
inline void write_ascii_cells(Cell* p, const std::uint8_t* s, std::size_t n, CellWords pen) {
#if defined(__SSE2__)
    const __m128i base = _mm_set_epi64x(static_cast<long long>(pen.w1), static_cast<long long>(pen.w0));
    for (std::size_t i = 0; i < n; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), _mm_or_si128(base, _mm_cvtsi32_si128(s[i])));
#else
    for (std::size_t i = 0; i < n; ++i)
        store_words(p[i], CellWords{pen.w0 | s[i], pen.w1});
#endif
}

}  // namespace quarn::emulator::detail
