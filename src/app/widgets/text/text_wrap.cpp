/*
 * Decides where proportional text may wrap, caches label widths and counts quick successive
 * clicks. The wrap pass classifies each code point, adds up measured widths and emits byte
 * offsets, sharing a per-character width map with its caller. Label widths have a separate cache
 * tied to the interface font. Click counting keeps no state: the caller passes in the previous
 * click and count.
 */
#include "app/widgets/text/text_wrap.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "ui/utf8.hpp"

namespace quarn::app::widgets {

namespace {

bool in(char32_t c, char32_t lo, char32_t hi) {
    return c >= lo && c <= hi;
}

bool is_numeric(char32_t c) {
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
}

bool is_alphabetic(char32_t c) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_NL:
            return true;
        default:
            return false;
    }
}

// One character of the line being filled, kept so that its width can be recomputed when a break
// moves it to another column.
struct Entry {
    std::size_t offset;
    char32_t ch;
    float width;
};

// A tab is cached as a space and scaled to reach the next stop: with tab 4 at column 5 it is 4 - 5
// % 4 = 3 spaces wide. tab must not be zero.
float char_width(char32_t ch, std::uint32_t column, std::uint32_t tab, const ui::DrawContext& ctx,
                 CharWidthMap& widths) {
    const char32_t key = ch == U'\t' ? U' ' : ch;
    float w;
    if (auto it = widths.find(key); it != widths.end()) {
        w = it->second;
    } else {
        std::string s;
        ui::append_utf8(s, key);
        w = std::max(ctx.measure_text(s).width, 0.0f);
        widths.emplace(key, w);
    }
    if (ch == U'\t') w *= static_cast<float>(tab - column % tab);
    return w;
}

std::uint32_t advance_column(char32_t ch, std::uint32_t column, std::uint32_t tab) {
    return ch == U'\t' ? column + (tab - column % tab) : column + 1;
}

}  // namespace

bool is_cjk_word_break(char32_t c) {
    return in(c, 0x2E80, 0x2FFF) || in(c, 0x3000, 0x33FF) || in(c, 0x3400, 0x4DBF) || in(c, 0x4E00, 0x9FFF) ||
           in(c, 0xAC00, 0xD7AF) || in(c, 0xF900, 0xFAFF) || in(c, 0xFE30, 0xFE4F) || in(c, 0xFF00, 0xFFEF) ||
           in(c, 0x20000, 0x2EBEF) || in(c, 0x30000, 0x323AF);
}

bool is_wrap_word_char(char32_t c) {
    if (c == U'_') return true;
    if (c < 0x80) return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    if (c >= 0xB2 && is_numeric(c)) return true;
    const bool latin = in(c, 0x00C0, 0x024F) || in(c, 0x1E00, 0x1EFF) || in(c, 0x2C60, 0x2C7F) ||
                       in(c, 0xA720, 0xA7FF) || in(c, 0xAB30, 0xAB6F) || in(c, 0x10780, 0x107BF);
    // The category test keeps out symbols inside the Latin ranges, such as × and ÷.
    if (latin && is_alphabetic(c)) return true;
    return in(c, 0x0300, 0x036F) || in(c, 0x1AB0, 0x1AFF) || in(c, 0x1DC0, 0x1DFF) || in(c, 0x20D0, 0x20FF) ||
           in(c, 0xFE20, 0xFE2F);
}

bool is_wrap_space(char32_t c) {
    return in(c, 0x09, 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || in(c, 0x2000, 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_single_wrap_word(char32_t c) {
    return !is_wrap_space(c) && !is_wrap_word_char(c);
}

// The context's font must be set beforehand and match the one widths was filled with; neither is
// checked here.
std::vector<std::size_t> calc_measured_wrap_breakpoints(std::string_view text, float width,
                                                        std::uint32_t tab_size, const ui::DrawContext& ctx,
                                                        CharWidthMap& widths) {
    std::vector<std::size_t> breaks;
    // The negated comparison also rejects NaN.
    if (text.empty() || !(width >= 1.0f)) return breaks;
    const std::uint32_t tab = std::clamp<std::uint32_t>(tab_size, 1, 16);
    std::size_t last_break = 0, candidate = 0;
    std::uint32_t column = 0;
    float w = 0.0f;
    std::vector<Entry> line;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t p = pos;
        const char32_t ch = ui::next_code_point(text, pos);
        // A break may fall before such a character, but not at the start of a line, where it would
        // leave an empty one.
        if (last_break < p && is_single_wrap_word(ch)) candidate = p;
        const float cw = char_width(ch, column, tab, ctx, widths);
        line.push_back({p, ch, cw});
        w += cw;
        bool broke = false;
        // One break may not be enough if the remainder is still too wide. Stopping at last_break
        // == p leaves a character wider than the line on a line of its own instead of looping
        // forever.
        while (w > width && last_break < p) {
            // With 10-pixel characters and width 80, "hello world" overflows at "r" and breaks at
            // 6, after the space. "abcdefgh" at width 30 has no candidate and is split at 3 and 6.
            const std::size_t brk = candidate > last_break ? candidate : p;
            breaks.push_back(brk);
            last_break = brk;
            broke = true;
            std::erase_if(line, [&](const Entry& e) { return e.offset < brk; });
            // Tab widths depend on the column, which restarts with the line.
            column = 0;
            w = 0.0f;
            for (auto& e : line) {
                e.width = char_width(e.ch, column, tab, ctx, widths);
                w += e.width;
                column = advance_column(e.ch, column, tab);
            }
            // The old candidate may lie at or before the new line start, so the carried-over
            // characters are scanned again for the last place to break.
            candidate = last_break;
            for (std::size_t q = last_break; q < p;) {
                const char32_t c = ui::next_code_point(text, q);
                if (!is_wrap_word_char(c)) candidate = q;
            }
        }
        // After a break the rebuild has already counted ch; counting it twice would shift later
        // tabs.
        if (!broke) column = advance_column(ch, column, tab);
        // pos is already past ch, so the space or punctuation stays on the upper line.
        if (!is_wrap_word_char(ch)) candidate = pos;
    }
    return breaks;
}

TextWidthCache::TextWidthCache() : font_(ui::ui_font()) {}

std::size_t TextWidthCache::KeyHash::operator()(const Key& k) const noexcept {
    std::size_t h = std::hash<std::string>{}(k.text);
    h ^= std::hash<float>{}(k.size) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h ^ static_cast<std::size_t>(k.bold);
}

std::int32_t TextWidthCache::width(ui::DrawContext& ctx, bool bold, std::string_view text, float font_size) {
    const std::string_view font = ui::ui_font();
    if (font != font_) {
        font_ = std::string(font);
        map_.clear();
    }
    // Set even on a cache hit, so the context ends up with the requested size and weight either
    // way.
    ctx.set_font(std::nullopt, font_size, bold);
    Key key{font_size, bold, std::string(text)};
    if (auto it = map_.find(key); it != map_.end()) return it->second;
    const auto w = static_cast<std::int32_t>(std::ceil(ctx.measure_text(text).width));
    // Clearing before the insert keeps the map within kMaxEntries.
    if (map_.size() >= kMaxEntries) map_.clear();
    map_.emplace(std::move(key), w);
    return w;
}

namespace multi_click {

// Distance and time are measured from the previous click, not the first of the streak. Exactly 500
// ms or 4 pixels still continues it.
std::uint32_t next_click_streak(const std::optional<Click>& previous, std::uint32_t previous_count,
                                Clock::time_point now, std::int32_t x, std::int32_t y) {
    if (!previous) return 1;
    if (now - previous->at > std::chrono::milliseconds(500)) return 1;
    // Widening to 64 bits keeps the subtraction from overflowing for extreme coordinates.
    if (std::abs(std::int64_t{x} - previous->x) > 4 || std::abs(std::int64_t{y} - previous->y) > 4) return 1;
    if (previous_count >= 4) return 1;
    return previous_count + 1;
}

}  // namespace multi_click

}  // namespace quarn::app::widgets
