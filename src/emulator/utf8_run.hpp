#pragma once
// Bulk UTF-8 decoding for the parser's text runs: four characters per step with byte shuffles,
// whatever their mix of lengths. Well-formed text only; the parser's byte-wise decoder handles
// everything else (and machines without the instructions).

#include <cstddef>
#include <cstdint>

namespace quarn::emulator::detail {

// Decodes well-formed characters from the start of [p, p + avail) into `out`, up to the first C0
// control or DEL, the first malformed sequence, the last 80 bytes of the input, or `room` (at least
// 4 are needed) running out. Returns the number of bytes taken; `produced` receives the number of
// characters. Returns 0 when nothing could be taken there, and always on machines without SSSE3.
std::size_t decode_utf8_run(const std::uint8_t* p, std::size_t avail, char32_t* out, std::size_t room,
                            std::size_t& produced);

// Whether decode_utf8_run can do anything on this machine.
bool have_utf8_run_decoder();

}  // namespace quarn::emulator::detail
