// The input path: decoding, the APC scanner, the end-of-line mark filter, the parser and the print
// and C0/ESC handlers it calls. The parser is instantiated here so the print paths inline into it.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "emulator/cell_bits.hpp"
#include "emulator/char_width.hpp"
#include "emulator/terminal.hpp"
#include "emulator/wide_cells.hpp"

namespace quarn::emulator {
namespace {

constexpr std::uint8_t ESC = 0x1B;
constexpr std::string_view kEolMarker = "\x1b[1m\x1b[7m%\x1b[27m\x1b[1m\x1b[0m";
static_assert(kEolMarker.size() == 22);
constexpr std::size_t max_apc_bytes = 1 << 20;

char32_t dec_special_graphics(char32_t c) {
    static constexpr char32_t table[] = {
        0x0020,                                                          // _
        0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1,  // ` a b c d e f g
        0x2424, 0x240B, 0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA,  // h i j k l m n o
        0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524, 0x2534, 0x252C,  // p q r s t u v w
        0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,          // x y z { | } ~
    };
    return table[c - 0x5F];
}

}  // namespace

// ---- parser glue ---------------------------------------------------------------------------------

namespace detail {
inline void Performer::print_ascii(const std::uint8_t* s, std::size_t n) {
    t.print_ascii(s, n);
}
inline void Performer::print_chars(const char32_t* s, std::size_t n) {
    t.print_chars(s, n);
}
inline void Performer::execute(std::uint8_t b) {
    t.execute(b);
}
inline void Performer::esc_dispatch(std::string_view i, bool ignore, std::uint8_t f) {
    t.esc_dispatch(i, ignore, f);
}
inline void Performer::csi_dispatch(const CsiParams& p, std::string_view i, bool ignore, std::uint8_t f) {
    t.csi_dispatch(p, i, ignore, f);
}
inline void Performer::osc_dispatch(std::span<const std::string_view> p, bool bell) {
    t.osc_dispatch(p, bell);
}
inline void Performer::hook(const CsiParams& p, std::string_view i, bool ignore, std::uint8_t a) {
    t.hook(p, i, ignore, a);
}
inline void Performer::put(std::string_view data) {
    t.put(data);
}
inline void Performer::unhook() {
    t.unhook();
}
}  // namespace detail

void Terminal::feed_parser(const std::uint8_t* data, std::size_t len) {
    if (len == 0) return;
    detail::Performer perf{*this};
    running_parser_->advance(perf, data, len);
}

void Terminal::process(std::span<const std::uint8_t> bytes) {
    // Decode into UTF-8. The buffer is held locally: a full reset inside the parse replaces the
    // decoder but must not pull the text out from under the parser.
    std::string local;
    std::string_view text;
    if (decoder_.passthrough()) {
        text = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
        local = std::move(decode_buffer_);
        decoder_.decode(bytes, local);
        text = local;
    }

    // APC strings for the sequence observer.
    if ((filter_mask_ & 16) != 0)
        scan_apc(text);
    else if (in_apc_ || apc_escape_) {
        in_apc_ = apc_escape_ = false;
        apc_buffer_.clear();
    }

    // A nested call from inside the sequence callback parses nothing.
    if (!parser_) return;
    std::unique_ptr<VtParser<detail::Performer>> parser = std::move(parser_);
    running_parser_ = parser.get();
    main_.set_lazy(true);
    alt_.set_lazy(true);

    // End-of-line mark filter and parsing.
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    if (eol_mark_.state == 0 && eol_mark_.held.empty()) {
        const std::size_t from = std::min(eol_mark_from(text), text.size());
        feed_parser(data, from);
        if (from < text.size()) run_eol_filter(data + from, text.size() - from);
    } else {
        run_eol_filter(data, text.size());
    }

    // Put the parser back; rows blanked lazily during the parse are filled now.
    main_.set_lazy(false);
    alt_.set_lazy(false);
    main_.materialize_all();
    alt_.materialize_all();
    running_parser_ = nullptr;
    parser_ = std::move(parser);
    if (local.capacity() > decode_buffer_.capacity()) decode_buffer_ = std::move(local);
}

#if defined(__x86_64__)
// The search below 32 positions at a time: returns the mark's position, or npos with `i` moved to
// where the narrower search goes on.
__attribute__((target("avx2"))) std::size_t find_inverse_on_avx2(std::string_view text, std::size_t& i) {
    constexpr std::string_view head = kEolMarker.substr(0, 8);
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    const __m256i esc = _mm256_set1_epi8(0x1B), seven = _mm256_set1_epi8('7');
    for (; i + 35 <= n; i += 32) {
        const __m256i a = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), esc);
        const __m256i c =
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 2)), seven);
        auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(a, c)));
        while (mask != 0) {
            const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
            if (text.substr(at - 4, head.size()) == head) return at - 4;
            mask &= mask - 1;
        }
    }
    return std::string_view::npos;
}
#endif

// Position of the first ESC "[1m" ESC "[7m" (the mark's first eight bytes) in `text`, or npos. Output
// full of escape sequences is searched for the rarer ESC ? "7" of its second half, 16 positions at a
// time.
std::size_t find_inverse_on(std::string_view text) {
    constexpr std::string_view head = kEolMarker.substr(0, 8);
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 4;  // position of the second half
#if defined(__x86_64__)
    static const bool avx2 = detail::have_avx2();
    if (avx2) {
        const std::size_t at = find_inverse_on_avx2(text, i);
        if (at != std::string_view::npos) return at;
    }
#endif
#if defined(__SSE2__)
    const __m128i esc = _mm_set1_epi8(0x1B), seven = _mm_set1_epi8('7');
    for (; i + 19 <= n; i += 16) {
        __m128i a = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), esc);
        __m128i c = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 2)), seven);
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(a, c)));
        while (mask != 0) {
            std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
            if (text.substr(at - 4, head.size()) == head) return at - 4;
            mask &= mask - 1;
        }
    }
#endif
    for (; i + 4 <= n; ++i)
        if (p[i] == 0x1B && text.substr(i - 4, head.size()) == head) return i - 4;
    return std::string_view::npos;
}

// Where the end-of-line mark filter has to start in a chunk: at the first start of the mark (all of
// its fixed first eight bytes, or a prefix of them at the very end of the chunk), npos when there is
// none. An ESC before that point cannot begin the mark, so the bytes up to there pass unchanged.
std::size_t Terminal::eol_mark_from(std::string_view text) {
    constexpr std::string_view head = kEolMarker.substr(0, 8);
    const std::size_t found = find_inverse_on(text);
    if (found != std::string_view::npos) return found;
    std::size_t tail = text.size() > head.size() ? text.size() - head.size() + 1 : 0;
    for (std::size_t at = text.find('\x1b', tail); at != std::string_view::npos;
         at = text.find('\x1b', at + 1))
        if (head.starts_with(text.substr(at))) return at;
    return std::string_view::npos;
}

void Terminal::run_eol_filter(const std::uint8_t* data, std::size_t len) {
    std::size_t run_start = 0;
    std::size_t i = 0;
    auto release = [&] {
        std::string held = std::move(eol_mark_.held);
        eol_mark_.held.clear();
        eol_mark_.state = 0;
        eol_mark_.spaces = 0;
        feed_parser(reinterpret_cast<const std::uint8_t*>(held.data()), held.size());
    };
    while (i < len) {
        std::uint8_t b = data[i];
        switch (eol_mark_.state) {
            case 0: {
                const void* esc = std::memchr(data + i, ESC, len - i);
                if (esc == nullptr) {
                    i = len;
                    continue;
                }
                std::size_t at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(esc) - data);
                // Most escapes differ from the mark within the bytes at hand: they stay in the run.
                std::size_t avail = std::min(len - at, kEolMarker.size());
                bool prefix = true;
                for (std::size_t k = 1; k < avail && prefix; ++k)
                    prefix = data[at + k] == static_cast<std::uint8_t>(kEolMarker[k]) ||
                             (k == 8 && data[at + k] == '#');
                if (!prefix) {
                    i = at + 1;
                    continue;
                }
                feed_parser(data + run_start, at - run_start);
                eol_mark_.held.assign(1, static_cast<char>(ESC));
                eol_mark_.state = 1;
                i = at + 1;
                run_start = i;
                continue;
            }
            case 1: {
                std::size_t pos = eol_mark_.held.size();
                bool match = b == static_cast<std::uint8_t>(kEolMarker[pos]) || (pos == 8 && b == '#');
                if (!match) break;
                eol_mark_.held.push_back(static_cast<char>(b));
                if (eol_mark_.held.size() == kEolMarker.size()) {
                    eol_mark_.state = 2;
                    eol_mark_.spaces = 0;
                }
                run_start = ++i;
                continue;
            }
            case 2:
                if (b == ' ') {
                    eol_mark_.held.push_back(' ');
                    ++eol_mark_.spaces;
                    run_start = ++i;
                    continue;
                }
                if (b == '\r') {
                    eol_mark_.held.push_back('\r');
                    eol_mark_.state = 3;
                    run_start = ++i;
                    continue;
                }
                break;
            case 3:
                if (b == ' ') {
                    eol_mark_.held.push_back(' ');
                    eol_mark_.state = 4;
                    run_start = ++i;
                    continue;
                }
                break;
            case 4:
                if (b == '\r') {
                    eol_mark_.held.push_back('\r');
                    ++i;
                    run_start = i;
                    if (autowrap_ && cursor_col_ == 0 && eol_mark_.spaces >= cols_) {
                        eol_mark_.held.clear();
                        eol_mark_.state = 0;
                        eol_mark_.spaces = 0;
                    } else {
                        release();
                    }
                    continue;
                }
                break;
        }
        // Not the mark after all: the held bytes go on, and this byte is looked at again in state 0.
        release();
        run_start = i;
    }
    if (eol_mark_.state == 0) feed_parser(data + run_start, len - run_start);
}

void Terminal::release_eol_mark() {
    if (eol_mark_.held.empty() && eol_mark_.state == 0) return;
    std::string held = std::move(eol_mark_.held);
    eol_mark_ = EolMark{};
    if (held.empty() || !parser_) return;
    std::unique_ptr<VtParser<detail::Performer>> parser = std::move(parser_);
    running_parser_ = parser.get();
    feed_parser(reinterpret_cast<const std::uint8_t*>(held.data()), held.size());
    running_parser_ = nullptr;
    parser_ = std::move(parser);
}

void Terminal::scan_apc(std::string_view text) {
    // The 8-bit forms are the C1 characters U+009F (APC) and U+009C (ST) in UTF-8; a lone 0x9F or
    // 0x9C byte is a continuation byte of some other character and starts or ends nothing.
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<std::uint8_t>(text[i]);
        bool c1_next = b == 0xC2 && i + 1 < text.size();
        auto next = c1_next ? static_cast<std::uint8_t>(text[i + 1]) : 0;
        if (!in_apc_) {
            bool after_esc = apc_escape_;
            apc_escape_ = false;
            if (b == ESC) {
                apc_escape_ = true;
            } else if ((after_esc && b == '_') || (c1_next && next == 0x9F)) {
                if (c1_next && next == 0x9F) ++i;
                in_apc_ = true;
                apc_buffer_.clear();
            }
            continue;
        }
        bool end = false;
        if (apc_escape_) {
            apc_escape_ = false;
            if (b == '\\') {
                end = true;
            } else if (apc_buffer_.size() + 2 <= max_apc_bytes) {
                apc_buffer_.push_back(static_cast<char>(ESC));
                apc_buffer_.push_back(static_cast<char>(b));
            }
        } else if (b == ESC) {
            apc_escape_ = true;
        } else if (c1_next && next == 0x9C) {
            ++i;
            end = true;
        } else if (apc_buffer_.size() < max_apc_bytes) {
            apc_buffer_.push_back(static_cast<char>(b));
        }
        if (end) {
            std::string payload = std::move(apc_buffer_);
            apc_buffer_.clear();
            in_apc_ = apc_escape_ = false;
            emit_sequence("apc", "", payload);
        }
    }
}

// ---- printing ------------------------------------------------------------------------------------

void Terminal::print_ascii(const std::uint8_t* s, std::size_t n) {
    if ((shift_out_ ? g1_graphics_ : g0_graphics_) || insert_mode_) {
        for (std::size_t i = 0; i < n; ++i)
            put_char(s[i]);
        return;
    }
    Grid& g = active();
    const detail::CellWords pen = detail::make_words(0, flags_, fg_, bg_, link_);
    const std::size_t cols = cols_;
    while (n > 0) {
        if (wrap_pending_) {
            if (autowrap_) {
                wrapline();
            } else {
                // Without autowrap every further character lands in the last column: only the final one
                // stays visible.
                s += n - 1;
                n = 1;
            }
        }
        std::size_t col = cursor_col_;
        std::size_t k = std::min(n, cols - col);
        Cell* row = g.row_ptr_keep_plain(cursor_row_);
        RowMeta& meta = g.meta(cursor_row_);
        std::size_t end = col + k;
        const bool pen_default = pen.w0 == 0 && pen.w1 == 0;
        // Whether the row stays one run of one attribute set (default blanks may fill a gap only when
        // that set is the default one).
        // (The alternate screen has no scrollback: its rows never need the packed form.)
        const bool stays_plain =
            meta.plain && !alt_screen_ &&
            (meta.plain_len == 0 ? (col == 0 || pen_default)
                                 : (meta.plain_style0 == pen.w0 && meta.plain_style1 == pen.w1 &&
                                    (col <= meta.plain_len || pen_default)));
        if (meta.stale) {
            // Cells past plain_len are leftovers of a lazy blanking: blank what the run leaves uncovered.
            if (!stays_plain)
                g.materialize(meta);
            else if (col > meta.plain_len)
                g.fill_blank(cursor_row_, meta.plain_len, col);
        }
        // Keep the double-width invariant at the edges of the run (plain rows have no wide characters).
        if (!meta.plain) {
            if (row[col].is_continuation() && col > 0) row[col - 1] = Cell{};
            if (end < cols && row[end].is_continuation()) row[end] = Cell{};
        }
        detail::write_ascii_cells(row + col, s, k, pen);
        if (stays_plain) {
            std::uint8_t* text = g.text_ptr(cursor_row_);
            const std::size_t plain_len = meta.plain_len;
            if (col > plain_len) std::memset(text + plain_len, ' ', col - plain_len);
            std::memcpy(text + col, s, k);
            meta.plain_style0 = pen.w0;
            meta.plain_style1 = pen.w1;
            meta.plain_len = static_cast<std::uint16_t>(std::max(plain_len, end));
        } else {
            meta.plain = false;
        }
        last_char_ = s[k - 1];
        meta.revision = take_revision();
        meta.extent = static_cast<std::uint16_t>(std::max<std::size_t>(meta.extent, end));
        if (link_) meta.has_links = true;
        if (end >= cols) {
            cursor_col_ = cols - 1;
            wrap_pending_ = true;
        } else {
            cursor_col_ = end;
            wrap_pending_ = false;
        }
        s += k;
        n -= k;
    }
    dirty_ = true;
}

void Terminal::print_chars(const char32_t* s, std::size_t n) {
    if ((shift_out_ ? g1_graphics_ : g0_graphics_) || insert_mode_) {
        for (std::size_t i = 0; i < n; ++i)
            put_char(s[i]);
        return;
    }
    const detail::CellWords pen = detail::make_words(0, flags_, fg_, bg_, link_);
    const detail::WidthTable& widths = detail::width_table();
    std::size_t i = 0;
    while (i < n) {
        // The general path for a pending wrap or a double-width character at the margin.
        const char32_t first = s[i];
        const std::uint8_t first_class = detail::width_class_in(widths, first);
        if (first_class == detail::width_zero) {
            join_zero_width(first);
            ++i;
            continue;
        }
        if (wrap_pending_ || (first_class == detail::width_two && cursor_col_ + 2 > cols_)) {
            put_char(first);
            ++i;
            continue;
        }
        // Then as many characters as fit on the current row.
        Grid& g = active();
        const std::size_t row_index = cursor_row_;
        const std::size_t col = cursor_col_;
        // A row blanked lazily needs no filling when the run starts where its content ends: the blank
        // path writes every cell up to where it stops, and what lies past that is past extent.
        Cell* row = Grid::can_write_lazily(g.meta(row_index), col) ? g.row_ptr_for_text_lazy(row_index)
                                                                   : g.row_ptr_for_text(row_index);
        TextRun run{row, col, 0, false, last_char_};
        if (col >= g.meta(row_index).extent) i = print_onto_blank(run, s, i, n, pen, widths);
        i = print_over_cells(run, s, i, n, pen, widths);
        last_char_ = run.last;
        cursor_col_ = run.col;
        wrap_pending_ = run.pending;
        RowMeta& meta = g.meta(row_index);
        meta.revision = take_revision();
        meta.extent = static_cast<std::uint16_t>(std::max<std::size_t>(meta.extent, run.hi));
        if (link_) meta.has_links = true;
    }
    dirty_ = true;
}

// From the cursor on the row is blank: no double-width pair to repair, and every cell a character does
// not cover stays blank. Each character stores its cell and the next one (its continuation, or the
// blank that is there already); the cell under the cursor is blanked once at the end. Only zero-width
// characters, which join the character before them, take a branch.
std::size_t Terminal::print_onto_blank(TextRun& run, const char32_t* s, std::size_t i, std::size_t n,
                                       const detail::CellWords& pen, const detail::WidthTable& widths) {
    static_assert(detail::width_zero == 0 && detail::width_one == 1 && detail::width_two == 2);
    // Locals throughout: the cell stores may alias anything, members and table pointers in memory would
    // be reloaded after each.
    Cell* const row = run.row;
    const std::size_t cols = cols_;
    const detail::CellWords blank = detail::load_words(Cell{});
    const detail::CellWords second[3] = {blank, blank, {pen.w0 | detail::continuation_bit | U' ', pen.w1}};
    const std::uint16_t* const stage1 = widths.stage1;
    const std::uint8_t* const stage2 = widths.stage2;
    const std::size_t last_pair = cols - 1;  // the two stores need col + 1 < cols
    const std::size_t from = i;
    // The cursor as a cell pointer: one scaled width moves it and picks the second cell.
    Cell* at = row + run.col;
#if defined(__SSE2__)
    const __m128i pen_vec = _mm_set_epi64x(static_cast<long long>(pen.w1), static_cast<long long>(pen.w0));
#endif
    auto put = [&](char32_t c) {
        c &= 0x1FFFFF;  // decoded characters are at most U+10FFFF; the table covers 21 bits
        const std::size_t w = stage2[(std::size_t{stage1[c >> detail::WidthTable::block_bits]}
                                      << detail::WidthTable::block_bits) |
                                     (c & ((1u << detail::WidthTable::block_bits) - 1))];
        if (w == 0) [[unlikely]] {
            // Never the run's first character: the cell before is one this run wrote.
            join_into(row, static_cast<std::size_t>(at - row) - 1, c);
            return;
        }
#if defined(__SSE2__)
        // The cell as one 16-byte store: the pen's words with the character in the low bits.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at),
                         _mm_or_si128(pen_vec, _mm_cvtsi32_si128(static_cast<int>(c))));
#else
        detail::store_words(at[0], detail::CellWords{pen.w0 | c, pen.w1});
#endif
        detail::store_words(at[1], second[w]);
        at += w;
    };
    // A character moves the cursor at most two columns: `safe_count` of them fit without a check.
    const std::size_t safe_count = std::min(n - i, run.col < last_pair ? (last_pair - run.col + 1) / 2 : 0);
#pragma GCC unroll 4
    for (std::size_t safe = safe_count; safe > 0; --safe)
        put(s[i++]);
    Cell* const last_at = row + last_pair;
    for (; i < n && at < last_at; ++i)
        put(s[i]);
    std::size_t col = static_cast<std::size_t>(at - row);
    if (col < cols) detail::store_words(row[col], blank);
    for (std::size_t j = i; j > from; --j) {
        if (detail::width_class_in(widths, s[j - 1]) != detail::width_zero) {
            run.last = s[j - 1];
            break;
        }
    }
    run.hi = col;
    if (col >= cols) {  // a double-width character took the last two columns
        col = cols - 1;
        run.pending = true;
    }
    run.col = col;
    return i;
}

// Writes over whatever the row holds, keeping double-width pairs whole, until a character does not fit.
std::size_t Terminal::print_over_cells(TextRun& run, const char32_t* s, std::size_t i, std::size_t n,
                                       const detail::CellWords& pen, const detail::WidthTable& widths) {
    Cell* const row = run.row;
    const std::size_t cols = cols_;
    const std::uint64_t cont0 = pen.w0 | detail::continuation_bit | U' ';
    std::size_t col = run.col;
    std::size_t hi = run.hi;
    bool pending = run.pending;
    char32_t last = run.last;
    for (; i < n; ++i) {
        const char32_t c = s[i];
        // The width class is the width. A zero-width character joins the character before it: the
        // one under the cursor when the cursor waits at the margin.
        const std::size_t w = detail::width_class_in(widths, c);
        if (w == 0) [[unlikely]] {
            if (pending || col > 0)
                join_into(row, pending ? col : col - 1, c);
            else
                ++dropped_zero_width_;
            continue;
        }
        if (pending || col + w > cols) break;
        if (row[col].is_continuation() && col > 0) row[col - 1] = Cell{};
        if (col + w < cols && row[col + w].is_continuation()) row[col + w] = Cell{};
        detail::store_words(row[col], detail::CellWords{pen.w0 | c, pen.w1});
        // The second cell is written either way (its old content when narrow), which keeps the
        // mix of narrow and wide characters free of mispredicted branches.
        if (col + 1 < cols) {
            const detail::CellWords old = detail::load_words(row[col + 1]);
            const std::uint64_t wide = std::uint64_t{0} - (w == 2);
            detail::store_words(row[col + 1], detail::CellWords{(old.w0 & ~wide) | (cont0 & wide),
                                                                (old.w1 & ~wide) | (pen.w1 & wide)});
        }
        last = c;
        col += w;
        hi = std::max(hi, col);  // col steps back to the last column at the margin
        if (col >= cols) {
            col = cols - 1;
            pending = true;
        }
    }
    run = TextRun{row, col, hi, pending, last};
    return i;
}

void Terminal::join_into(Cell* row, std::size_t col, char32_t mark) {
    if (row[col].is_continuation() && col > 0) --col;
    const auto joined = clusters_.extend(row[col].ch, mark);
    if (!joined) {
        ++dropped_zero_width_;
        return;
    }
    row[col].ch = *joined;
}

void Terminal::join_zero_width(char32_t c) {
    dirty_ = true;
    if (!wrap_pending_ && cursor_col_ == 0) {
        ++dropped_zero_width_;
        return;
    }
    join_into(active().row_ptr(cursor_row_), wrap_pending_ ? cursor_col_ : cursor_col_ - 1, c);
    mark_active_row_changed(cursor_row_);
}

void Terminal::put_char(char32_t c) {
    if ((shift_out_ ? g1_graphics_ : g0_graphics_) && c >= 0x5F && c <= 0x7E) c = dec_special_graphics(c);
    if (detail::width_class(c) == detail::width_zero) {
        join_zero_width(c);
        return;
    }
    last_char_ = c;
    std::size_t w = std::min<std::size_t>(detail::width_class(c) == detail::width_two ? 2 : 1,
                                          std::max<std::size_t>(cols_, 1));
    if (wrap_pending_) wrapline();
    if (w > 1 && cursor_col_ + w > cols_) {
        if (!autowrap_) {
            cursor_col_ = cols_ - 1u;
            wrap_pending_ = true;
            dirty_ = true;
            return;
        }
        write_cell(cursor_row_, cursor_col_, pen_cell(U' '));
        mark_active_row_changed(cursor_row_);
        wrapline();
    }
    Cell cell = pen_cell(c);
    if (insert_mode_) insert_blank_cells_with(cursor_row_, cursor_col_, w, erase_blank());
    write_cell(cursor_row_, cursor_col_, cell);
    mark_active_row_changed(cursor_row_);
    if (cursor_col_ + w >= cols_) {
        cursor_col_ = cols_ - 1u;
        wrap_pending_ = true;
    } else {
        cursor_col_ += w;
        wrap_pending_ = false;
    }
    dirty_ = true;
}

// ---- C0 controls ---------------------------------------------------------------------------------

void Terminal::execute(std::uint8_t byte) {
    dirty_ = true;
    switch (byte) {
        case 0x07:
            spdlog::trace("[emulator] Bell");
            break;
        case 0x08:
            if (cursor_col_ > 0) {
                --cursor_col_;
                wrap_pending_ = false;
            }
            break;
        case 0x09: {
            // At the right edge with a wrap pending there is no tab stop to reach: the cursor stays, and
            // the next character still wraps.
            if (wrap_pending_) break;
            // The cursor moves; the cells it passes keep their content (no TAB character is stored,
            // so replaying the screen elsewhere cannot shift the row).
            std::size_t col = cursor_col_ + 1;
            while (col < cols_ && !tab_stops_[col])
                ++col;
            cursor_col_ = std::min<std::size_t>(col, cols_ - 1u);
            dirty_ = true;
            break;
        }
        case 0x0A:
        case 0x0B:
        case 0x0C:
            linefeed();
            break;
        case 0x0D:
            cursor_col_ = 0;
            wrap_pending_ = false;
            break;
        case 0x0E:
            shift_out_ = true;
            break;
        case 0x0F:
            shift_out_ = false;
            break;
        default:
            log_unhandled("C0", {}, byte);
            break;
    }
}

// ---- ESC sequences -------------------------------------------------------------------------------

void Terminal::esc_dispatch(std::string_view intermediates, bool ignore, std::uint8_t byte) {
    if (filter_mask_ & 2) {
        static constexpr char hex[] = "0123456789ABCDEF";
        char tag[2] = {hex[byte >> 4], hex[byte & 15]};
        emit_sequence("esc", std::string_view(tag, 2), "");
    }
    if (ignore) return;
    dirty_ = true;
    if (intermediates.size() == 1) {
        char i = intermediates[0];
        if (i == '#') {
            if (byte == '7') {
                save_cursor_state();
                return;
            }
            if (byte == '8') {
                if (terminal_type_ == TerminalType::Ansi) {
                    restore_cursor_state();
                    return;
                }
                // DECALN: fill the screen with E.
                Grid& g = active();
                Cell e = pen_cell(U'E');
                for (std::size_t r = 0; r < rows_; ++r) {
                    std::fill_n(g.row_ptr(r), cols_, e);
                    if (link_) g.meta(r).has_links = true;
                }
                mark_active_rows_changed(0, rows_);
                cursor_row_ = 0;
                cursor_col_ = 0;
                wrap_pending_ = false;
                dirty_ = true;
                return;
            }
            if (byte >= '9' && byte <= '<') {
                log_unhandled("ESC", "#", byte);
                return;
            }
        } else if (i == '(' || i == ')') {
            bool graphics = terminal_type_ != TerminalType::Ansi && byte == '0';
            (i == '(' ? g0_graphics_ : g1_graphics_) = graphics;
            return;
        }
    }
    switch (byte) {
        case '7':
            save_cursor_state();
            break;
        case '8':
            restore_cursor_state();
            break;
        case '=':
            keypad_application_ = true;
            break;
        case '>':
            keypad_application_ = false;
            break;
        case 'D':
            linefeed();
            break;
        case 'E':
            linefeed();
            cursor_col_ = 0;
            wrap_pending_ = false;
            break;
        case 'H':
            if (cursor_col_ < tab_stops_.size()) tab_stops_[cursor_col_] = true;
            break;
        case 'M':
            if (cursor_row_ == scroll_top_) {
                scroll_down(1);
            } else {
                if (cursor_row_ > 0) --cursor_row_;
                wrap_pending_ = false;
            }
            break;
        case 'c': {
            // Full reset: a fresh state of the same size, type and encoding that keeps the observer and
            // hands out revisions never used before.
            std::uint64_t revision = next_revision_;
            reset_state();
            next_revision_ = revision;
            refresh_all_line_revisions();
            break;
        }
        default:
            log_unhandled("ESC", intermediates, byte);
            break;
    }
}

}  // namespace quarn::emulator
