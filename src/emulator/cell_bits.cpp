/*
 * Writes a run of ASCII bytes as cells, four at a time with AVX2, on x86-64 only; have_avx2 tells
 * at run time whether the processor can execute it.
 */
#include "emulator/cell_bits.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

namespace quarn::emulator::detail {

bool have_avx2() {
    return __builtin_cpu_supports("avx2");
}

// The character bits of pen must be zero, since each byte is ORed into them; p needs room for n
// cells but no special alignment.
__attribute__((target("avx2"))) void write_ascii_cells_avx2(Cell* p, const std::uint8_t* s, std::size_t n,
                                                            CellWords pen) {
    const __m256i base = _mm256_set_epi64x(static_cast<long long>(pen.w1), static_cast<long long>(pen.w0),
                                           static_cast<long long>(pen.w1), static_cast<long long>(pen.w0));
    const __m256i zero = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        std::int32_t four;
        std::memcpy(&four, s + i, 4);
        // [c0, c1, c2, c3] as 64-bit lanes, reordered so each 128-bit half holds two neighbours.
        __m256i c = _mm256_cvtepu8_epi64(_mm_cvtsi32_si128(four));
        c = _mm256_permute4x64_epi64(c, 0xD8);  // c0, c2, c1, c3
        // Unpacking with zero makes whole cells: the low lanes give c0 and c1, the high ones c2
        // and c3.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + i),
                            _mm256_or_si256(base, _mm256_unpacklo_epi64(c, zero)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + i + 2),
                            _mm256_or_si256(base, _mm256_unpackhi_epi64(c, zero)));
    }
    for (; i < n; ++i)
        store_words(p[i], CellWords{pen.w0 | s[i], pen.w1});
}

}  // namespace quarn::emulator::detail
#endif
