/*
 * Finds a literal by comparing two of its bytes at many possible starts at once, and the whole
 * needle only where both agree. The LiteralFinder constructor picks the two offsets and the case
 * masks once; find() then passes one running position from the AVX2 filter to the SSE2 filter to a
 * bytewise tail, so each takes over where the one before ended. The newline count and the UTF-8
 * check have the same shape: wide blocks where the processor has AVX2, then plain code from the
 * offset the blocks reached.
 */
#include "server/files/literal_search.hpp"

#include <immintrin.h>

#include <array>
#include <cstring>
#include <vector>

#include "core/utf8.hpp"

namespace quarn::server::files {

namespace {

// Indexed by byte value. The finder only ranks bytes by these numbers, so their order counts and
// not their exact size; a zero makes a byte the first choice.
constexpr std::array<std::uint32_t, 256> kFrequency = {
    0,       0,       0,       0,       0,       0,       0,       0,       0,       259902,  2408846,
    0,       33,      406,     0,       0,       0,       0,       0,       0,       0,       0,
    0,       0,       0,       0,       0,       0,       0,       0,       0,       0,       16366678,
    22282,   300872,  520994,  5926,    14140,   54286,   438892,  1309235, 1309912, 1248468, 42148,
    1198849, 397933,  589544,  734746,  734347,  507223,  343851,  226028,  173025,  319047,  152530,
    119883,  164155,  289146,  484521,  389957,  127772,  217160,  138156,  13658,   52011,   862597,
    302175,  943060,  443379,  1418463, 386136,  371257,  168286,  949110,  41606,   213232,  964269,
    445140,  1015205, 1009650, 813628,  38595,   924433,  1787247, 1102926, 339550,  194455,  70631,
    370990,  156300,  32537,   143601,  137301,  142796,  5495,    4489177, 162170,  2686916, 654401,
    2261385, 2085183, 6094973, 1528711, 822938,  1257802, 3324932, 96352,   830927,  1919049, 1104835,
    3520552, 2985885, 1631624, 79607,   2916491, 3729886, 4440011, 1371771, 465941,  366584,  498776,
    712027,  93195,   105745,  50592,   104941,  11393,   0,       3004,    1952,    1595,    1346,
    939,     956,     875,     1842,    1630,    900,     706,     542,     783,     682,     654,
    2194,    1049,    1330,    810,     852,     2537,    909,     2689,    743,     784,     1407,
    839,     674,     1166,    867,     667,     5611,    996,     862,     647,     856,     1059,
    784,     804,     973,     794,     1293,    620,     1148,    687,     761,     799,     631,
    884,     943,     886,     940,     921,     878,     839,     795,     4518,    1821,    836,
    876,     1230,    907,     991,     652,     0,       0,       1027,    3596,    390,     468,
    46,      47,      61,      143,     92,      19,      88,      18,      3224,    1096,    7714,
    2641,    61,      58,      42,      73,      701,     1900,    1174,    1149,    45,      39,
    0,       0,       0,       0,       4223,    1045,    7090,    1137,    282,     705,     609,
    484,     395,     315,     229,     129,     127,     62,      0,       507,     5192,    0,
    0,       0,       0,       0,       0,       0,       0,       0,       0,       0,       0,
    0,       0,       0};

// Lower case alone is tested, as a caseless needle comes lower-cased: a capital left in one gets
// no mask and matches only itself.
bool is_lower_ascii_letter(unsigned char c) {
    return c >= 'a' && c <= 'z';
}

// One search's inputs for the block filters. `last` is inclusive: a 10-byte text and a 3-byte
// needle give 7, so 8 starts are possible. `first` and `second` are offsets into the needle, added
// to a start to reach the text's byte.
struct Filter {
    const char* data;
    std::size_t last;  // the last place a needle can start
    std::size_t first, second;
    unsigned char first_mask, first_byte, second_mask, second_byte;
};

// Each runs over whole blocks from `at` and answers the first match, or where the blocks end.
__attribute__((target("avx2"))) std::size_t filter_avx2(const Filter& f, std::size_t at,
                                                        const LiteralFinder& finder, bool& found) {
    const __m256i m1 = _mm256_set1_epi8(static_cast<char>(f.first_mask));
    const __m256i c1 = _mm256_set1_epi8(static_cast<char>(f.first_byte));
    const __m256i m2 = _mm256_set1_epi8(static_cast<char>(f.second_mask));
    const __m256i c2 = _mm256_set1_epi8(static_cast<char>(f.second_byte));
    // A block is 32 starts, all at or before `last`. As both offsets are smaller than the needle's
    // size, the loads at `at + first` and `at + second` end inside the text. With `last` at 39
    // there are 40 starts: one block runs, and 32 to 39 are left to the caller.
    for (; at + 32 <= f.last + 1; at += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f.data + at + f.first));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f.data + at + f.second));
        const __m256i hit = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, m1), c1),
                                             _mm256_cmpeq_epi8(_mm256_or_si256(b, m2), c2));
        // Bit k stands for the start `at + k`. The lowest set bit is taken and then cleared, so
        // candidates are tried from left to right and the first full match is the earliest one:
        // 0b10100 gives 2, then 4.
        for (auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(hit)); bits != 0; bits &= bits - 1) {
            const std::size_t start = at + static_cast<std::size_t>(__builtin_ctz(bits));
            if (finder.same_at(f.data + start)) {
                found = true;
                return start;
            }
        }
    }
    return at;
}

// The same with 16 starts to a block. After the AVX2 filter fewer than 32 starts remain, so at
// most one block runs here; without AVX2 this filter does the bulk of the work.
std::size_t filter_sse2(const Filter& f, std::size_t at, const LiteralFinder& finder, bool& found) {
    const __m128i m1 = _mm_set1_epi8(static_cast<char>(f.first_mask));
    const __m128i c1 = _mm_set1_epi8(static_cast<char>(f.first_byte));
    const __m128i m2 = _mm_set1_epi8(static_cast<char>(f.second_mask));
    const __m128i c2 = _mm_set1_epi8(static_cast<char>(f.second_byte));
    for (; at + 16 <= f.last + 1; at += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.data + at + f.first));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.data + at + f.second));
        const __m128i hit =
            _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, m1), c1), _mm_cmpeq_epi8(_mm_or_si128(b, m2), c2));
        for (auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(hit)); bits != 0; bits &= bits - 1) {
            const std::size_t start = at + static_cast<std::size_t>(__builtin_ctz(bits));
            if (finder.same_at(f.data + start)) {
                found = true;
                return start;
            }
        }
    }
    return at;
}

// Guards each call to a function built for AVX2, whose instructions would fault on a processor
// that lacks them.
const bool kHasAvx2 = __builtin_cpu_supports("avx2");

}  // namespace

std::uint32_t byte_frequency(unsigned char byte) {
    return kFrequency[byte];
}

LiteralFinder::LiteralFinder(std::string needle, bool ascii_caseless)
    : needle_(std::move(needle)), masks_(needle_.size(), '\0'), caseless_(ascii_caseless) {
    // 64 bits wide, since the whitespace penalty of 2^32 must stay above the sum of two table
    // entries.
    std::vector<std::uint64_t> weight(needle_.size());
    for (std::size_t i = 0; i < needle_.size(); ++i) {
        const auto c = static_cast<unsigned char>(needle_[i]);
        weight[i] = kFrequency[c];
        if (caseless_ && is_lower_ascii_letter(c)) {
            masks_[i] = 0x20;
            // Either case can stand in the text, so the capital's occurrences count as well; `c -
            // 32` is the capital of a lower-case letter.
            weight[i] += kFrequency[c - 32];
        }
        // Whitespace comes in runs where lines break and are indented, wherever a needle's other bytes
        // are: it leads the filter only when the needle has nothing else.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')
            weight[i] += std::uint64_t{1} << 32;
    }
    // The rarest byte, then the rarest other one (the same byte at another place if need be); the
    // earlier place wins a tie.
    for (std::size_t i = 1; i < needle_.size(); ++i)
        if (weight[i] < weight[first_]) first_ = i;
    // Equal offsets mean that no second place is chosen yet. A one-byte needle stays that way:
    // both compares then test the same byte, which is redundant but still right.
    second_ = first_;
    for (std::size_t i = 0; i < needle_.size(); ++i) {
        if (i == first_) continue;
        const bool other = needle_[i] != needle_[first_];
        // A different byte beats a repeat of the first whatever its weight, because it tells more
        // about a place. In "qqe" the first anchor is offset 0; offset 1 is taken for want of
        // another, then gives way to the far commoner 'e' at offset 2.
        const bool current_other = second_ != first_ && needle_[second_] != needle_[first_];
        if (second_ == first_ || (other && !current_other) ||
            (other == current_other && weight[i] < weight[second_]))
            second_ = i;
    }
}

bool LiteralFinder::same_at(const char* at) const {
    if (!caseless_) return std::memcmp(at, needle_.data(), needle_.size()) == 0;
    // With mask 0x20 the text's 'Q' (0x51) becomes 'q' (0x71); with mask 0 a byte must match
    // exactly. Both sides are plain char and widen alike, so bytes from 0x80 up compare correctly
    // too.
    for (std::size_t i = 0; i < needle_.size(); ++i)
        if ((at[i] | masks_[i]) != needle_[i]) return false;
    return true;
}

std::optional<std::size_t> LiteralFinder::find(std::string_view hay, std::size_t from) const {
    // The sizes are compared before the subtraction, which would otherwise wrap round for a text
    // shorter than the needle. An empty needle is found nowhere.
    if (needle_.empty() || hay.size() < needle_.size() || from > hay.size() - needle_.size())
        return std::nullopt;
    const Filter filter{hay.data(),
                        hay.size() - needle_.size(),
                        first_,
                        second_,
                        static_cast<unsigned char>(masks_[first_]),
                        static_cast<unsigned char>(needle_[first_]),
                        static_cast<unsigned char>(masks_[second_]),
                        static_cast<unsigned char>(needle_[second_])};
    std::size_t at = from;
    bool found = false;
    // With 120 starts and `from` at 0, the AVX2 blocks cover 0 to 95, one SSE2 block 96 to 111,
    // and the loop below 112 to 119. When `found` is set, `at` is the match itself and the later
    // stages must be skipped.
    if (kHasAvx2) at = filter_avx2(filter, at, *this, found);
    if (!found) at = filter_sse2(filter, at, *this, found);
    if (found) return at;
    for (; at <= filter.last; ++at)
        if (same_at(hay.data() + at)) return at;
    return std::nullopt;
}

namespace {

__attribute__((target("avx2,popcnt"))) std::size_t count_newlines_avx2(const char* data, std::size_t size,
                                                                       std::size_t& at) {
    std::size_t count = 0;
    const __m256i lf = _mm256_set1_epi8('\n');
    for (; at + 32 <= size; at += 32) {
        const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at));
        // Each LF in the block sets one bit of the mask, so the number of set bits is the block's
        // count.
        count += static_cast<std::size_t>(
            _mm_popcnt_u32(static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, lf)))));
    }
    return count;
}

__attribute__((target("avx2"))) bool valid_utf8_avx2(std::string_view text, std::size_t& at) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    while (at + 32 <= size) {
        // The mask collects the top bit of each byte; zero means the whole block is ASCII.
        if (_mm256_movemask_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + at))) == 0) {
            at += 32;
            continue;
        }
        // A block with other bytes: its sequences one by one, the last one past its end if need be.
        for (const std::size_t end = at + 32; at < end;) {
            if (s[at] < 0x80) {
                ++at;
                continue;
            }
            // The length is judged against the rest of the text, not of the block, so a sequence
            // across the block's end is seen whole: three bytes at offset 30 move `at` to 33, and
            // the next block starts there.
            const std::size_t length = core::utf8_sequence_length(s + at, size - at);
            if (length == 0) return false;
            at += length;
        }
    }
    // Vouches only for the bytes before `at`; the caller checks the rest.
    return true;
}

}  // namespace

bool valid_utf8_text(std::string_view text) {
    std::size_t at = 0;
    if (kHasAvx2 && !valid_utf8_avx2(text, at)) return false;
    // `at` lies between two sequences, so the rest can be checked alone: of 70 ASCII bytes the
    // blocks pass 64 and this call sees 6. Without AVX2 it sees the whole text.
    return core::valid_utf8(text.substr(at));
}

std::size_t count_newlines(std::string_view text) {
    const char* data = text.data();
    const std::size_t size = text.size();
    std::size_t count = 0, at = 0;
    if (kHasAvx2) count = count_newlines_avx2(data, size, at);
    for (; at < size; ++at)
        count += data[at] == '\n';
    return count;
}

}  // namespace quarn::server::files
