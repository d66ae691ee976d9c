/*
 * Paints file rows, headings, confidence badges and wrapped explanations, and does the arithmetic
 * of thin scrollbars and the caching of the editor font. The painters keep no state: each takes
 * its colours and position from the caller, and some return the size they used so the caller can
 * place what follows. Wrapping feeds both the height and the painting of an explanation, and the
 * scrollbar functions convert between a scroll offset and a thumb position in both directions.
 * Only the font cache holds data between calls, and it compares itself with the settings at each
 * use.
 */
#include "app/ui/git/rebase/file_list_shared.hpp"

#include <algorithm>
#include <cmath>

#include "app/i18n/i18n.hpp"
#include "app/ui/git/rebase/commit_queue.hpp"
#include "app/ui/post.hpp"

namespace quarn::app::ui::git::rebase {

using commit_queue::blend;

namespace file_list_shared {

namespace {

// Changes ASCII letters only. Bytes of multi-byte UTF-8 characters lie outside a to z, so a
// translated label stays valid.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& ch : out)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return out;
}

bool is_cjk(char32_t cp) {
    return (cp >= 0x3000 && cp <= 0x303F) || (cp >= 0x3040 && cp <= 0x318F) ||
           (cp >= 0x31F0 && cp <= 0x31FF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
           (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7AF) ||
           (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFF01 && cp <= 0xFF60);
}

// One code point at `at`, and its length; a byte that starts no valid sequence stands alone.
std::pair<char32_t, std::size_t> next_cp(std::string_view s, std::size_t at) {
    const auto b = static_cast<unsigned char>(s[at]);
    // The lead byte gives the length. For E4 BD A0, E4 >> 4 is 14, so n is 3; the low bits 4, 3D
    // and 20 then join to U+4F60.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text counts as one byte, which keeps the loop below and
    // the caller's substr in range.
    if (at + n > s.size()) n = 1;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t i = 1; i < n; ++i) {
        const auto cb = static_cast<unsigned char>(s[at + i]);
        if ((cb & 0xC0) != 0x80) return {b, 1};
        cp = (cp << 6) | (cb & 0x3F);
    }
    return {cp, n};
}

}  // namespace

// A resolved row gets a check mark and the resolved badge, a row that is not interactive a muted
// dot and the auto badge, and an open interactive row a dot in the error colour and no badge.
void paint_file_row(DrawContext& ctx, const ThemeColors& c, Rect row, std::string_view path, bool resolved,
                    bool selected, bool hovered, bool interactive) {
    const auto [x, y, w, h] = row;
    if (selected)
        ctx.fill_rect(row, c.accent_subtle);
    else if (hovered && !resolved)
        ctx.fill_rect(row, c.hover);
    if (resolved) {
        ctx.set_font(std::nullopt, widgets::metrics().font_size, true);
        ctx.set_text_color(c.success);
        ctx.draw_text_ex("✓", Rect{x + 8, y + 7, 14, 14}, 1);
    } else {
        ctx.fill_circle(x + 15, y + 14, 4, interactive ? c.error : c.text_muted);
    }
    // The directory keeps its slash: "src/ui/a.cpp" gives "src/ui/" and "a.cpp". A path without a
    // slash is all name.
    const std::size_t slash = path.rfind('/');
    const std::string_view dir =
        slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::int32_t name_w = widgets::measure_text_width(name, widgets::metrics().font_size);
    ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
    ctx.set_text_color(selected   ? c.accent_strong
                       : resolved ? c.text_muted
                       : hovered  ? c.text
                                  : c.text_secondary);
    ctx.draw_text_ex(name, Rect{x + 28, y, name_w, h}, 0);
    if (!dir.empty()) {
        const std::int32_t dx = x + 28 + name_w + 6;
        const std::int32_t dw = widgets::measure_text_width(dir, widgets::metrics().small_font_size);
        // The directory is drawn whole or not at all. In a row at x 0, 300 wide, with a name of
        // 80, it starts at 114: a width of 100 ends at 214 and is shown, one of 180 ends at 294,
        // past the limit of 292, and is dropped.
        if (dx + dw < x + w - 8) {
            ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
            ctx.set_text_color(c.text_muted);
            ctx.draw_text_ex(dir, Rect{dx, y, dw, h}, 0);
        }
    }
    if (!resolved && interactive) return;
    const std::string label = upper(i18n::t(resolved ? "rebase.badge.resolved" : "rebase.badge.auto"));
    const std::int32_t bw = widgets::measure_text_width(label, widgets::metrics().badge_font_size, true) + 12;
    const Rect badge{x + w - 8 - bw, y + 7, bw, 14};
    if (resolved) {
        ctx.fill_rounded_rect(badge, widgets::metrics().field_radius, blend(c.success, c.bg_elevated, 0.86f));
    } else {
        ctx.fill_rounded_rect(badge, widgets::metrics().field_radius, c.bg_sunken);
        ctx.stroke_rounded_rect(badge, widgets::metrics().field_radius, c.border_subtle);
    }
    ctx.set_font(std::nullopt, widgets::metrics().badge_font_size, true);
    ctx.set_text_color(resolved ? c.success : c.text_muted);
    ctx.draw_text_ex(label, badge, 1);
}

void paint_group_head(DrawContext& ctx, std::int32_t x, std::int32_t y, std::string_view label,
                      Color label_color, std::size_t count, Color count_color) {
    const std::int32_t w = widgets::measure_text_width(label, widgets::metrics().small_font_size, true);
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, true);
    ctx.set_text_color(label_color);
    ctx.draw_text_ex(label, Rect{x, y, w, 16}, 0);
    const std::string n = std::to_string(count);
    ctx.set_text_color(count_color);
    ctx.draw_text_ex(
        n, Rect{x + w + 8, y, widgets::measure_text_width(n, widgets::metrics().small_font_size, true), 16},
        0);
}

std::string confidence_text(float confidence) {
    // The cast alone would cut 89.9 to 89, so the value is rounded first.
    return std::to_string(static_cast<long>(std::round(confidence * 100.0f))) + "%";
}

// Both bounds are inclusive and test the raw value, not the rounded text: 0.896 reads "90%" but
// gets the warning colour.
Color confidence_color(const ThemeColors& c, float confidence) {
    return confidence >= 0.9f ? c.success : confidence >= 0.75f ? c.warning : c.error;
}

std::int32_t paint_confidence_badge(DrawContext& ctx, const ThemeColors& c, std::int32_t x, std::int32_t y,
                                    float confidence) {
    const Color tone = confidence_color(c, confidence);
    const std::string text = confidence_text(confidence);
    const std::int32_t tw = widgets::measure_text_width(text, widgets::metrics().caption_font_size);
    const Rect box{x, y, tw + 14, 16};
    ctx.fill_rounded_rect(box, widgets::metrics().card_radius, blend(tone, c.bg_elevated, 0.9f));
    ctx.stroke_rounded_rect(box, widgets::metrics().card_radius, blend(tone, c.bg_elevated, 0.65f));
    ctx.set_font(std::nullopt, widgets::metrics().caption_font_size, false);
    ctx.set_text_color(tone);
    ctx.draw_text_ex(text, Rect{x + 7, y, tw, 16}, 0);
    return tw + 14;
}

// Each paragraph between newlines yields at least one line, so an empty text gives one empty line
// and a blank paragraph keeps its height.
std::vector<std::string> wrap_ai_explain_lines(std::string_view text, std::int32_t width) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = text.find('\n', start);
        const std::string_view para = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
        // Units: words, and CJK characters each on their own.
        struct Unit {
            std::string text;
            bool word;
        };
        std::vector<Unit> units;
        std::string word;
        const auto flush = [&] {
            if (!word.empty()) units.push_back({std::move(word), true});
            // A moved-from string has an unspecified value, so it is emptied before the next word
            // is collected. On a run of blanks word is already empty and nothing is added.
            word.clear();
        };
        for (std::size_t at = 0; at < para.size();) {
            const auto [cp, n] = next_cp(para, at);
            if (cp == ' ' || cp == '\t') {
                flush();
            } else if (is_cjk(cp)) {
                flush();
                units.push_back({std::string(para.substr(at, n)), false});
            } else {
                word.append(para.substr(at, n));
            }
            at += n;
        }
        flush();
        std::string line;
        bool last_word = false;
        for (Unit& u : units) {
            // A blank goes back only between two words. Next to a CJK character units join
            // directly, so "use 中文 now" becomes "use中文now".
            const std::string candidate =
                line.empty() ? u.text : line + (last_word && u.word ? " " : "") + u.text;
            // The test for an empty line lets a unit wider than `width` stand on a line of its
            // own; it is not split and no empty line comes before it.
            if (!line.empty() &&
                widgets::measure_text_width(candidate, widgets::metrics().small_font_size) > width) {
                lines.push_back(std::move(line));
                line = u.text;
            } else {
                line = candidate;
            }
            last_word = u.word;
        }
        lines.push_back(std::move(line));
        if (nl == std::string_view::npos) break;
        // After a final newline start equals the size of the text, where find and substr are still
        // valid, and one more empty line results.
        start = nl + 1;
    }
    return lines;
}

// Uses the same wrap width and height formula as paint_ai_explain; if they differ, the space
// reserved no longer matches the block drawn. Three lines take 16 * 3 + 12 = 60 px.
std::int32_t ai_explain_height(std::string_view text, std::int32_t w) {
    const auto n = static_cast<std::int32_t>(wrap_ai_explain_lines(text, std::max(1, w - 24)).size());
    return n == 0 ? 16 : 16 * n + 12;
}

// The height of `r` is not read: the block grows with its text, 6 px above the first line and 6
// below the last.
std::int32_t paint_ai_explain(DrawContext& ctx, const ThemeColors& c, Rect r, std::string_view text) {
    const auto lines = wrap_ai_explain_lines(text, std::max(1, r.w - 24));
    const auto n = static_cast<std::int32_t>(lines.size());
    const std::int32_t h = n == 0 ? 16 : 16 * n + 12;
    ctx.fill_rect(Rect{r.x, r.y, 2, h}, blend(c.accent, c.bg_elevated, 0.55f));
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
    ctx.set_text_color(c.text_secondary);
    for (std::int32_t i = 0; i < n; ++i)
        ctx.draw_text_ex(lines[static_cast<std::size_t>(i)],
                         Rect{r.x + 12, r.y + 6 + 16 * i, std::max(0, r.w - 12), 16}, 0);
    return h;
}

ScrollBar vertical_scroll_bar(std::int32_t x, std::int32_t y, std::int32_t length, std::int32_t content,
                              std::int32_t offset, std::int32_t max_offset) {
    // The thumb is to the track as the track is to the content: 200 px over 800 give 50. The outer
    // min keeps the 20 px minimum from exceeding a shorter track, and makes the thumb fill the
    // track when the content fits.
    const std::int32_t thumb = std::min(length, std::max(length * length / std::max(content, 1), 20));
    // Scales the offset to the room the thumb can travel: offset 300 of 600 with 150 px of room
    // puts it 75 px down. The product is 64-bit because offset times room can exceed 32 bits in
    // long content.
    const std::int32_t top = y + static_cast<std::int32_t>(static_cast<std::int64_t>(offset) *
                                                           (length - thumb) / std::max(max_offset, 1));
    return {Rect{x, y, 3, length}, Rect{x, top, 3, thumb}};
}

void paint_scroll_bar(DrawContext& ctx, const ThemeColors& c, const ScrollBar& bar) {
    ctx.fill_rect(bar.track, c.bg_sunken);
    ctx.fill_rounded_rect(bar.thumb, widgets::metrics().thumb_radius, c.border_strong);
}

// The thumb's end is exclusive. With a thumb at 75 and 50 long, a press at 90 holds it at 15,
// while one at 160 returns 25, so dragged_offset centres the thumb there.
std::int32_t thumb_grab(std::int32_t pointer, std::int32_t thumb_start, std::int32_t thumb_length) {
    return pointer >= thumb_start && pointer < thumb_start + thumb_length ? pointer - thumb_start
                                                                          : thumb_length / 2;
}

// Inverse of vertical_scroll_bar. With a track of 200 from 0, a thumb of 50 and a maximum of 600,
// pointer 90 held at 15 puts the thumb at 75, and 600 * 75 / 150 gives offset 300.
std::int32_t dragged_offset(std::int32_t pointer, std::int32_t grab, std::int32_t track_start,
                            std::int32_t track_length, std::int32_t thumb_length, std::int32_t max_offset) {
    const std::int32_t room = track_length - thumb_length;
    // std::clamp needs its low bound not above its high one, hence the max with 0. A thumb that
    // fills the track stays at the start and yields offset 0.
    const std::int32_t start = std::clamp(pointer - grab, track_start, track_start + std::max(room, 0));
    const std::int32_t most = std::max(max_offset, 0);
    return std::clamp(static_cast<std::int32_t>(static_cast<std::int64_t>(most) * (start - track_start) /
                                                std::max(room, 1)),
                      0, most);
}

}  // namespace file_list_shared

std::pair<fw::FontFamily, float> EditorTypography::resolve() {
    const std::string& name = ui::model().editor_font;
    const std::uint16_t size = std::max<std::uint16_t>(1, ui::model().editor_font_size);
    // The unset name_ forces the first read even when the font name is empty. Later calls intern
    // the family again only after the name or size changes.
    if (!name_ || *name_ != name || read_size_ != size) {
        name_ = name;
        read_size_ = size;
        family_ = name.empty() ? fw::FontFamily() : fw::FontFamily(fw::intern_font_family(name));
        size_ = static_cast<float>(size);
    }
    return {family_, size_};
}

void EditorTypography::apply(DrawContext& ctx, bool bold) {
    resolve();
    ctx.set_font(family_, size_, bold);
}

// The font is cached but the height is not: each call builds a measuring context, so keep the
// result rather than calling this per line. The measured height is cut to whole pixels before 4 is
// added, so 15.6 gives 19.
std::int32_t EditorTypography::line_height() {
    resolve();
    auto ctx = DrawContext::new_measuring();
    ctx.set_font(family_, size_, false);
    return static_cast<std::int32_t>(ctx.measure_text("Mg").height) + 4;
}

}  // namespace quarn::app::ui::git::rebase
