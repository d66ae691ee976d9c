#pragma once
// Upper halves (bytes 0x80-0xFF) of single-byte code pages that the emulator maps itself. Each entry
// is a Unicode scalar; byte values the code page leaves undefined hold `undefined_byte`.

#include <array>

namespace quarn::emulator::encoding_tables {

inline constexpr char32_t undefined_byte = 0x110000;

extern const std::array<char32_t, 128> ISO_8859_3;
extern const std::array<char32_t, 128> CP437;
extern const std::array<char32_t, 128> CP850;
extern const std::array<char32_t, 128> CP852;
extern const std::array<char32_t, 128> CP857;
extern const std::array<char32_t, 128> CP865;
extern const std::array<char32_t, 128> CP1125;
extern const std::array<char32_t, 128> KOI8_T;
extern const std::array<char32_t, 128> KOI8_RU;

}  // namespace quarn::emulator::encoding_tables
