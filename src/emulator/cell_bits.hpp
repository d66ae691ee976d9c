#pragma once
// Raw access to a Cell as two 64-bit words, for the hot loops that fill, compare and pack cells.
// Word 0 holds the character (bits 0-20), the flags (bits 21-31) and the foreground; word 1 holds
// the background and the link id.

#include <cstdint>
#include <cstring>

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
// The cell's attributes without its character.
inline CellWords style_words(const Cell& c) {
    CellWords w = load_words(c);
    w.w0 &= ~ch_mask;
    return w;
}
inline bool same_words(CellWords a, CellWords b) {
    return a.w0 == b.w0 && a.w1 == b.w1;
}

}  // namespace quarn::emulator::detail
