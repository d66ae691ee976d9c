/*
 * Packs rows of terminal cells into compact byte records and unpacks them on demand. A pushed row
 * takes bytes from the back chunk through allocate(), has its record written there, and then gets
 * an Entry in a ring, so ring and chunks both run from oldest to newest. That shared order lets
 * pop_front() release space at the front while truncate_back() rewinds it at the back. Links are
 * counted per run in link_refs_, and removing a row takes its counts back while its record can
 * still be read.
 */
#include "emulator/scrollback.hpp"

#include <algorithm>
#include <cstring>

#include "emulator/cell_bits.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quarn::emulator {
namespace {

// Packed row: u16 cell count, u8 format, u16 run count, runs (u16 count, u64 style word 0, u64 style
// word 1), then the characters: one byte each in the narrow format, else four bytes each, the top
// bit marking the second half of a double-width character.
constexpr std::uint32_t header_size = 5;
// 2 + 8 + 8 bytes; the second style word therefore sits at offset 10 of a run, which count_links()
// and read() rely on.
constexpr std::uint32_t run_size = 18;
constexpr std::uint8_t format_narrow = 1;
constexpr std::uint8_t format_linked_blank_tail = 2;  // last cell: a plain space that carries a link
constexpr std::uint32_t continuation_flag = 0x80000000u;
constexpr std::uint32_t chunk_size = 64 * 1024;
// Must be a power of two: ring positions are wrapped with `& (size - 1)`, and push_entry() keeps
// the property by doubling.
constexpr std::size_t initial_ring = 1024;

// Goes through memcpy because record fields are unaligned: the first run, for example, starts at
// byte 5.
template <class T>
T load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
// Advances `p` past the value. Callers name T explicitly, since it alone decides how many bytes
// the field takes in the record.
template <class T>
void put(std::uint8_t*& p, T v) {
    std::memcpy(p, &v, sizeof v);
    p += sizeof v;
}

#if defined(__x86_64__)
// Packs the eight cells from `at` when they all carry `style` (under `style_mask`): their characters in
// stored form into `chars`, their wide bits into `any_wide`. False, and nothing stored, when some does
// not.
__attribute__((target("avx2"))) inline bool pack_group_avx2(const Cell* cells, std::size_t at, __m256i style,
                                                            __m256i style_mask, std::uint32_t* chars,
                                                            __m256i& any_wide) {
    using namespace detail;
    const __m256i ch_bits = _mm256_set1_epi32(static_cast<int>(ch_mask));
    const __m256i cont_bit = _mm256_set1_epi32(static_cast<int>(continuation_bit));
    // Bits that rule out one byte per character: any character bit above the low eight, or the
    // continuation bit.
    const __m256i wide_mask = _mm256_set1_epi32(static_cast<int>(0x1FFF00 | continuation_bit));
    // The unpacks leave cells 0 2 4 6 | 1 3 5 7: put them back in order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    // A cell is 16 bytes, so each of the four loads holds two neighbouring cells, one per 128-bit
    // lane.
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cells + at));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cells + at + 2));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cells + at + 4));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cells + at + 6));
    // XOR leaves a bit set wherever a cell departs from `style`; the mask then drops the character
    // and continuation bits, which may differ within a run.
    const __m256i diff = _mm256_and_si256(
        _mm256_or_si256(_mm256_or_si256(_mm256_xor_si256(a, style), _mm256_xor_si256(b, style)),
                        _mm256_or_si256(_mm256_xor_si256(c, style), _mm256_xor_si256(d, style))),
        style_mask);
    if (!_mm256_testz_si256(diff, diff)) return false;
    const __m256i words = _mm256_permutevar8x32_epi32(
        _mm256_unpacklo_epi64(_mm256_unpacklo_epi32(a, b), _mm256_unpacklo_epi32(c, d)), order);
    any_wide = _mm256_or_si256(any_wide, _mm256_and_si256(words, wide_mask));
    // The shift by 3 takes the continuation bit to the place of continuation_flag; read() shifts
    // it back.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(chars + at),
                        _mm256_or_si256(_mm256_and_si256(words, ch_bits),
                                        _mm256_slli_epi32(_mm256_and_si256(words, cont_bit), 3)));
    return true;
}

// Eight cells at a time while they all carry the style words s0/s1 (character and continuation bit
// aside): their characters in stored form into `chars`, and whether any is wide or past one byte.
// Returns where it stopped: at `end` or at the first group with another style.
__attribute__((target("avx2"))) std::size_t pack_uniform_avx2(const Cell* cells, std::size_t i,
                                                              std::size_t end, std::uint64_t s0,
                                                              std::uint64_t s1, std::uint32_t* chars,
                                                              bool& wide) {
    using namespace detail;
    // The arguments run from the highest word down, so s0 lands in the low half of each lane,
    // where a cell has its first word.
    const __m256i style = _mm256_set_epi64x(static_cast<long long>(s1), static_cast<long long>(s0),
                                            static_cast<long long>(s1), static_cast<long long>(s0));
    const __m256i style_mask = _mm256_set_epi64x(-1, static_cast<long long>(~(ch_mask | continuation_bit)),
                                                 -1, static_cast<long long>(~(ch_mask | continuation_bit)));
    __m256i any_wide = _mm256_setzero_si256();
    const std::size_t from = i;
    bool uniform = true;
    // On a style change `i` stays at the start of the failing group, so the caller goes over those
    // eight cells again and finds the exact boundary.
    for (; i + 8 <= end; i += 8) {
        if (!pack_group_avx2(cells, i, style, style_mask, chars, any_wide)) {
            uniform = false;
            break;
        }
    }
    // A short tail of a uniform row: the last eight cells once more, overlapping cells packed already
    // (packing them again writes the same characters).
    if (uniform && i < end && end - from >= 8 &&
        pack_group_avx2(cells, end - 8, style, style_mask, chars, any_wide))
        i = end;
    // Adds to the caller's flag rather than replacing it. Groups refused by pack_group_avx2() have
    // added nothing to any_wide.
    wide = wide || !_mm256_testz_si256(any_wide, any_wide);
    return i;
}
#endif

}  // namespace

Scrollback::Scrollback() : ring_(initial_ring) {}

// Bump allocation from the back chunk; a row larger than chunk_size gets a chunk of its own size.
// The bytes come back uninitialised, so the caller has to write all `size` of them. It also counts
// the row as live, which must be matched by exactly one removal.
std::uint8_t* Scrollback::allocate(std::uint32_t size) {
    if (chunks_.empty() || chunks_.back().capacity - chunks_.back().used < size) {
        Chunk c;
        c.capacity = std::max(size, chunk_size);
        c.data = std::make_unique_for_overwrite<std::uint8_t[]>(c.capacity);
        chunks_.push_back(std::move(c));
    }
    Chunk& c = chunks_.back();
    std::uint8_t* p = c.data.get() + c.used;
    c.used += size;
    ++c.live;
    return p;
}

// A full ring is doubled and its entries copied in logical order, which unwraps them so that head_
// can restart at 0. The records themselves stay where they are; only the entries pointing at them
// move.
void Scrollback::push_entry(const Entry& e) {
    if (count_ == ring_.size()) {
        std::vector<Entry> bigger(ring_.size() * 2);
        for (std::size_t i = 0; i < count_; ++i)
            bigger[i] = at(i);
        ring_ = std::move(bigger);
        head_ = 0;
    }
    ring_[(head_ + count_) & (ring_.size() - 1)] = e;
    ++count_;
}

// Counts runs, not cells or rows: a row with the same link in two separate runs adds 2 and must
// later subtract 2. The record therefore has to be unchanged and still readable when a negative
// delta is applied. A link whose count reaches zero is erased from the map.
void Scrollback::count_links(const std::uint8_t* data, int delta) {
    std::uint16_t nruns = load<std::uint16_t>(data + 3);
    const std::uint8_t* r = data + header_size;
    for (std::uint16_t i = 0; i < nruns; ++i, r += run_size) {
        // The link number is the upper half of the second style word; 0 means no link.
        auto link = static_cast<std::uint32_t>(load<std::uint64_t>(r + 10) >> 32);
        if (link == 0) continue;
        if (delta > 0) {
            ++link_refs_[link];
        } else if (auto it = link_refs_.find(link); it != link_refs_.end() && --it->second == 0) {
            link_refs_.erase(it);
        }
    }
}

void Scrollback::push_back(std::span<const Cell> row, bool wrapped, std::uint64_t revision) {
    using namespace detail;
    const Cell* cells = row.data();
    // Trailing default blanks are not stored, since read() fills them in again. A wholly blank row
    // becomes a bare five-byte header with no runs.
    std::size_t len = row.size();
    while (len > 0 && cells[len - 1].is_default_blank())
        --len;

    // One pass: attribute runs (kept in locals to avoid a store-load chain per cell), the characters
    // in their stored form (continuation bit moved to bit 24) and whether every one fits in a byte.
    runs_.clear();
    // Scratch space that only grows, so cells past `len` may hold characters of earlier rows.
    if (chars_.size() < len) chars_.resize(len);
    std::uint32_t* chars = chars_.data();
    // Only zero or nonzero matters: any set bit selects four bytes per character for the whole
    // row.
    std::uint64_t wide_bits = 0;
    bool links = false;
    if (len > 0) {
        CellWords first = load_words(cells[0]);
        std::uint64_t cur0 = first.w0 & ~(ch_mask | continuation_bit);
        std::uint64_t cur1 = first.w1;
        std::size_t run_start = 0;
        std::size_t i = 0;
#if defined(__SSE2__)
        // Four cells at a time while they all carry the current run's attributes.
        const __m128i style_mask = _mm_set_epi64x(-1, static_cast<long long>(~(ch_mask | continuation_bit)));
        const __m128i ch_bits = _mm_set1_epi32(static_cast<int>(ch_mask));
        const __m128i cont_bit = _mm_set1_epi32(static_cast<int>(continuation_bit));
        const __m128i wide_mask = _mm_set1_epi32(static_cast<int>(0x1FFF00 | continuation_bit));
        const __m128i zero = _mm_setzero_si128();
        __m128i wide = zero;
        __m128i style = _mm_set_epi64x(static_cast<long long>(cur1), static_cast<long long>(cur0));
#if defined(__x86_64__)
        // The first run, usually the whole row, eight cells at a time where the processor allows.
        static const bool avx2 = have_avx2();
        bool wide_avx2 = false;
        // The packer does not watch the run length, hence the limit: below 0xFFFF cells even a
        // single run fits its 16-bit count. All cells before the returned `i` belong to the run
        // that began at 0, so the loops below carry on with run_start unchanged.
        if (avx2 && len < 0xFFFF) i = pack_uniform_avx2(cells, 0, len, cur0, cur1, chars, wide_avx2);
        if (wide_avx2) wide_bits |= 1;
#endif
        // Stops before the current run could reach 0xFFFF cells; the scalar loop then finishes the
        // row and does the splitting.
        while (i + 4 <= len && i - run_start + 4 < 0xFFFF) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + i + 1));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + i + 2));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + i + 3));
            const __m128i diff =
                _mm_and_si128(_mm_or_si128(_mm_or_si128(_mm_xor_si128(a, style), _mm_xor_si128(b, style)),
                                           _mm_or_si128(_mm_xor_si128(c, style), _mm_xor_si128(d, style))),
                              style_mask);
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(diff, zero)) != 0xFFFF) {
                // An attribute change among these four: take them one at a time.
                const std::size_t stop = i + 4;
                // With styles A A B B B B, cell 2 closes a run of 2 for A and sets run_start to 2.
                // The run for B stays open across groups until the row ends, giving counts 2 and
                // 4.
                for (; i < stop; ++i) {
                    CellWords w = load_words(cells[i]);
                    std::uint64_t s0 = w.w0 & ~(ch_mask | continuation_bit);
                    if (s0 != cur0 || w.w1 != cur1) {
                        runs_.push_back(Run{static_cast<std::uint16_t>(i - run_start), cur0, cur1});
                        links |= (cur1 >> 32) != 0;
                        cur0 = s0;
                        cur1 = w.w1;
                        run_start = i;
                    }
                    wide_bits |= w.w0 & (0x1FFF00 | continuation_bit);
                    chars[i] =
                        static_cast<std::uint32_t>((w.w0 & ch_mask) | ((w.w0 & continuation_bit) << 3));
                }
                // The run may have changed in the group just handled, so the next comparison needs
                // the new style.
                style = _mm_set_epi64x(static_cast<long long>(cur1), static_cast<long long>(cur0));
                continue;
            }
            // The first words of the four cells: character and flags.
            const __m128i words = _mm_unpacklo_epi64(_mm_unpacklo_epi32(a, b), _mm_unpacklo_epi32(c, d));
            wide = _mm_or_si128(wide, _mm_and_si128(words, wide_mask));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(chars + i),
                             _mm_or_si128(_mm_and_si128(words, ch_bits),
                                          _mm_slli_epi32(_mm_and_si128(words, cont_bit), 3)));
            i += 4;
        }
        wide_bits |= _mm_movemask_epi8(_mm_cmpeq_epi8(wide, zero)) != 0xFFFF ? 1 : 0;
#endif
        // Takes the last few cells, or the whole row when the vector code is not compiled in. A
        // run that has reached 0xFFFF cells is closed even if the style goes on, because its count
        // is 16 bits wide.
        for (; i < len; ++i) {
            CellWords w = load_words(cells[i]);
            std::uint64_t s0 = w.w0 & ~(ch_mask | continuation_bit);
            if (s0 != cur0 || w.w1 != cur1 || i - run_start == 0xFFFF) [[unlikely]] {
                runs_.push_back(Run{static_cast<std::uint16_t>(i - run_start), cur0, cur1});
                links |= (cur1 >> 32) != 0;
                cur0 = s0;
                cur1 = w.w1;
                run_start = i;
            }
            wide_bits |= w.w0 & (0x1FFF00 | continuation_bit);
            chars[i] = static_cast<std::uint32_t>((w.w0 & ch_mask) | ((w.w0 & continuation_bit) << 3));
        }
        // The loops close a run only when the next one begins, so the last is still open here.
        runs_.push_back(Run{static_cast<std::uint16_t>(len - run_start), cur0, cur1});
        links |= (cur1 >> 32) != 0;
    }
    const bool narrow = wide_bits == 0;

    // For 80 cells of one style this is 5 + 18 + 80 = 103 bytes when narrow, and 5 + 18 + 320 =
    // 343 otherwise.
    auto size = static_cast<std::uint32_t>(header_size + runs_.size() * run_size + len * (narrow ? 1 : 4));
    std::uint8_t* p = allocate(size);
    std::uint8_t* out = p;
    put<std::uint16_t>(out, static_cast<std::uint16_t>(len));
    std::uint8_t format = narrow ? format_narrow : 0;
    if (len > 0) {
        // Default blanks were trimmed above, so a space without flags or colours that is still
        // last was kept for its link. The flag lets stored_equals_occupied() answer without
        // decoding the row.
        const Cell& last = cells[len - 1];
        if (last.ch == U' ' && last.flags == 0 && last.fg == Color{} && last.bg == Color{})
            format |= format_linked_blank_tail;
    }
    put<std::uint8_t>(out, format);
    put<std::uint16_t>(out, static_cast<std::uint16_t>(runs_.size()));
    for (const Run& r : runs_) {
        put<std::uint16_t>(out, r.count);
        put<std::uint64_t>(out, r.w0);
        put<std::uint64_t>(out, r.w1);
    }
    if (narrow) {
        for (std::size_t i = 0; i < len; ++i)
            out[i] = static_cast<std::uint8_t>(chars[i]);
    } else {
        std::memcpy(out, chars, len * 4);
    }
    push_entry(Entry{p, revision, size, wrapped, links});
    if (links) count_links(p, +1);
}

// Builds the same record as push_back() for one-byte text in a single style, without going through
// cells. read() ORs each character into the first style word, so style0 must have its character
// bits clear.
void Scrollback::push_plain(const std::uint8_t* text, std::size_t len, std::uint64_t style0,
                            std::uint64_t style1, bool wrapped, std::uint64_t revision) {
    using namespace detail;
    const bool default_style = style0 == 0 && style1 == 0;
    // Only unstyled spaces can be dropped, as read() would restore them as default cells. "ab"
    // followed by two spaces is stored with length 2 in 5 + 18 + 2 = 25 bytes; spaces alone leave
    // just the header.
    if (default_style)
        while (len > 0 && text[len - 1] == ' ')
            --len;
    const std::uint32_t nruns = len > 0 ? 1 : 0;
    auto size = static_cast<std::uint32_t>(header_size + nruns * run_size + len);
    std::uint8_t* p = allocate(size);
    std::uint8_t* out = p;
    put<std::uint16_t>(out, static_cast<std::uint16_t>(len));
    std::uint8_t format = format_narrow;
    // A trailing space that is blank but for its link.
    if (len > 0 && text[len - 1] == ' ' && (style0 & ~ch_mask) == 0 &&
        static_cast<std::uint32_t>(style1) == 0)
        format |= format_linked_blank_tail;
    put<std::uint8_t>(out, format);
    put<std::uint16_t>(out, static_cast<std::uint16_t>(nruns));
    if (nruns) {
        put<std::uint16_t>(out, static_cast<std::uint16_t>(len));
        put<std::uint64_t>(out, style0);
        put<std::uint64_t>(out, style1);
        std::memcpy(out, text, len);
    }
    // A row trimmed to nothing has no run and so holds no link, whatever style1 says.
    const bool links = nruns && (style1 >> 32) != 0;
    push_entry(Entry{p, revision, size, wrapped, links});
    if (links) count_links(p, +1);
}

// Copies the record byte for byte, which works because it contains no pointers and does not depend
// on a column count. The wrap flag and revision live in the Entry, so they come from the caller
// and not from the source row.
void Scrollback::push_packed(const Scrollback& from, std::size_t index, bool wrapped,
                             std::uint64_t revision) {
    const Entry& src = from.at(index);
    std::uint8_t* p = allocate(src.size);
    std::memcpy(p, src.data, src.size);
    push_entry(Entry{p, revision, src.size, wrapped, src.links});
    if (src.links) count_links(p, +1);
}

// Drops the oldest row. Bytes at the front are not reclaimed row by row: a chunk goes when its
// last live row does. If it is the only chunk, it is kept and filled again from its start. Does
// nothing when there are no rows.
void Scrollback::pop_front() {
    if (count_ == 0) return;
    Entry& e = at(0);
    if (e.links) count_links(e.data, -1);
    head_ = (head_ + 1) & (ring_.size() - 1);
    --count_;
    Chunk& c = chunks_.front();
    if (--c.live == 0) {
        if (chunks_.size() > 1)
            chunks_.pop_front();
        else
            c.used = 0;
    }
}

// Keeps the oldest `n` rows and removes the rest from newest to oldest. That order matters: each
// step sets `used` back to the start of the removed record, so the next allocation reuses the
// space. If `n` is at least the current count, no row is removed.
void Scrollback::truncate_back(std::size_t n) {
    while (count_ > n) {
        Entry& e = at(count_ - 1);
        if (e.links) count_links(e.data, -1);
        --count_;
        Chunk& c = chunks_.back();
        c.used = static_cast<std::uint32_t>(e.data - c.data.get());
        if (--c.live == 0 && chunks_.size() > 1) chunks_.pop_back();
    }
    // With no rows left, this also drops the last chunk, which the loop keeps, and resets the
    // ring.
    if (count_ == 0) clear();
}

void Scrollback::clear() {
    count_ = 0;
    head_ = 0;
    chunks_.clear();
    link_refs_.clear();
    // A ring that has grown returns to its initial size. Otherwise the old entries stay in place,
    // unreachable because count_ is 0.
    if (ring_.size() > initial_ring) ring_.assign(initial_ring, Entry{});
}

// The length after trimming, which can be less than the width the row was pushed with.
std::size_t Scrollback::stored_len(std::size_t i) const {
    return load<std::uint16_t>(at(i).data);
}

// False when the row ends in a space kept only for its link. rewrap_main() then decodes the row
// and measures it instead of copying the record.
bool Scrollback::stored_equals_occupied(std::size_t i) const {
    return (at(i).data[2] & format_linked_blank_tail) == 0;
}

// Fills all of `out`, whatever the stored length: a longer row is cut at out.size(), and a shorter
// one is padded with default cells. A row stored with 3 characters and read into 5 cells gives 3
// decoded cells and 2 blanks.
void Scrollback::read(std::size_t i, std::span<Cell> out) const {
    using namespace detail;
    const std::uint8_t* p = at(i).data;
    std::size_t len = load<std::uint16_t>(p);
    bool narrow = (p[2] & format_narrow) != 0;
    std::uint16_t nruns = load<std::uint16_t>(p + 3);
    const std::uint8_t* runs = p + header_size;
    const std::uint8_t* chars = runs + std::size_t{nruns} * run_size;
    std::size_t n = std::min(len, out.size());
    std::size_t col = 0;
    for (std::uint16_t r = 0; r < nruns && col < n; ++r) {
        const std::uint8_t* run = runs + std::size_t{r} * run_size;
        // Runs carry lengths, not positions, so each starts where the one before ended; the limit
        // `n` can cut the last one short.
        std::size_t end = std::min(n, col + load<std::uint16_t>(run));
        CellWords style{load<std::uint64_t>(run + 2), load<std::uint64_t>(run + 10)};
        if (narrow) {
            for (; col < end; ++col)
                store_words(out[col], CellWords{style.w0 | chars[col], style.w1});
        } else {
            for (; col < end; ++col) {
                const std::uint64_t v = load<std::uint32_t>(chars + col * 4);
                store_words(out[col],
                            CellWords{style.w0 | (v & ch_mask) | ((v & continuation_flag) >> 3), style.w1});
            }
        }
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), Cell{});
}

// A view straight into the chunk, with no copy, so it must not be used after the row has been
// removed. Trimmed trailing blanks are not part of it. Rows stored with four bytes per character
// give nullopt and have to go through read().
std::optional<std::span<const std::uint8_t>> Scrollback::narrow_chars(std::size_t i) const {
    const std::uint8_t* p = at(i).data;
    if ((p[2] & format_narrow) == 0) return std::nullopt;
    const std::size_t len = load<std::uint16_t>(p);
    const std::uint16_t nruns = load<std::uint16_t>(p + 3);
    return std::span<const std::uint8_t>(p + header_size + std::size_t{nruns} * run_size, len);
}

// Counts chunks by capacity, not by the bytes in use, so the figure falls only when a chunk is
// released or the ring shrinks. The link map and the scratch buffers are not included.
std::size_t Scrollback::memory_bytes() const {
    std::size_t total = ring_.size() * sizeof(Entry);
    for (const Chunk& c : chunks_)
        total += c.capacity;
    return total;
}

}  // namespace quarn::emulator
