/*
 * Turns parsed markdown blocks into positioned nodes, from which line, segment and table geometry
 * can be read in whole pixels. build_layout starts a Layout and extend_layout carries it on from
 * the block where it stopped, each run through a short-lived Builder that walks the blocks top to
 * bottom. Inline text goes through line_tokens, fit_prefix and place into lines of segments; code,
 * diagrams and tables have their own paths. Two running values tie it together: the y of the next
 * block, and the byte position in the document's plain text, which must advance exactly as
 * block_plain_text counts it.
 */
#include "app/ui/markdown/layout.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>

#include "app/i18n/i18n.hpp"
#include "app/ui/markdown/code_highlight.hpp"
#include "ui/utf8.hpp"

namespace quarn::app::ui::markdown {

using quarn::ui::DrawContext;

// The style is passed on by its number, so the values of the markdown FontStyle must stay equal to
// those of quarn::ui::FontStyle.
void set_font_style(DrawContext& ctx, quarn::ui::FontFamily family, float size, FontStyle style) {
    ctx.set_font(family, size, static_cast<quarn::ui::FontStyle>(style));
}

// Pads, gaps and indents are pixels, while scales and line heights multiply the font size. At size
// 14 a paragraph line is 14 * 1.5 = 21 high and a list line ceil(15.4) = 16.
MarkdownStyle preview_style() {
    MarkdownStyle s;
    s.heading_scale = {1.86f, 1.57f, 1.29f, 1.14f, 1.07f, 1.0f};
    s.bottom_pad = 16;
    s.block_gap = 10;
    s.list_gap = 2;
    s.list_indent = 24;
    s.code_pad = 6;
    s.code_left = 10;
    s.code_scale = 1.0f;
    s.line_height = 1.5f;
    s.list_line_height = 1.1f;
    s.code_line_height = 1.5f;
    s.cell_pad_x = 8;
    s.cell_pad_y = 4;
    s.diagram_controls = 38;
    return s;
}

// Characters that may start a new line without a blank before them. CJK brackets and punctuation
// are not in these ranges; classify() sorts them out by itself.
bool is_cjk(char32_t c) {
    return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3130 && c <= 0x318F) ||
           (c >= 0x31F0 && c <= 0x31FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FA1F);
}

// Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte. In "aé" (61 C3 A9) index 2
// gives 1; an index at or past the end gives the size.
std::size_t floor_char_boundary(std::string_view text, std::size_t index) {
    if (index >= text.size()) return text.size();
    while (index > 0 && (static_cast<unsigned char>(text[index]) & 0xC0) == 0x80)
        --index;
    return index;
}

namespace {

// The classes decide where line_tokens may cut: Close and Space stay with what comes before them,
// Open with what follows.
enum class CharClass { Space, Cjk, Open, Close, Word };

// What no case lists is Word, including the hyphen and the ASCII comma, so neither gives a place
// to break.
CharClass classify(char32_t c) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == 0x85 || c == 0xA0 ||
        c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
        c == 0x205F || c == 0x3000)
        return CharClass::Space;
    if (is_cjk(c)) return CharClass::Cjk;
    switch (c) {
        case '(':
        case '[':
        case '{':
        case 0x2018:
        case 0x201C:
        case 0xFF08:
        case 0xFF5B:
        case 0x3008:
        case 0x300A:
        case 0x300C:
        case 0x300E:
        case 0x3010:
        case 0x3014:
        case 0x3016:
        case 0x3018:
        case 0x301A:
            return CharClass::Open;
        case ')':
        case ']':
        case '}':
        case 0x2019:
        case 0x201D:
        case 0x2026:
        case 0xFF01:
        case 0xFF09:
        case 0xFF0C:
        case 0xFF0E:
        case 0xFF1A:
        case 0xFF1B:
        case 0xFF1F:
        case 0xFF5D:
        case 0x3001:
        case 0x3002:
        case 0x3009:
        case 0x300B:
        case 0x300D:
        case 0x300F:
        case 0x3011:
        case 0x3015:
        case 0x3017:
        case 0x3019:
        case 0x301B:
            return CharClass::Close;
        default:
            return CharClass::Word;
    }
}

std::int32_t round_i(double v) {
    return static_cast<std::int32_t>(std::lround(v));
}
// Used for line heights and text extents, where rounding down would leave less room than the
// glyphs need.
std::int32_t ceil_i(double v) {
    return static_cast<std::int32_t>(std::ceil(v));
}

// Works by code point, because several blanks, such as U+3000, take more than one byte. The copy
// `p` is what gets advanced, so the first character that is not blank stays in the result.
std::string_view trim_ws_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t p = i;
        if (classify(quarn::ui::next_code_point(s, p)) != CharClass::Space) break;
        i = p;
    }
    return s.substr(i);
}

// From the end it first finds where the last character starts, then classifies it. For "a"
// followed by U+3000 (4 bytes) `end` goes from 4 to 1.
std::string_view trim_ws(std::string_view s) {
    s = trim_ws_start(s);
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = floor_char_boundary(s, end - 1);
        std::size_t p = start;
        if (classify(quarn::ui::next_code_point(s, p)) != CharClass::Space) break;
        end = start;
    }
    return s.substr(0, end);
}

// Bit 1 is bold and bit 2 italic, so 3 is both. `force_bold` lets headings and table headers add
// bold without losing a span's italic.
FontStyle span_style(const Span& span, bool force_bold) {
    return static_cast<FontStyle>(((span.bold || force_bold) ? 1 : 0) | (span.italic ? 2 : 0));
}

}  // namespace

// Cuts a line into the pieces that wrapping may move to the next line. The tokens are views into
// `line`, in order and without gaps, which bake_lines relies on to compute offsets from their data
// pointers. Blanks stay at the end of the word before them: "a (b) c" gives "a ", "(b) " and "c".
std::vector<std::string_view> line_tokens(std::string_view line) {
    std::vector<std::string_view> tokens;
    std::size_t start = 0, pos = 0;
    bool first = true;
    CharClass prev = CharClass::Space;
    while (pos < line.size()) {
        std::size_t next = pos;
        const CharClass cls = classify(quarn::ui::next_code_point(line, next));
        bool breaks = false;
        if (!first) {
            // A CJK character may start a token after anything but an opening bracket, so that a
            // bracket is not left alone at a line's end.
            if (cls == CharClass::Cjk) {
                breaks = prev != CharClass::Open;
            } else if (cls == CharClass::Open) {
                breaks = true;
            } else if (cls == CharClass::Word) {
                // No break after Open or another Word character: "(b" and "ab" stay whole.
                breaks = prev == CharClass::Space || prev == CharClass::Cjk || prev == CharClass::Close;
            }
            // Leading blanks of the line form a token of their own.
            if (prev == CharClass::Space && start == 0 && cls != CharClass::Space &&
                trim_ws_start(line.substr(0, pos)).empty())
                breaks = true;
        }
        // The second test keeps empty tokens out of the result.
        if (breaks && pos > start) {
            tokens.push_back(line.substr(start, pos - start));
            start = pos;
        }
        first = false;
        prev = cls;
        pos = next;
    }
    if (pos > start) tokens.push_back(line.substr(start, pos - start));
    return tokens;
}

// Keeps letters, digits and underscores in lower case, and turns each run of blanks and hyphens
// into one dash. Other characters vanish without leaving a dash: "What's New - v2.0" becomes
// "whats-new-v20". Equal headings give equal anchors.
std::string heading_anchor(std::string_view text) {
    std::string out;
    bool pending_dash = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = quarn::ui::next_code_point(text, pos);
        const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
        const bool alnum = cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL ||
                           cat == UTF8PROC_CATEGORY_LT || cat == UTF8PROC_CATEGORY_LM ||
                           cat == UTF8PROC_CATEGORY_LO || cat == UTF8PROC_CATEGORY_ND ||
                           cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
        if (alnum || c == '_') {
            // The dash is written only once another kept character follows, so an anchor neither
            // starts nor ends with one.
            if (pending_dash && !out.empty()) out.push_back('-');
            pending_dash = false;
            const auto lower = utf8proc_tolower(static_cast<utf8proc_int32_t>(c));
            utf8proc_uint8_t buf[4];
            // utf8proc writes up to four bytes without a terminator and returns their count, hence
            // the append with a length.
            const auto n = utf8proc_encode_char(lower, buf);
            out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
        } else if (c == '-' || classify(c) == CharClass::Space) {
            pending_dash = true;
        }
    }
    return out;
}

// Returns the ascent and the descent of the font now set in `ctx`, so the caller must choose it
// first. Each is rounded up by itself, and their sum can exceed the measured height by a pixel or
// more.
std::pair<std::int32_t, std::int32_t> font_metrics(const DrawContext& ctx) {
    const auto m = ctx.measure_text("Mg");
    return {ceil_i(m.height - m.descent), ceil_i(m.descent)};
}

// Pairs each character boundary's byte position with its x from the start of the text. The sum is
// kept unrounded so that errors do not add up: three characters of 7.4 give 7, 15 and 22.
CharMap char_map_for(const DrawContext& ctx, std::string_view text, std::size_t position,
                     std::int32_t width) {
    CharMap map;
    map.reserve(text.size() + 1);  // one entry per character at most, with the start
    map.emplace_back(position, 0);
    double sum = 0;
    std::int32_t last = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        quarn::ui::next_code_point(text, pos);
        sum += ctx.measure_text(text.substr(start, pos - start)).width;
        last = std::max(last, round_i(sum));
        map.emplace_back(position + pos, last);
    }
    // The text drawn as a whole may be wider or narrower than its characters measured singly, so
    // the last entry is set to the given width. An empty text keeps its one entry at 0.
    if (map.size() > 1) map.back().second = width;
    return map;
}

// Needs the entries sorted by position. A position without an entry, such as one past the end or
// inside a multi-byte character, gives the last x.
std::int32_t char_map_x(const CharMap& map, std::size_t position) {
    if (map.empty()) return 0;
    auto it = std::lower_bound(map.begin(), map.end(), position,
                               [](const auto& entry, std::size_t p) { return entry.first < p; });
    if (it != map.end() && it->first == position) return it->second;
    return map.back().second;
}

namespace {

// Does one run of layout and holds references to the context and the style, which must outlive it.
// It remembers the font it set last, so no one else may change the context's font while it works.
class Builder {
public:
    // Line heights are whole pixels of at least 1, so line tops can be computed as height times
    // index without drift, even at a tiny size.
    Builder(DrawContext& ctx, const MarkdownStyle& style, std::string_view font, float size)
        : ctx_(ctx),
          style_(style),
          family_(quarn::ui::intern_font_family(font)),
          size_(size),
          code_size_(size * style.code_scale),
          para_line_(std::max(ceil_i(size * style.line_height), 1)),
          list_line_(std::max(ceil_i(size * style.list_line_height), 1)),
          code_line_(std::max(ceil_i(size * style.code_scale * style.code_line_height), 1)) {}

    // In the order the headings are met. Headings inside quotes land here too, since quotes are
    // laid out by the same builder.
    std::vector<AnchorRegion> anchors;
    // Set by code() when a diagram is still with the worker, and not cleared again during the run.
    bool diagrams_pending = false;

    // Lays out a complete list of blocks. `y` and `pos` are copies, so the caller's own position
    // does not move; nodes_until advances it by the plain text of the whole quote.
    void nodes(const std::vector<Block>& blocks, std::int32_t x, std::int32_t y, std::int32_t width,
               std::size_t pos, std::vector<Node>& out, std::int32_t& end_y) {
        std::size_t next = 0;
        nodes_until(blocks, next, x, y, width, pos, out, std::nullopt);
        end_y = y;
    }

    // From block `next` on, the blocks that start above `until` (all without it); `next`, `y` and
    // `pos` are left where the next block starts.
    void nodes_until(const std::vector<Block>& blocks, std::size_t& next, std::int32_t x, std::int32_t& y,
                     std::int32_t width, std::size_t& pos, std::vector<Node>& out,
                     std::optional<std::int32_t> until) {
        // `i` is another name for `next`, so an early return leaves `next` at the first block not
        // laid out yet.
        for (std::size_t& i = next; i < blocks.size(); ++i) {
            // A block that starts exactly at `until` is still laid out, and a block once begun is
            // finished even if it runs far below.
            if (until && y > *until) return;
            Node n = node(blocks[i], x, y, width, pos);
            const bool both_items = i + 1 < blocks.size() &&
                                    std::holds_alternative<ListItemBlock>(blocks[i]) &&
                                    std::holds_alternative<ListItemBlock>(blocks[i + 1]);
            // The gap is added to y but not to the node's bottom. In the preview style two list
            // items in a row are 2 pixels apart, other neighbours 10.
            y = n.bottom + (both_items ? style_.list_gap : style_.block_gap);
            out.push_back(std::move(n));
            // The 1 stands for the separator between blocks: after a heading "Title" at 0 the next
            // block starts at 6. Segment offsets, code_text() and diagram offsets all build on
            // this count.
            pos += block_plain_text(blocks[i]).size() + 1;
        }
    }

private:
    // Touches the context only when the style or size changes, because this runs before each
    // measurement.
    void set_font(FontStyle style, float size) {
        if (style != cur_style_ || size != cur_size_) {
            set_font_style(ctx_, family_, size, style);
            cur_style_ = style;
            cur_size_ = size;
        }
    }
    // Leaves the measured font set in the context, which char_map() then depends on.
    double measure(std::string_view text, FontStyle style, float size) {
        set_font(style, size);
        return ctx_.measure_text(text).width;
    }
    // char_map_for() in the context's current font, each character measured once per font: a document
    // holds few distinct ones, and shaping each again for every run was most of a layout's time.
    CharMap char_map(std::string_view text, std::size_t position, std::int32_t width) {
        // The width table is picked by the font set last, so set_font() or measure() must have run
        // for this text's font before the call.
        auto& widths = char_widths_[std::make_pair(cur_size_, static_cast<int>(cur_style_))];
        CharMap map;
        map.reserve(text.size() + 1);
        map.emplace_back(position, 0);
        double sum = 0;
        std::int32_t last = 0;
        std::size_t pos = 0;
        while (pos < text.size()) {
            const std::size_t start = pos;
            quarn::ui::next_code_point(text, pos);
            const std::string_view bytes = text.substr(start, pos - start);
            double w = 0;
            if (bytes.size() <= 4) {
                // Starts at zero so that the bytes a shorter character does not fill are the same
                // each time.
                std::uint32_t packed = 0;
                std::memcpy(&packed, bytes.data(), bytes.size());
                // The length sits above the 32 bits of character bytes, so that two byte strings
                // differing just in trailing zero bytes do not share an entry.
                const std::uint64_t key = std::uint64_t{bytes.size()} << 32 | packed;
                // One lookup serves both cases: a new entry is added as 0 and filled in at once, a
                // known one is used as it is.
                auto [it, added] = widths.try_emplace(key, 0.0);
                if (added) it->second = ctx_.measure_text(bytes).width;
                w = it->second;
            } else {
                w = ctx_.measure_text(bytes).width;
            }
            sum += w;
            last = std::max(last, round_i(sum));
            map.emplace_back(position + pos, last);
        }
        if (map.size() > 1) map.back().second = width;
        return map;
    }

    // A hit does not touch the font, so callers must not count on this one being set afterwards.
    std::pair<std::int32_t, std::int32_t> metrics(FontStyle style, float size) {
        const auto key = std::make_pair(size, static_cast<int>(style));
        if (auto it = metrics_.find(key); it != metrics_.end()) return it->second;
        set_font(style, size);
        return metrics_.emplace(key, font_metrics(ctx_)).first->second;
    }

    // Longest text, in bytes, that fit_prefix measures whole before trying prefixes.
    static constexpr std::size_t kWholeFirstBytes = 64;

    // Bytes of the longest prefix of `text` (at least one character) whose width fits `room`, and
    // its width. Prefixes of 1, 2, 4, ... characters are tried before the binary search, so that a long
    // run is measured in pieces near the line's length, never whole once per line.
    std::pair<std::size_t, double> fit_prefix(std::string_view text, double room, FontStyle style,
                                              float size) {
        std::vector<std::size_t> ends;  // ends[k - 1]: byte end of the first k characters
        std::size_t scanned = 0;
        // Decodes just as far as asked, so finding a short prefix does not scan a very long run.
        // None means the text has fewer than `k` characters.
        const auto end_of = [&](std::size_t k) -> std::optional<std::size_t> {
            while (ends.size() < k && scanned < text.size()) {
                quarn::ui::next_code_point(text, scanned);
                ends.push_back(scanned);
            }
            if (ends.size() < k) return std::nullopt;
            return ends[k - 1];
        };
        if (text.empty()) return {0, 0.0};
        // Most runs are words shorter than the room: one measurement of the whole settles them (a
        // prefix is never wider than the whole run).
        if (text.size() <= kWholeFirstBytes) {
            const double whole = measure(text, style, size);
            if (whole <= room) return {text.size(), whole};
        }
        std::size_t lo = 1;
        double w_lo = measure(text.substr(0, *end_of(1)), style, size);
        // The first character is returned even when it is too wide. This lets the splitting loop
        // in bake_lines move on, but callers who need a true fit must also compare the width.
        if (w_lo > room) return {*end_of(1), w_lo};
        std::size_t hi = 0;
        for (std::size_t k = 2;; k *= 2) {
            auto e = end_of(k);
            if (!e) {
                // The text ended before `k` characters. If `lo` already covers them all, its width
                // is known; otherwise the whole text is measured and, if too wide, becomes the
                // upper bound.
                const std::size_t total = ends.size();
                if (total == lo) return {ends[lo - 1], w_lo};
                const double w = measure(text, style, size);
                if (w <= room) return {text.size(), w};
                hi = total;
                break;
            }
            const double w = measure(text.substr(0, *e), style, size);
            if (w > room) {
                hi = k;
                break;
            }
            lo = k;
            w_lo = w;
            if (*e == text.size()) return {*e, w};
        }
        // Here `lo` characters fit and `hi` do not. If 11 characters fit a long run, 8 fits and 16
        // fails above; then 12 fails, 10 fits, 11 fits, and the search stops with lo = 11 and hi =
        // 12.
        while (hi - lo > 1) {
            const std::size_t mid = lo + (hi - lo) / 2;
            const double w = measure(text.substr(0, *end_of(mid)), style, size);
            if (w <= room) {
                lo = mid;
                w_lo = w;
            } else {
                hi = mid;
            }
        }
        return {*end_of(lo), w_lo};
    }

    // The lines so far and the pen position on the last one. It starts with one empty line, so
    // lines.back() is valid at once and an empty text still takes up one line.
    struct Flow {
        std::vector<Line> lines{Line{}};
        // Unrounded pixels from the line's start; 0 also means that nothing has been placed on the
        // line yet.
        double t = 0;
    };

    // Appends a segment at the pen but leaves moving the pen to the caller. `offset` and
    // `span_start` are positions in the document's plain text, and x has no indent yet.
    void place(Flow& flow, std::string_view piece, double width, std::size_t span_index, std::size_t offset,
               std::size_t span_start, FontStyle style, float size) {
        Seg seg;
        seg.text = std::string(piece);
        seg.span = span_index;
        seg.offset = offset;
        seg.span_start = span_start;
        seg.x = round_i(flow.t);
        // The width is the difference of two rounded edges, so neighbours meet without gap or
        // overlap. From 10.4 with width 5.3 the segment covers 10 to 16, and the next one starts
        // at 16.
        seg.width = std::max(round_i(flow.t + width) - round_i(flow.t), 1);
        set_font(style, size);
        seg.char_map = char_map(piece, offset, seg.width);
        flow.lines.back().segs.push_back(std::move(seg));
    }

    // Wraps spans into lines `wrap` pixels wide, then moves them to their place. `align` 1 centres
    // and 2 aligns right within `aligned_width`; other values leave the text at the left. The
    // result has at least one line.
    std::vector<Line> bake_lines(const Spans& spans, std::int32_t wrap, bool force_bold, std::size_t pos,
                                 std::int32_t indent, float size, std::int32_t top, std::int32_t line_h,
                                 int align, std::int32_t aligned_width) {
        Flow flow;
        const double wrap_w = wrap;
        std::size_t span_pos = pos;
        for (std::size_t si = 0; si < spans.size(); ++si) {
            const Span& span = spans[si];
            const FontStyle style = span_style(span, force_bold);
            std::string_view text = span.text;
            std::size_t piece_start = 0;
            // With `<=` a text that ends in a newline gets one more, empty piece, and an empty
            // span passes through once; both leave at the break below.
            while (piece_start <= text.size()) {
                const std::size_t nl = text.find('\n', piece_start);
                const bool hard = nl != std::string_view::npos;
                const std::string_view piece =
                    text.substr(piece_start, (hard ? nl : text.size()) - piece_start);
                const std::size_t piece_pos = span_pos + piece_start;
                for (std::string_view token : line_tokens(piece)) {
                    std::size_t tok_pos = piece_pos + static_cast<std::size_t>(token.data() - piece.data());
                    // Blanks at a line's start are dropped. `tok_pos` moves by the same number of
                    // bytes, so that the segment still points at its own text.
                    if (flow.t == 0) {
                        const auto trimmed = trim_ws_start(token);
                        tok_pos += token.size() - trimmed.size();
                        token = trimmed;
                        if (token.empty()) continue;
                    }
                    if (flow.t > 0) {
                        const auto [fit_bytes, fit_w] = fit_prefix(token, wrap_w - flow.t, style, size);
                        // The width is compared as well, because fit_prefix returns a token of one
                        // character whole even when it is too wide.
                        if (fit_bytes < token.size() || fit_w > wrap_w - flow.t) {
                            flow.lines.emplace_back();
                            flow.t = 0;
                            // A token moved to a new line loses its leading blanks, and one made
                            // of nothing but blanks disappears.
                            const auto trimmed = trim_ws_start(token);
                            tok_pos += token.size() - trimmed.size();
                            token = trimmed;
                            if (token.empty()) continue;
                        } else if (wrap_w - flow.t >= 1.0) {
                            // It fits the room the loop below would fit it to: place it as fitted.
                            place(flow, token, fit_w, si, tok_pos, span_pos, style, size);
                            flow.t += fit_w;
                            continue;
                        }
                    }
                    // Splits a token too long for one line. With a wrap of 100 and a token of 25
                    // characters of 10 pixels, it places 100, 100 and 50, and the pen stays at 50
                    // for what follows.
                    while (!token.empty()) {
                        // At least 1 pixel of room, even for a zero or negative wrap; each turn
                        // still takes a character or more, so the loop ends.
                        const double room = std::max(wrap_w - flow.t, 1.0);
                        auto [bytes, w] = fit_prefix(token, room, style, size);
                        place(flow, token.substr(0, bytes), w, si, tok_pos, span_pos, style, size);
                        token.remove_prefix(bytes);
                        tok_pos += bytes;
                        if (!token.empty()) {
                            flow.lines.emplace_back();
                            flow.t = 0;
                        } else {
                            flow.t += w;
                        }
                    }
                }
                if (!hard) break;
                // A newline in a span forces a new line even when the current one is empty, so two
                // in a row leave a blank line.
                flow.lines.emplace_back();
                flow.t = 0;
                piece_start = nl + 1;
            }
            span_pos += span.text.size();
        }
        // Finish: tops, alignment, indent, baselines.
        for (std::size_t i = 0; i < flow.lines.size(); ++i) {
            Line& line = flow.lines[i];
            line.y = top + line_h * static_cast<std::int32_t>(i);
            line.height = line_h;
            std::int32_t shift = 0;
            if (!line.segs.empty() && (align == 1 || align == 2)) {
                // The segments' x still counts from 0 here, so the last one's right edge is the
                // line's width. This must be read before the loop below adds the indent.
                const std::int32_t line_w = line.segs.back().x + line.segs.back().width;
                // A line of 40 in a width of 100 moves by 30 when centred and by 60 when aligned
                // right. A line wider than the space stays at the left rather than moving out of
                // it.
                shift = std::max(align == 1 ? (aligned_width - line_w) / 2 : aligned_width - line_w, 0);
            }
            // The largest ascent and descent among the segments give mixed styles one common
            // baseline.
            std::int32_t a = 0, d = 0;
            for (Seg& seg : line.segs) {
                seg.x += indent + shift;
                const auto [sa, sd] = metrics(span_style(spans[seg.span], force_bold), size);
                a = std::max(a, sa);
                d = std::max(d, sd);
            }
            // Centres the text's height in the line. With a line of 21, ascent 13 and descent 4
            // the baseline lies at 15, leaving 2 pixels above and 2 below.
            line.baseline = line.y + (line_h + a - d) / 2;
        }
        return flow.lines;
    }

    // Lays out one block with its top at `y`; `pos` is where its plain text starts. Each branch
    // must set `bottom`, since the next block's y is computed from it.
    Node node(const Block& block, std::int32_t x, std::int32_t y, std::int32_t width, std::size_t pos) {
        Node n;
        n.x = x;
        n.y = y;
        if (auto* h = std::get_if<HeadingBlock>(&block)) {
            // Keeps the index within the six heading scales, whatever level the block carries.
            const int level = std::clamp<int>(h->level, 1, 6);
            const float hs = size_ * style_.heading_scale[static_cast<std::size_t>(level - 1)];
            const std::int32_t hl = std::max(ceil_i(hs * style_.line_height), 1);
            const std::int32_t top = y + (level <= 2 ? 6 : 4);
            anchors.push_back({heading_anchor(spans_text(h->spans)), top});
            HeadingShape s;
            // The 3 selects no alignment, so the last argument goes unused; paragraphs and list
            // items do the same.
            s.lines = bake_lines(h->spans, width, true, pos, x, hs, top, hl, 3, 0);
            const auto count = static_cast<std::int32_t>(s.lines.size());
            s.underline = level <= 2;
            s.underline_y = top + hl * count + 2;
            s.width = width;
            s.size = hs;
            n.bottom = top + hl * count + (level <= 2 ? 6 : 2);
            n.shape = std::move(s);
        } else if (auto* p = std::get_if<ParagraphBlock>(&block)) {
            TextShape s;
            s.lines = bake_lines(p->spans, width, false, pos, x, size_, y, para_line_, 3, 0);
            n.bottom = y + para_line_ * static_cast<std::int32_t>(s.lines.size()) + 2;
            n.shape = std::move(s);
        } else if (auto* l = std::get_if<ListItemBlock>(&block)) {
            ListItemShape s;
            // Level 0 is already indented by one step. The cap of 2^20 levels keeps the product
            // within 32 bits: with an indent of 24 it is about 25 million.
            const std::int32_t mx =
                x + style_.list_indent *
                        static_cast<std::int32_t>(std::min<std::uint32_t>(l->level + 1, 1u << 20));
            std::int32_t text_x;
            s.marker_x = mx;
            if (l->ordered) {
                s.marker = std::to_string(l->number) + ".";
                // The text starts 8 pixels after the marker's measured width, so items "9." and
                // "10." may start their text at different x.
                text_x = mx + ceil_i(measure(*s.marker, FontStyle::Regular, size_)) + 8;
            } else {
                s.bullet_x = mx;
                // At size 14 in the preview style: (16 - 5) / 2 = 5, plus round(1.12) = 1, which
                // gives y + 6.
                s.bullet_y = y + (list_line_ - 5) / 2 + std::max(round_i(size_ * 0.08), 1);
                text_x = mx + 14;
            }
            // Capped at 3, while the indent above goes on growing with the level.
            s.depth = std::min<std::uint32_t>(l->level, 3);
            // Deep nesting can use up the width; 10 pixels are kept so that the text still wraps
            // into something, even if it runs past the right edge.
            s.lines = bake_lines(l->spans, std::max(x + width - text_x, 10), false, pos, text_x, size_, y,
                                 list_line_, 3, 0);
            n.bottom = y + list_line_ * static_cast<std::int32_t>(s.lines.size());
            n.shape = std::move(s);
        } else if (auto* q = std::get_if<QuoteBlock>(&block)) {
            QuoteShape s;
            std::int32_t end_y = 0;
            nodes(q->blocks, x + 12, y + 4, std::max(width, 22) - 12, pos, s.children, end_y);
            // Taken from the last child and not from `end_y`, which already includes the gap after
            // that child. A quote without blocks is one paragraph line high.
            n.bottom = s.children.empty() ? y + para_line_ : s.children.back().bottom + 4;
            s.height = std::max(n.bottom - y, 1);
            n.shape = std::move(s);
        } else if (std::holds_alternative<RuleBlock>(block)) {
            n.bottom = y + 11;
            n.shape = RuleShape{width};
        } else if (auto* c = std::get_if<CodeBlock>(&block)) {
            code(*c, n, x, y, width, pos);
        } else if (auto* t = std::get_if<TableBlock>(&block)) {
            table(*t, n, x, y, width, pos);
        }
        return n;
    }

    // Fills `n` with a DiagramShape when the block is a mermaid diagram whose picture is ready,
    // and otherwise with a CodeShape, which may carry a note and show just the first lines.
    void code(const CodeBlock& block, Node& n, std::int32_t x, std::int32_t y, std::int32_t width,
              std::size_t pos) {
        // The whole source joined by newlines. It is the text the diagram is looked up by, and
        // what code_text() returns later, even if fewer lines are shown.
        std::string text;
        for (std::size_t i = 0; i < block.lines.size(); ++i) {
            if (i) text.push_back('\n');
            text += block.lines[i];
        }
        // Accepts "mermaid" in any ASCII case with blanks or tabs around it. The comparison covers
        // the whole language string, so further words after the name make it ordinary code.
        const bool mermaid = block.lang && [&] {
            std::string_view l = *block.lang;
            while (!l.empty() && (l.front() == ' ' || l.front() == '\t'))
                l.remove_prefix(1);
            while (!l.empty() && (l.back() == ' ' || l.back() == '\t'))
                l.remove_suffix(1);
            if (l.size() != 7) return false;
            for (std::size_t i = 0; i < 7; ++i) {
                char ch = l[i];
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
                if (ch != "mermaid"[i]) return false;
            }
            return true;
        }();
        std::string note;
        std::size_t shown = block.lines.size();
        if (mermaid) {
            // Never laid out here: the diagram worker does it, and the block shows the start of its
            // source meanwhile (thousands of source lines would cost the frame more than the picture).
            const DiagramLookup found = lookup_diagram(text);
            // A text that turns out to be no diagram takes neither branch and falls through to
            // plain code without a note. One that is too large shows all its lines under the note.
            if (found.status == DiagramStatus::Pending) {
                diagrams_pending = true;
                note = i18n::t("markdown.diagram_pending");
                shown = std::min(shown, kPendingDiagramLines);
            } else if (found.status == DiagramStatus::TooLarge) {
                note = i18n::t("markdown.diagram_too_large");
            }
            if (const auto& diagram = found.diagram; diagram && diagram->model) {
                // At least 1, so that an empty layout does not divide by zero below.
                const double w = std::max(diagram->width, 1.0f), h = std::max(diagram->height, 1.0f);
                // Pictures are shrunk to the width but not enlarged: 1200 x 400 in a width of 600
                // is shown at 0.5 as 600 x 200, while a narrower one keeps its size and is
                // centred.
                const double scale = std::min(width / w, 1.0);
                DiagramShape s;
                s.source = text;
                s.model = diagram->model;
                s.offset = pos;
                s.width = std::max(round_i(w * scale), 1);
                s.height = std::max(round_i(h * scale), 1);
                s.dx = std::max((width - s.width) / 2, 0);
                s.pad = style_.code_pad;
                // The controls go to the first corner where they cover none of the picture, or into a
                // band of their own above it.
                s.controls = style_.diagram_controls;
                // The order of DiagramCorner, which also indexes corner_scale. At scale 0.5 with
                // thresholds 0.8 and 0.4 for the first two corners, TopRight is refused and
                // BottomRight taken. A threshold of 0 accepts any scale.
                for (const auto corner : {DiagramCorner::TopRight, DiagramCorner::BottomRight,
                                          DiagramCorner::TopLeft, DiagramCorner::BottomLeft})
                    if (scale >= diagram->model->corner_scale[static_cast<std::size_t>(corner)]) {
                        s.corner = corner;
                        // The controls lie over the picture's free corner, so the block needs no
                        // extra height for them.
                        s.controls = 0;
                        break;
                    }
                n.bottom = y + s.height + s.controls + 2 * style_.code_pad;
                n.shape = std::move(s);
                return;
            }
        }
        std::optional<std::string> shown_text;
        // Built just when lines are held back, so that the highlighter works on what is shown and
        // not on the whole long source.
        if (shown < block.lines.size()) {
            shown_text.emplace();
            for (std::size_t i = 0; i < shown; ++i)
                *shown_text += (i ? "\n" : "") + block.lines[i];
        }
        const auto ranges =
            block.lang ? highlight_code(*block.lang, shown_text ? *shown_text : text) : std::nullopt;
        const auto [ascent, descent] = metrics(FontStyle::Regular, code_size_);
        CodeShape s;
        s.offset = pos;
        // A note takes the block's first line; the code follows below it.
        const std::int32_t note_h = note.empty() ? 0 : code_line_;
        if (!note.empty()) {
            s.note = std::move(note);
            s.note_x = x + style_.code_left;
            s.note_y = y + style_.code_pad;
            s.note_h = note_h;
        }
        // Position of the current line's first byte in the plain text. The note is not part of
        // that text, so it does not shift it.
        std::size_t line_pos = pos;
        for (std::size_t i = 0; i < shown; ++i) {
            const std::string& src = block.lines[i];
            Line line;
            line.y = y + style_.code_pad + note_h + code_line_ * static_cast<std::int32_t>(i);
            line.baseline = line.y + (code_line_ + ascent - descent) / 2;
            line.height = code_line_;
            std::int32_t pen = x + style_.code_left;
            // Appends bytes `from` to `to` of the line at the pen and moves the pen. An empty
            // range adds nothing, which lets the caller pass the gaps between highlights
            // unchecked.
            const auto add = [&](std::size_t from, std::size_t to,
                                 std::optional<widgets::HighlightStyle> kind) {
                if (from >= to) return;
                Seg seg;
                seg.text = src.substr(from, to - from);
                seg.offset = line_pos + from;
                seg.span_start = seg.offset;
                seg.x = pen;
                // Rounded up, so a code segment is not narrower than its text and the next begins
                // on a whole pixel. The measurement also sets the font that char_map() needs.
                seg.width = ceil_i(measure(seg.text, FontStyle::Regular, code_size_));
                seg.char_map = char_map(seg.text, seg.offset, seg.width);
                seg.kind = kind;
                pen += seg.width;
                line.segs.push_back(std::move(seg));
            };
            // An empty line gets a segment without text whose map has one entry, so that its
            // position in the text still has an x.
            if (src.empty()) {
                Seg seg;
                seg.offset = line_pos;
                seg.span_start = line_pos;
                seg.x = pen;
                seg.char_map.emplace_back(line_pos, 0);
                line.segs.push_back(std::move(seg));
            } else if (ranges && i < ranges->size()) {
                std::size_t at = 0;
                for (const auto& r : (*ranges)[i]) {
                    // Ranges are cut to the line's length, and one that starts before the end of
                    // the last accepted one is skipped. For 10 bytes with ranges 0-3 and 2-5 the
                    // result is 0-3 highlighted and 3-10 plain.
                    const std::size_t start = std::min<std::size_t>(r.start, src.size());
                    const std::size_t end = std::min<std::size_t>(r.end, src.size());
                    if (start < at || start >= end) continue;
                    add(at, start, std::nullopt);
                    add(start, end, r.style);
                    at = end;
                }
                add(at, src.size(), std::nullopt);
            } else {
                add(0, src.size(), std::nullopt);
            }
            s.lines.push_back(std::move(line));
            // The 1 is the newline that joins the lines in `text`.
            line_pos += src.size() + 1;
        }
        s.text = std::move(text);
        s.width = width;
        // Counts the lines shown, so a pending block is as high as its excerpt and may change
        // height when the diagram arrives.
        s.height = code_line_ * static_cast<std::int32_t>(shown) + note_h + 2 * style_.code_pad;
        n.bottom = y + s.height;
        n.shape = std::move(s);
    }

    // Measures the columns, fits their widths to the available space in up to two stages, then
    // lays out the rows from top to bottom with those widths.
    void table(const TableBlock& block, Node& n, std::int32_t x, std::int32_t y, std::int32_t width,
               std::size_t pos) {
        // The widest of header, alignments and rows decides, so no cell is lost when rows have
        // different lengths.
        std::size_t cols = std::max(block.header.size(), block.aligns.size());
        for (const auto& row : block.rows)
            cols = std::max(cols, row.size());
        TableShape s;
        if (cols == 0) {
            n.bottom = y;
            n.shape = std::move(s);
            return;
        }
        const std::int32_t pad2 = 2 * style_.cell_pad_x;
        // `natural` is the width a column needs without wrapping, `minimum` the width of its
        // longest token, which wrapping would otherwise have to split.
        std::vector<std::int64_t> natural(cols, 0), minimum(cols, 0);
        const auto measure_row = [&](const std::vector<Cell>& row, bool header) {
            for (std::size_t c = 0; c < row.size(); ++c) {
                const FontStyle style = header ? FontStyle::Bold : FontStyle::Regular;
                const std::string text = spans_text(row[c]);
                natural[c] = std::max<std::int64_t>(natural[c], ceil_i(measure(text, style, size_)));
                std::size_t start = 0;
                while (start <= text.size()) {
                    const std::size_t nl = text.find('\n', start);
                    const std::string_view piece = std::string_view(text).substr(
                        start, (nl == std::string::npos ? text.size() : nl) - start);
                    for (std::string_view token : line_tokens(piece)) {
                        // line_tokens leaves blanks at the end of a token; they should not widen
                        // the column.
                        token = trim_ws(token);
                        if (token.empty()) continue;
                        minimum[c] = std::max<std::int64_t>(minimum[c], ceil_i(measure(token, style, size_)));
                    }
                    if (nl == std::string::npos) break;
                    start = nl + 1;
                }
            }
        };
        measure_row(block.header, true);
        for (const auto& row : block.rows)
            measure_row(row, false);
        for (std::size_t c = 0; c < cols; ++c) {
            natural[c] += pad2;
            // A column's minimum is at least four times the font size with its padding, 56 pixels
            // at size 14, so that short words do not make it very narrow.
            minimum[c] = std::max<std::int64_t>(minimum[c] + pad2, ceil_i(size_ * 4));
        }
        // At least one pixel per column, so the sharing below starts from a positive width.
        const std::int64_t avail = std::max<std::int64_t>(width, static_cast<std::int64_t>(cols));
        std::vector<std::int64_t> widths = natural;
        const auto sum = [](const std::vector<std::int64_t>& v) {
            std::int64_t t = 0;
            for (auto w : v)
                t += w;
            return t;
        };
        // A table that fits keeps its natural widths and is not stretched to the full width.
        if (sum(natural) > avail) {
            std::vector<bool> fixed(cols, false);
            for (std::size_t c = 0; c < cols; ++c)
                fixed[c] = minimum[c] >= natural[c];
            // Shares the space in proportion to natural width. Columns whose share does not exceed
            // their minimum are fixed at it, and the rest is shared anew. For 300 pixels, naturals
            // 100, 200, 600 and minimums of 60: the first is fixed at 60, then the second at 60,
            // and the third gets 180. Each repeated round fixes a column, so the loop ends.
            while (true) {
                std::vector<std::size_t> free;
                for (std::size_t c = 0; c < cols; ++c)
                    if (!fixed[c]) free.push_back(c);
                if (free.empty()) break;
                std::int64_t rem = avail, total = 0;
                for (std::size_t c = 0; c < cols; ++c)
                    if (fixed[c]) rem -= widths[c];
                for (auto c : free)
                    total += std::max<std::int64_t>(natural[c], 1);
                // The fixed columns have used up the space; the other widths stay natural for the
                // shrinking stage below.
                if (rem < 1 || total == 0) break;
                bool changed = false;
                std::vector<std::int64_t> share(cols, 0);
                for (auto c : free) {
                    share[c] = rem * std::max<std::int64_t>(natural[c], 1) / total;
                    if (minimum[c] >= share[c]) {
                        fixed[c] = true;
                        widths[c] = minimum[c];
                        changed = true;
                    }
                }
                if (changed) continue;
                for (auto c : free)
                    widths[c] = std::max(share[c], minimum[c]);
                // Integer division loses less than a pixel per free column. The widest columns get
                // these pixels back one at a time, and of equal ones the rightmost comes first.
                std::int64_t short_by = avail - sum(widths);
                if (short_by > 0) {
                    std::vector<std::size_t> order = free;
                    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                        return widths[a] != widths[b] ? widths[a] > widths[b] : a > b;
                    });
                    for (std::size_t k = 0; short_by > 0 && !order.empty(); k = (k + 1) % order.size()) {
                        ++widths[order[k]];
                        --short_by;
                    }
                }
                break;
            }
            // The smallest width the second stage leaves: the padding and one pixel of text.
            const std::int64_t floor_w = pad2 + 1;
            // Reached with work to do when even the minimums do not fit. Each column gives up
            // width in proportion to what it has above the floor. For widths 100 and 50, floor 17
            // and 120 available, the excess is 30: the first loses 30 * 83 / 116 = 21, the last
            // the remaining 9.
            while (sum(widths) > avail) {
                const std::int64_t excess = sum(widths) - avail;
                std::vector<std::size_t> shrink;
                std::int64_t slack = 0;
                for (std::size_t c = 0; c < cols; ++c) {
                    if (widths[c] > floor_w) {
                        shrink.push_back(c);
                        slack += widths[c] - floor_w;
                    }
                }
                // All columns are at the floor; the table then stays wider than the space.
                if (shrink.empty()) break;
                const std::int64_t take = std::min(slack, excess);
                std::int64_t taken = 0;
                for (std::size_t k = 0; k < shrink.size(); ++k) {
                    const std::size_t c = shrink[k];
                    const std::int64_t own = widths[c] - floor_w;
                    // The last column takes what rounding left over, up to its own slack; if
                    // anything remains, the outer loop runs again.
                    std::int64_t loss = k + 1 < shrink.size() ? take * own / slack : take - taken;
                    loss = std::min(loss, own);
                    widths[c] -= loss;
                    taken += loss;
                }
                if (taken == 0) break;
            }
        }
        // Rows.
        std::int32_t row_y = y;
        // Counts each cell's text and a separator of one, row by row from the header on.
        std::size_t cell_pos = pos;
        // Lays one row at `row_y` and moves `row_y` to its bottom. `sep` is the y of the line
        // above the row, none for the header.
        const auto lay_row = [&](const std::vector<Cell>& cells, bool header,
                                 std::optional<std::int32_t> sep) {
            RowNode row;
            row.y = row_y;
            row.header = header;
            row.separator = sep;
            std::int64_t cx = x;
            // Starts at 1, so a row whose cells are all empty is still one line high.
            std::size_t most = 1;
            // Runs over all columns and not just the row's cells, so that short rows are filled up
            // with empty cells and every row has the same number.
            for (std::size_t c = 0; c < cols; ++c) {
                CellNode cell;
                cell.x = static_cast<std::int32_t>(cx);
                cell.width = static_cast<std::int32_t>(widths[c]);
                cx += widths[c];
                if (c < cells.size()) {
                    if (cell.width > 0) {
                        // The alignment's number goes straight to bake_lines, so the enum must
                        // keep 1 for centre and 2 for right. A column without one gets 0, which is
                        // left.
                        const int align = c < block.aligns.size() ? static_cast<int>(block.aligns[c]) : 0;
                        const std::int32_t inner = std::max(cell.width - pad2, 1);
                        cell.lines = bake_lines(cells[c], inner, header, cell_pos, cell.x + style_.cell_pad_x,
                                                size_, row_y + style_.cell_pad_y, para_line_, align, inner);
                        most = std::max(most, cell.lines.size());
                    }
                    // Outside the width test, because the position must advance even for a cell
                    // that is not laid out.
                    cell_pos += spans_text(cells[c]).size() + 1;
                }
                row.cells.push_back(std::move(cell));
            }
            row.height = para_line_ * static_cast<std::int32_t>(most) + 2 * style_.cell_pad_y;
            row_y = row.y + row.height;
            s.rows.push_back(std::move(row));
        };
        lay_row(block.header, true, std::nullopt);
        for (const auto& r : block.rows) {
            const std::int32_t prev_bottom = row_y;
            // One pixel is left between rows, and the separator's y is that pixel.
            row_y = prev_bottom + 1;
            lay_row(r, false, prev_bottom);
        }
        s.width = static_cast<std::int32_t>(std::min<std::int64_t>(sum(widths), INT32_MAX));
        n.bottom = row_y;
        n.shape = std::move(s);
    }

    DrawContext& ctx_;
    const MarkdownStyle& style_;
    quarn::ui::FontFamily family_;
    float size_;
    float code_size_;
    std::int32_t para_line_, list_line_, code_line_;
    FontStyle cur_style_ = FontStyle::Regular;
    // No real size is negative, so the first set_font() reaches the context.
    float cur_size_ = -1;
    std::map<std::pair<float, int>, std::pair<std::int32_t, std::int32_t>> metrics_;
    // (size, style) -> a character's length and bytes -> its width.
    std::map<std::pair<float, int>, std::unordered_map<std::uint64_t, double>> char_widths_;
};

// The right edge of the rightmost segment, 0 if there is none. Segments already carry their
// indent, so the result counts from the layout's left edge.
std::int32_t extent_of(const std::vector<Line>& lines) {
    std::int32_t e = 0;
    for (const Line& l : lines)
        for (const Seg& s : l.segs)
            e = std::max(e, s.x + s.width);
    return e;
}

std::int32_t extent_of(const std::vector<Node>& nodes) {
    std::int32_t e = 0;
    for (const Node& n : nodes) {
        // Shapes that fill a width count with it even when their text is shorter. A new shape
        // needs a branch of its own here, or it adds nothing to the extent without any compile
        // error.
        std::visit(
            [&](const auto& s) {
                using T = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<T, HeadingShape>) {
                    e = std::max(e, extent_of(s.lines));
                    if (s.underline) e = std::max(e, n.x + s.width);
                } else if constexpr (std::is_same_v<T, TextShape> || std::is_same_v<T, ListItemShape>) {
                    e = std::max(e, extent_of(s.lines));
                } else if constexpr (std::is_same_v<T, CodeShape>) {
                    e = std::max({e, extent_of(s.lines), n.x + s.width});
                } else if constexpr (std::is_same_v<T, DiagramShape>) {
                    e = std::max(e, n.x + s.dx + s.width);
                } else if constexpr (std::is_same_v<T, QuoteShape>) {
                    e = std::max(e, extent_of(s.children));
                } else if constexpr (std::is_same_v<T, RuleShape>) {
                    e = std::max(e, n.x + s.width);
                } else if constexpr (std::is_same_v<T, TableShape>) {
                    // Cell text is checked as well as the table's width, since a single character
                    // wider than its column sticks out of it.
                    for (const RowNode& row : s.rows)
                        for (const CellNode& cell : row.cells)
                            e = std::max(e, extent_of(cell.lines));
                    e = std::max(e, n.x + s.width);
                }
            },
            n.shape);
    }
    return e;
}

// Finds a block by the plain-text position stored as its offset, looking into quotes at any depth.
// A diagram gives its source, so copying works the same whether the picture or the code is shown.
std::optional<std::string> code_text_in(const std::vector<Node>& nodes, std::size_t offset) {
    for (const Node& n : nodes) {
        if (auto* c = std::get_if<CodeShape>(&n.shape); c && c->offset == offset) return c->text;
        if (auto* d = std::get_if<DiagramShape>(&n.shape); d && d->offset == offset) return d->source;
        if (auto* q = std::get_if<QuoteShape>(&n.shape)) {
            if (auto found = code_text_in(q->children, offset)) return found;
        }
    }
    return std::nullopt;
}

}  // namespace

std::int32_t Layout::content_extent() const {
    return extent_of(nodes);
}

std::optional<std::string> Layout::code_text(std::size_t offset) const {
    return code_text_in(nodes, offset);
}

// With `until` it lays out just the blocks that start at or above that y, and extend_layout can
// add the rest later; without it the layout is complete on return.
Layout build_layout(DrawContext& ctx, const std::vector<Block>& blocks, std::uint32_t width,
                    std::string_view font, const MarkdownStyle& style, float size,
                    std::optional<std::int32_t> until) {
    Layout layout;
    layout.font = std::string(font);
    layout.width = width;
    layout.size = size;
    // Read before any lookup: a diagram that lands while this layout is built counts as new.
    layout.diagrams_seen = diagram_results_ready();
    extend_layout(ctx, layout, blocks, style, until);
    return layout;
}

// Appends to the layout without moving the nodes already there. `blocks` and `style` must be the
// same as in earlier calls, because next_block, next_y and next_pos refer to them. Each call has a
// new Builder, so its measured widths are not carried over.
void extend_layout(DrawContext& ctx, Layout& layout, const std::vector<Block>& blocks,
                   const MarkdownStyle& style, std::optional<std::int32_t> until) {
    if (layout.complete()) return;
    // A quarter of the 32-bit range leaves room for the indents and paddings added to the width.
    const auto w = static_cast<std::int32_t>(std::min<std::uint32_t>(layout.width, INT32_MAX / 4));
    Builder builder(ctx, style, layout.font, layout.size);
    builder.nodes_until(blocks, layout.next_block, 0, layout.next_y, w, layout.next_pos, layout.nodes, until);
    for (auto& anchor : builder.anchors)
        layout.anchors.push_back(std::move(anchor));
    // Joined with the earlier value, because an earlier part may hold a pending diagram even if
    // this one does not.
    layout.diagrams_pending = layout.diagrams_pending || builder.diagrams_pending;
    layout.done = layout.next_block >= blocks.size();
    if (layout.done) {
        // next_y includes the gap after the last block, which is replaced by the bottom padding:
        // 110 with a gap of 10 and a padding of 16 gives 116.
        layout.height = std::max(layout.next_y - style.block_gap + style.bottom_pad, 0);
    } else {
        // The blocks to come as tall, on average, as those laid out.
        const auto laid = static_cast<double>(std::max<std::size_t>(layout.next_block, 1));
        // With 10 of 40 blocks laid out down to 500 the height is put at 2000. It is an estimate
        // that each further call replaces; the cap keeps a huge document within 32 bits.
        layout.height = static_cast<std::int32_t>(std::min<double>(
            static_cast<double>(layout.next_y) * static_cast<double>(blocks.size()) / laid, INT32_MAX / 2));
    }
}

}  // namespace quarn::app::ui::markdown
