#include "emulator/utf8_run.hpp"

#include <array>
#include <cstring>
#include <map>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quarn::emulator::detail {

#if defined(__x86_64__)
namespace {

// A step decodes the characters that end within the next 12 bytes, at most four. Which ones they
// are follows from the 12 end-of-character bits alone, so a table indexed by those bits gives the
// step's shape: a byte shuffle that puts character k into 32-bit lane k (last byte lowest, unused
// bytes zero) and a second shuffle that picks each lane's per-length constants.
struct Shape {
    std::uint8_t shuffle[16];
    std::uint8_t constants[16];
};

struct Tables {
    // Per end mask: shape index (bits 0-8), bytes taken (bits 9-12), characters (bits 13-15).
    std::array<std::uint16_t, 4096> steps{};
    std::vector<Shape> shapes;

    Tables() {
        std::map<std::vector<unsigned>, std::uint16_t> ids;
        for (unsigned mask = 0; mask < 4096; ++mask) {
            std::vector<unsigned> lengths;
            unsigned start = 0;
            for (unsigned j = 0; j < 12 && lengths.size() < 4; ++j) {
                if ((mask >> j & 1) == 0) continue;
                unsigned length = j + 1 - start;
                if (length > 4) break;  // malformed: left to the byte-wise decoder
                lengths.push_back(length);
                start = j + 1;
            }
            auto [it, fresh] = ids.try_emplace(lengths, static_cast<std::uint16_t>(shapes.size()));
            if (fresh) {
                Shape s;
                std::memset(s.shuffle, 0x80, sizeof s.shuffle);
                std::memset(s.constants, 0x80, sizeof s.constants);
                unsigned offset = 0;
                for (unsigned k = 0; k < lengths.size(); ++k) {
                    const unsigned length = lengths[k];
                    for (unsigned b = 0; b < length; ++b)
                        s.shuffle[4 * k + b] = static_cast<std::uint8_t>(offset + length - 1 - b);
                    for (unsigned b = 0; b < 4; ++b)
                        s.constants[4 * k + b] = static_cast<std::uint8_t>(4 * (length - 1) + b);
                    offset += length;
                }
                shapes.push_back(s);
            }
            steps[mask] = static_cast<std::uint16_t>(it->second | (start << 9) | (lengths.size() << 13));
        }
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

// Lead and control bits of 64 bytes: bit j is byte j.
struct BlockBits {
    std::uint64_t lead;
    std::uint64_t control;
};

__attribute__((target("ssse3"))) inline BlockBits block_bits(const std::uint8_t* p) {
    const __m128i below_lead = _mm_set1_epi8(-64);  // continuation bytes 0x80-0xBF, as signed bytes
    const __m128i minus_one = _mm_set1_epi8(-1), space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7F);
    std::uint64_t cont = 0, control = 0;
    for (unsigned k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const __m128i c = _mm_or_si128(_mm_and_si128(_mm_cmpgt_epi8(v, minus_one), _mm_cmplt_epi8(v, space)),
                                       _mm_cmpeq_epi8(v, del));
        cont |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmplt_epi8(v, below_lead)))}
                << (16 * k);
        control |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(c))} << (16 * k);
    }
    return BlockBits{~cont, control};
}

// The same from two 32-byte loads.
__attribute__((target("avx2"))) inline BlockBits block_bits_avx2(const std::uint8_t* p) {
    const __m256i below_lead = _mm256_set1_epi8(-64);
    const __m256i last_control = _mm256_set1_epi8(0x1F), del = _mm256_set1_epi8(0x7F);
    std::uint64_t cont = 0, control = 0;
    for (unsigned k = 0; k < 2; ++k) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
        // Bytes 0x00-0x1F are those whose unsigned maximum with 0x1F is 0x1F.
        const __m256i c = _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_max_epu8(v, last_control), last_control),
                                          _mm256_cmpeq_epi8(v, del));
        cont |=
            std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(below_lead, v)))}
            << (32 * k);
        control |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(c))} << (32 * k);
    }
    return BlockBits{~cont, control};
}

__attribute__((target("ssse3"))) std::size_t decode_ssse3(const std::uint8_t* p, std::size_t avail,
                                                          char32_t* out, std::size_t room,
                                                          std::size_t& produced) {
    const Tables& t = tables();
    // Per-length constants, lanes for lengths 1-4: value bits of each byte (last byte lowest),
    // lead-byte marker bits and their expected value, smallest value (anything below is an overlong
    // form).
    const __m128i byte_bits = _mm_setr_epi32(0x7F, 0x1F3F, 0x0F3F3F, 0x073F3F3F);
    const __m128i lead_mask = _mm_setr_epi32(0x80, 0xE000, 0xF00000, static_cast<int>(0xF8000000u));
    const __m128i lead_value = _mm_setr_epi32(0, 0xC000, 0xE00000, static_cast<int>(0xF0000000u));
    const __m128i min_value = _mm_setr_epi32(0, 0x80, 0x800, 0x10000);
    const __m128i max_value = _mm_set1_epi32(0x10FFFF);
    const __m128i surrogate_mask = _mm_set1_epi32(0x1FF800), surrogate = _mm_set1_epi32(0xD800);
    // Multipliers that join the value bits: byte pairs into 12 bits, then the two pairs into 24.
    const __m128i join_bytes = _mm_set1_epi16(0x4001), join_pairs = _mm_set1_epi32(0x10000001);

    const Shape* const shapes = t.shapes.data();  // a local: the stores below may alias the vector
    std::size_t pos = 0, k = 0;
    // A block looks at 64 bytes; its last step reads 16 bytes from as far as its 63rd.
    // With this much room for a block, its steps need no check of their own.
    while (pos + 80 <= avail && k + utf8_run_min_room <= room) {
        // End-of-character bits for this block: a byte ends a character when the next one is not a
        // continuation byte. Nothing is decoded past the first control character.
        const BlockBits bits = block_bits(p + pos);
        const unsigned stop = bits.control ? static_cast<unsigned>(__builtin_ctzll(bits.control)) : 64;
        if (stop == 0) break;
        const std::uint64_t ends =
            (bits.lead >> 1) & (stop >= 64 ? ~std::uint64_t{0} >> 1 : (std::uint64_t{1} << stop) - 1);
        // Steps while the 12 bits a step looks at lie inside the block's 63 known end bits.
        const std::size_t block_end = stop < 64 ? stop : 52;
        std::size_t off = 0;
        bool bad = false;
        while (off < block_end) {
            const std::uint16_t step = t.steps[(ends >> off) & 0xFFF];
            const unsigned taken = (step >> 9) & 0xF;
            if (taken == 0) {
                bad = true;
                break;
            }
            const Shape& s = shapes[step & 0x1FF];
            const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos + off));
            const __m128i z =
                _mm_shuffle_epi8(in, _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.shuffle)));
            const __m128i pick = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.constants));
            // The value bits of each byte, then b0 + 64 * b1 and b2 + 64 * b3, then lo + 4096 * hi.
            const __m128i v = _mm_madd_epi16(
                _mm_maddubs_epi16(_mm_and_si128(z, _mm_shuffle_epi8(byte_bits, pick)), join_bytes),
                join_pairs);
            const __m128i lead_ok = _mm_cmpeq_epi32(_mm_and_si128(z, _mm_shuffle_epi8(lead_mask, pick)),
                                                    _mm_shuffle_epi8(lead_value, pick));
            const __m128i wrong =
                _mm_or_si128(_mm_or_si128(_mm_cmpgt_epi32(_mm_shuffle_epi8(min_value, pick), v),
                                          _mm_cmpgt_epi32(v, max_value)),
                             _mm_cmpeq_epi32(_mm_and_si128(v, surrogate_mask), surrogate));
            if (_mm_movemask_epi8(_mm_andnot_si128(wrong, lead_ok)) != 0xFFFF) {
                bad = true;
                break;
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), v);
            k += step >> 13;
            off += taken;
        }
        pos += off;
        if (bad || off >= stop) break;
    }
    produced = k;
    return pos;
}

// The same steps two at a time: the second step's bytes go into the upper half of a 256-bit register,
// so the value and validity arithmetic runs once for up to eight characters. Takes exactly what the
// SSSE3 version takes.
__attribute__((target("avx2"))) std::size_t decode_avx2(const std::uint8_t* p, std::size_t avail,
                                                        char32_t* out, std::size_t room,
                                                        std::size_t& produced) {
    const Tables& t = tables();
    const __m256i byte_bits =
        _mm256_setr_epi32(0x7F, 0x1F3F, 0x0F3F3F, 0x073F3F3F, 0x7F, 0x1F3F, 0x0F3F3F, 0x073F3F3F);
    const __m256i lead_mask = _mm256_setr_epi32(0x80, 0xE000, 0xF00000, static_cast<int>(0xF8000000u), 0x80,
                                                0xE000, 0xF00000, static_cast<int>(0xF8000000u));
    const __m256i lead_value = _mm256_setr_epi32(0, 0xC000, 0xE00000, static_cast<int>(0xF0000000u), 0,
                                                 0xC000, 0xE00000, static_cast<int>(0xF0000000u));
    const __m256i min_value = _mm256_setr_epi32(0, 0x80, 0x800, 0x10000, 0, 0x80, 0x800, 0x10000);
    const __m256i max_value = _mm256_set1_epi32(0x10FFFF);
    const __m256i surrogate_mask = _mm256_set1_epi32(0x1FF800), surrogate = _mm256_set1_epi32(0xD800);
    const __m256i join_bytes = _mm256_set1_epi16(0x4001), join_pairs = _mm256_set1_epi32(0x10000001);

    const Shape* const shapes = t.shapes.data();
    const std::uint16_t* const steps = t.steps.data();
    std::size_t pos = 0, k = 0;
    while (pos + 80 <= avail && k + utf8_run_min_room <= room) {
        const BlockBits bits = block_bits_avx2(p + pos);
        const unsigned stop = bits.control ? static_cast<unsigned>(__builtin_ctzll(bits.control)) : 64;
        if (stop == 0) break;
        const std::uint64_t ends =
            (bits.lead >> 1) & (stop >= 64 ? ~std::uint64_t{0} >> 1 : (std::uint64_t{1} << stop) - 1);
        const std::size_t block_end = stop < 64 ? stop : 52;
        std::size_t off = 0;
        bool bad = false;
        while (off < block_end) {
            const std::uint16_t step1 = steps[(ends >> off) & 0xFFF];
            const unsigned taken1 = (step1 >> 9) & 0xF;
            if (taken1 == 0) {
                bad = true;
                break;
            }
            // Past the block's known bits the second half is the empty step (no bytes, all lanes
            // zero, which pass the checks); the next round then stops as the single steps would.
            const std::size_t off2 = off + taken1;
            const std::uint16_t step2 = off2 < block_end ? steps[(ends >> off2) & 0xFFF] : steps[0];
            const Shape& s1 = shapes[step1 & 0x1FF];
            const Shape& s2 = shapes[step2 & 0x1FF];
            const std::uint8_t* const at = p + pos;
            const __m256i in = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + off))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + off2)), 1);
            const __m256i shuffle = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s1.shuffle))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(s2.shuffle)), 1);
            const __m256i pick = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s1.constants))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(s2.constants)), 1);
            const __m256i z = _mm256_shuffle_epi8(in, shuffle);
            const __m256i v = _mm256_madd_epi16(
                _mm256_maddubs_epi16(_mm256_and_si256(z, _mm256_shuffle_epi8(byte_bits, pick)), join_bytes),
                join_pairs);
            const __m256i lead_ok =
                _mm256_cmpeq_epi32(_mm256_and_si256(z, _mm256_shuffle_epi8(lead_mask, pick)),
                                   _mm256_shuffle_epi8(lead_value, pick));
            const __m256i wrong =
                _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi32(_mm256_shuffle_epi8(min_value, pick), v),
                                                _mm256_cmpgt_epi32(v, max_value)),
                                _mm256_cmpeq_epi32(_mm256_and_si256(v, surrogate_mask), surrogate));
            const auto ok =
                static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_andnot_si256(wrong, lead_ok)));
            if ((ok & 0xFFFF) != 0xFFFF) {
                bad = true;
                break;
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm256_castsi256_si128(v));
            k += step1 >> 13;
            off = off2;
            if (ok != 0xFFFFFFFFu) {
                bad = true;
                break;
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm256_extracti128_si256(v, 1));
            k += step2 >> 13;
            off += (step2 >> 9) & 0xF;
        }
        pos += off;
        if (bad || off >= stop) break;
    }
    produced = k;
    return pos;
}

bool have_avx2_decoder() {
    static const bool ok = __builtin_cpu_supports("avx2");
    return ok;
}

}  // namespace

std::size_t decode_utf8_run(const std::uint8_t* p, std::size_t avail, char32_t* out, std::size_t room,
                            std::size_t& produced) {
    produced = 0;
    if (have_avx2_decoder()) return decode_avx2(p, avail, out, room, produced);
    if (!have_utf8_run_decoder()) return 0;
    return decode_ssse3(p, avail, out, room, produced);
}

std::size_t decode_utf8_run_ssse3(const std::uint8_t* p, std::size_t avail, char32_t* out, std::size_t room,
                                  std::size_t& produced) {
    produced = 0;
    if (!have_utf8_run_decoder()) return 0;
    return decode_ssse3(p, avail, out, room, produced);
}

bool have_utf8_run_decoder() {
    static const bool ok = __builtin_cpu_supports("ssse3");
    return ok;
}

#else

std::size_t decode_utf8_run(const std::uint8_t*, std::size_t, char32_t*, std::size_t, std::size_t& produced) {
    produced = 0;
    return 0;
}

std::size_t decode_utf8_run_ssse3(const std::uint8_t*, std::size_t, char32_t*, std::size_t,
                                  std::size_t& produced) {
    produced = 0;
    return 0;
}

bool have_utf8_run_decoder() {
    return false;
}

#endif

}  // namespace quarn::emulator::detail
