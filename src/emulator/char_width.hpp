#pragma once
// Character display widths from utf8proc's tables, flattened once into a two-stage lookup so the
// print path pays two loads per character instead of a library call.

#include <cstdint>

namespace quarn::emulator::detail {

// Width classes stored in the table.
inline constexpr std::uint8_t width_zero = 0;  // combining and other zero-width characters
inline constexpr std::uint8_t width_one = 1;
inline constexpr std::uint8_t width_two = 2;

struct WidthTable {
    static constexpr unsigned block_bits = 7;
    static constexpr unsigned stage1_size = 0x200000 >> block_bits;  // every 21-bit value
    const std::uint16_t* stage1;  // block number per (code point >> block_bits)
    const std::uint8_t* stage2;   // blocks of 128 width classes
};

const WidthTable& width_table();

// Lookup through an already fetched table (hot loops fetch it once).
inline std::uint8_t width_class_in(const WidthTable& t, char32_t c) {
    if (c > 0x10ffff) return width_one;
    return t.stage2[(static_cast<unsigned>(t.stage1[c >> WidthTable::block_bits]) << WidthTable::block_bits) |
                    (c & ((1u << WidthTable::block_bits) - 1))];
}

inline std::uint8_t width_class(char32_t c) {
    if (c < 0x300) return width_one;  // Latin, controls (no defined width) and the soft hyphen
    if (c > 0x10ffff) return width_one;
    const WidthTable& t = width_table();
    return t.stage2[(static_cast<unsigned>(t.stage1[c >> WidthTable::block_bits]) << WidthTable::block_bits) |
                    (c & ((1u << WidthTable::block_bits) - 1))];
}

}  // namespace quarn::emulator::detail
