// Painting of the code editor: gutter, rows with search and selection backgrounds, the caret, the
// drop caret, the scrollbar with modified-line marks, and the translation tip's upkeep.

#include <algorithm>
#include <cmath>

#include "app/text/text_search.hpp"
#include "app/ui/editor/code_editor/code_editor.hpp"
#include "app/widgets/paint_util.hpp"
#include "app/widgets/theme/highlight_style.hpp"
#include "app/widgets/theme/style.hpp"

namespace quarn::app::ui::editor {

namespace {

// Uses currentColor for its stroke, so the shape carries no colour of its own; paint_row supplies
// one when it draws the badge.
constexpr std::string_view kTranslateIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="12" height="12" viewBox="0 0 12 12" fill="none" stroke="currentColor" stroke-width="1.2"><circle cx="6" cy="6" r="4.5"/><path d="M1.5 6h9M6 1.5c1.6 1.3 1.6 7.7 0 9M6 1.5c-1.6 1.3-1.6 7.7 0 9"/></svg>)";

// Blends channel by channel: t = 0 gives a and t = 1 gives b, so 100 and 200 at 0.3 give 130. The
// alpha of both inputs is dropped and the result is opaque.
fw::Color mix(fw::Color a, fw::Color b, float t) {
    const auto ch = [t](std::uint8_t x, std::uint8_t y) {
        return static_cast<std::uint8_t>(
            std::lround(static_cast<float>(x) * (1.0f - t) + static_cast<float>(y) * t));
    };
    return fw::Color::rgba(ch(a.r(), b.r()), ch(a.g(), b.g()), ch(a.b(), b.b()), 255);
}

}  // namespace

// Paints back to front: backgrounds, rows, drop caret, then scrollbar. Both ways out go through
// finish_paint, including the early return for an empty frame.
void CodeEditor::paint(fw::DrawContext& ctx) {
    const fw::Rect b = frame();
    if (b.w <= 0 || b.h <= 0) {
        widgets::finish_paint(*this);
        return;
    }
    const auto& c = widgets::colors();
    const std::int32_t lh = line_height();
    // paint_row appends a rectangle for each badge it draws, so the list has to be emptied before
    // the row loop or it would grow with every paint.
    badge_rects_.clear();
    ensure_wrapped();
    // Handled after wrapping is up to date and before visible_range() is read, so the reveal
    // counts in this same paint. The binding copies the pair, which lets the request be cleared
    // before the call. The line is clamped because the document may have become shorter since the
    // request was made.
    if (pending_reveal_ && wrap_) {
        const auto [line, context] = *pending_reveal_;
        pending_reveal_.reset();
        reveal_physical_line_with_context(std::min(line, physical_line_count() - 1), context);
    }
    request_highlight_window_if_needed();
    ctx.push_clip(b);
    ctx.fill_rect(b, c.bg);
    const fw::Rect g = gutter_rect();
    ctx.fill_rect(g, c.bg_secondary);
    ctx.draw_line(g.x + g.w - 1, g.y, g.x + g.w - 1, g.y + g.h, c.border);
    ctx.set_font(
        font_family_.empty() ? fw::FontFamily{} : fw::FontFamily{fw::intern_font_family(font_family_)},
        font_size_, false);

    // The range is half-open and rows are placed relative to its first entry: with first = 40 and
    // a line height of 20, row 42 is painted 40 pixels below the top of the text area.
    const auto [first, end] = visible_range();
    const fw::Rect t = text_rect();
    for (std::size_t v = first; v < end; ++v)
        paint_row(ctx, v, t.y + lh * static_cast<std::int32_t>(v - first));

    if (drop_cursor_) {
        const auto [line, col] = *drop_cursor_;
        // The drop position is held as a physical line, while the painted range counts visual
        // rows, so it is converted before the visibility test.
        const std::size_t v = physical_to_visual_line(line);
        if (v >= first && v < end) {
            const std::string_view text = buffer_.document().line_text(line);
            const text::RenderedLine r(text, kDrawColumns, tab_width_);
            // The x position is the measured width of the displayed text before the column, not of
            // the original text, because expanded tabs make the two differ.
            const std::string display(
                std::string_view(r.display).substr(0, r.display_byte_for_original_char_col(text, col)));
            const auto x = t.x + kTextInset + static_cast<std::int32_t>(std::lround(display_width(display)));
            ctx.fill_rect(fw::Rect{x, t.y + lh * static_cast<std::int32_t>(v - first) + 2, 2, lh - 4},
                          c.accent);
        }
    }

    if (is_scrollbar_visible()) {
        const std::size_t count = line_count(), cap = visible_line_capacity();
        const std::int32_t track = b.h - 8;
        // The thumb is to the track as the visible rows are to all rows, but at least 18 pixels.
        // With a track of 600 and 30 visible rows, 300 rows give 60, while 3000 rows would give 6
        // and are raised to 18.
        const auto thumb = std::max<std::int32_t>(
            18, static_cast<std::int32_t>(static_cast<double>(cap) * track / static_cast<double>(count)));
        ctx.fill_rounded_rect(fw::Rect{b.x + b.w - 7, b.y + 4, 3, track}, widgets::metrics().thumb_radius,
                              c.bg_sunken);
        const std::int32_t mark_h =
            std::max<std::int32_t>(1, track / static_cast<std::int32_t>(std::max<std::size_t>(count, 1)));
        // The marks walk the modified ranges, not every line of the file.
        for (const auto& [start, end] : modified_ranges_) {
            // The end of a range is exclusive and is cut to the size of modified_lines_, so a
            // range reaching past that table adds no marks there.
            for (std::size_t l = start; l < std::min(end, modified_lines_.size()); ++l) {
                const auto y = b.y + 4 +
                               static_cast<std::int32_t>(static_cast<double>(track) *
                                                         static_cast<double>(physical_to_visual_line(l)) /
                                                         static_cast<double>(count));
                ctx.fill_rect(fw::Rect{b.x + b.w - 11, y, 7, mark_h}, c.success);
            }
        }
        // At least 1, since it is the divisor below and is zero when there is nothing to scroll.
        const std::size_t max_top = std::max<std::size_t>(max_top_line(), 1);
        // Only track - thumb pixels are available for travel, so at the last top line the thumb
        // ends flush with the track. It is drawn after the marks and covers them where they
        // overlap.
        const auto top =
            b.y + 4 +
            static_cast<std::int32_t>(static_cast<double>(track - thumb) * static_cast<double>(top_line_) /
                                      static_cast<double>(max_top));
        ctx.fill_rounded_rect(fw::Rect{b.x + b.w - 7, top, 3, thumb}, widgets::metrics().thumb_radius,
                              c.border_strong);
    }
    ctx.pop_clip();

    if (tip_anchor_) {
        if (const auto key = tip_->showing_key()) {
            // The entry is looked up again by its request key on each paint, and the tip is hidden
            // when the entry is gone or has no anchor. It is repositioned only when the anchor
            // really changed.
            std::optional<std::size_t> index;
            for (std::size_t i = 0; i < translations_.size(); ++i)
                if (translations_[i].request_key == *key) index = i;
            std::int32_t ax = 0;
            const auto anchor = index ? tip_anchor_for_entry(*index, &ax) : std::nullopt;
            if (!anchor) {
                hide_translation_tip();
            } else if (tip_anchor_ != std::pair{*anchor, ax}) {
                tip_anchor_ = std::pair{*anchor, ax};
                tip_->reposition(*anchor, ax);
            }
        }
    }
    widgets::finish_paint(*this);
}

// Paints one visual row, which may be just a slice of a physical line. Order matters: search,
// selection and block backgrounds first, then the text in the default colour, the styled spans,
// the selected text in white, and the caret last.
void CodeEditor::paint_row(fw::DrawContext& ctx, std::size_t v, std::int32_t y) {
    const auto& c = widgets::colors();
    const auto& doc = buffer_.document();
    const std::int32_t lh = line_height_;
    const fw::Rect g = gutter_rect();
    const fw::Rect t = text_rect();
    const VisualLine vl = visual_line_at(v);
    const std::string_view line = doc.line_text(vl.line);
    // Only the row that starts the physical line gets a number or badge; wrapped continuation rows
    // leave that space blank. The modified bar is drawn on all of them.
    const bool first_row = vl.start == 0;

    if (vl.line < modified_lines_.size() && modified_lines_[vl.line])
        ctx.fill_rect(fw::Rect{g.x, y, 3, lh}, c.success);
    if (first_row) {
        const auto badge = std::find_if(translations_.begin(), translations_.end(),
                                        [&](const TranslationEntry& e) { return e.first_line == vl.line; });
        if (badge != translations_.end()) {
            const fw::Rect r{g.x + g.w - 18, y + (lh - 14) / 2, 14, 14};
            ctx.fill_rounded_rect(r, widgets::metrics().box_radius, c.accent);
            ctx.draw_svg_tint(kTranslateIcon, fw::Rect{g.x + g.w - 16, r.y + 2, 9, 9}, c.text_on_accent);
            // The stored index refers to a position in translations_, so it is meaningful only
            // while that list keeps its order.
            badge_rects_.emplace_back(static_cast<std::size_t>(badge - translations_.begin()), r);
        } else {
            ctx.set_text_color(c.text_muted);
            ctx.draw_text_ex(std::to_string(vl.line + 1), fw::Rect{g.x + 4, y, g.w - 8, lh}, 2);
        }
    }

    const std::int32_t left = t.x + kTextInset;
    const fw::Rect clip{left, t.y, wrap_available_width(), t.h};
    ctx.push_clip(clip);
    const std::string_view seg = line.substr(vl.start, vl.end - vl.start);
    const RowShape& shape = row_shape(v, seg);
    const text::RenderedLine& rendered = shape.rendered;
    const text::SharedLineGeometry& geometry = shape.geometry;
    // Maps a byte offset within this row's segment, not within the line, to an x position, going
    // through the displayed text.
    const auto x_of = [&](std::size_t seg_byte) {
        return left +
               geometry->x_at_byte(rendered.display_byte_range_for_original_range(seg_byte, seg_byte).first);
    };
    const fw::Rect row{left, y, clip.w, lh + 1};

    if (!search_query_.empty()) {
        const fw::Color bg = mix(c.bg, c.accent, 0.3f);
        for (const auto& [s, e] : text::CaseInsensitiveQuery(search_query_).find_all(seg)) {
            const std::int32_t x0 = x_of(s), x1 = x_of(e);
            ctx.fill_rect(fw::Rect{x0, y, std::max(x1 - x0, 1), lh + 1}, bg);
        }
    }

    std::vector<std::pair<std::int32_t, std::int32_t>> selected;  // x ranges drawn in white
    const std::size_t line_start = doc.line_start(vl.line);
    const std::size_t row_start = line_start + vl.start, row_end = line_start + vl.end;
    if (const auto range = buffer_.selection_range()) {
        const auto [lo, hi] = *range;
        // Document offsets are compared here. If the line starts at 100 and the row covers bytes
        // 20 to 40, the row spans 120 to 140, and a selection of 130 to 150 runs from segment byte
        // 10 to 20, plus 6 pixels for the terminator if this is the line's last row.
        const bool last_row = vl.end == line.size();
        const bool past_end = hi > row_end && last_row;  // the line terminator is selected too
        // An empty line strictly inside the selection has no text to give it width, so the whole
        // row is filled. There is nothing to redraw in white either.
        if (seg.empty() && lo < row_start && hi > row_end) {
            // A selection that begins exactly at the row's end counts only if it takes in the line
            // terminator; otherwise it belongs to the next wrapped row.
            ctx.fill_rect(row, c.accent);
        } else if (hi > row_start && lo <= row_end && (lo < row_end || past_end)) {
            const std::int32_t x0 = x_of(std::max(lo, row_start) - row_start);
            const std::int32_t x1 = x_of(std::min(hi, row_end) - row_start) + (past_end ? 6 : 0);
            if (x1 > x0) {
                ctx.fill_rect(fw::Rect{x0, y, x1 - x0, lh + 1}, c.accent);
                selected.emplace_back(x0, x1);
            }
        }
    }
    if (block_ && first_row) {
        const std::size_t l0 = std::min(block_->anchor_line, block_->caret_line);
        const std::size_t l1 = std::max(block_->anchor_line, block_->caret_line);
        if (vl.line >= l0 && vl.line <= l1) {
            const std::size_t c0 = std::min(block_->anchor_col, block_->caret_col);
            const std::size_t c1 = std::max(block_->anchor_col, block_->caret_col);
            const std::size_t n = text::char_count(rendered.display);
            const std::string_view d = rendered.display;
            // Block columns count displayed characters, so this steps over whole characters to
            // find the byte offset. Columns are capped at the row's length: a block over columns 4
            // to 10 covers 4 to 6 on a six-character row and nothing on a three-character one.
            const auto dx = [&](std::size_t col) {
                std::size_t b = 0;
                for (std::size_t i = 0; i < col && b < d.size(); ++i)
                    b = text::next_char_boundary(d, b);
                return left + geometry->x_at_byte(b);
            };
            const std::int32_t x0 = dx(std::min(c0, n)), x1 = dx(std::min(c1, n));
            if (x1 > x0) {
                ctx.fill_rect(fw::Rect{x0, y, x1 - x0, lh + 1}, c.accent);
                selected.emplace_back(x0, x1);
            }
        }
    }

    const fw::Rect text_box{
        left, y, std::max(clip.w, static_cast<std::int32_t>(std::ceil(geometry->xs.back())) + 4), lh};
    ctx.draw_text_run(rendered.display, text_box, c.text);
    // Each styled span: the row again in the span's colour, clipped to the span.
    if (const auto* spans = spans_for_line(vl.line)) {
        for (const auto& span : *spans) {
            // Spans are relative to the physical line and are cut to this row: a span of 10 to 30
            // on a row of 20 to 40 leaves 20 to 30, which is segment bytes 0 to 10.
            const std::size_t s0 = std::max<std::size_t>(span.start, vl.start);
            const std::size_t s1 = std::min<std::size_t>(span.end, vl.end);
            if (s0 >= s1) continue;
            const std::int32_t x0 = x_of(s0 - vl.start), x1 = x_of(s1 - vl.start);
            ctx.push_clip(fw::Rect{x0, y, std::max(x1 - x0, 1), lh + 1});
            ctx.draw_text_run(rendered.display, text_box, widgets::highlight_style_color(span.style, c));
            ctx.pop_clip();
        }
    }
    // Comes after the styled spans so that white replaces their colours on the accent background.
    for (const auto& [x0, x1] : selected) {
        ctx.push_clip(fw::Rect{x0, y, x1 - x0, lh + 1});
        ctx.draw_text_run(rendered.display, text_box, fw::Color::rgba(255, 255, 255));
        ctx.pop_clip();
    }

    if (!drop_cursor_ && !buffer_.has_selection() && !block_ && caret_visible_ &&
        vl.line == buffer_.cursor_line()) {
        // Cannot wrap below zero, because the test above has established that the caret is on this
        // line. The upper bound is inclusive so the caret can stand after the last character.
        const std::size_t caret_col = buffer_.cursor_byte() - line_start;
        if (caret_col >= vl.start && caret_col <= vl.end)
            ctx.fill_rect(fw::Rect{x_of(caret_col - vl.start), y + 2, 2, lh - 4}, c.accent);
    }
    ctx.pop_clip();
}

}  // namespace quarn::app::ui::editor
