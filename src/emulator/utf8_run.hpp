#pragma once
// Bulk UTF-8 decoding for the parser's text runs: four characters per step with byte shuffles,
// whatever their mix of lengths. Well-formed text only; the parser's byte-wise decoder handles
// everything else (and machines without the instructions).

#include <cstddef>
#include <cstdint>

namespace quarn::emulator::detail {

// Room a call needs in `out`: a 64-byte block makes at most 63 characters, and each step stores four
// lanes whatever it makes.
inline constexpr std::size_t utf8_run_min_room = 68;

// Decodes well-formed characters from the start of [p, p + avail) into `out`, up to the first C0
// control or DEL, the first malformed sequence, the last 80 bytes of the input, or `room` (at least
// utf8_run_min_room are needed) running out. Returns the number of bytes taken; `produced` receives the
// number of characters. Returns 0 when nothing could be taken there, and always on machines without SSSE3.
std::size_t decode_utf8_run(const std::uint8_t* p, std::size_t avail, char32_t* out, std::size_t room,
                            std::size_t& produced);

// The same without the AVX2 path, which decode_utf8_run takes where the processor has it (for tests
// that hold the two against each other).
std::size_t decode_utf8_run_ssse3(const std::uint8_t* p, std::size_t avail, char32_t* out, std::size_t room,
                                  std::size_t& produced);

// Whether decode_utf8_run can do anything on this machine.
bool have_utf8_run_decoder();

}  // namespace quarn::emulator::detail
