// TextInput painting: frame, selection, text, caret, completion, placeholder, scrollbar and buttons.

#include "app/i18n/i18n.hpp"
#include "app/widgets/paint_util.hpp"
#include "app/widgets/text_input/text_input.hpp"
#include "app/widgets/text_input/text_input_icons.hpp"
#include "app/widgets/theme/draw_utils.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::widgets {

void TextInput::paint(ui::DrawContext& ctx) {
    const ui::Rect f = frame();
    if (f.is_empty()) return;
    clamp_scroll_offsets();
    ctx.fill_rounded_rect(f, 4, colors().bg);
    if (!borderless_) ctx.stroke_rounded_rect(f, 4, focused() ? colors().accent : colors().border);

    const ui::Rect inner = inner_rect();
    // One line keeps a pixel of its padding for a caret before the first character, which would
    // otherwise be drawn over that character.
    ctx.push_clip(multiline_ ? inner : ui::Rect{inner.x - 1, inner.y, inner.w + 1, inner.h});
    const auto font = font_spec();
    ctx.set_font(font.family, font.size, false);
    const std::int32_t l = line_height();
    const std::int32_t origin_x = inner.x - scroll_x_;
    const std::int32_t row_y = inner.y + std::max(0, inner.h - l) / 2;
    const Color selection_color = draw_utils::blend_colors(colors().accent_subtle, colors().accent, 0.55f);
    const bool show_caret = focused() && caret_visible_;
    const std::string shown = display_text();
    const std::string_view text = shown;
    const auto sel = normalized_selection_range();
    const auto width_of = [&](std::size_t from, std::size_t to) {
        return ceil_i32(ctx.measure_text(text.substr(from, to - from)).width);
    };
    // The part of the selection inside [start, end), in display offsets; an empty line inside the
    // selection shows a 1-pixel mark.
    const auto selected_part = [&](std::size_t start, std::size_t end) -> std::optional<LineRange> {
        if (!sel) return std::nullopt;
        const std::size_t s0 = actual_to_display_byte(sel->first), s1 = actual_to_display_byte(sel->second);
        const std::size_t a = std::max(s0, start), b = std::min(s1, end);
        if (a < b) return LineRange{a, b};
        if (start == end && s0 <= start && start < s1) return LineRange{start, start};
        return std::nullopt;
    };

    if (!text.empty() && multiline_) {
        const auto lines = visual_line_ranges(inner.w);
        const std::size_t caret = actual_to_display_byte(cursor_);
        const std::size_t caret_line = visual_line_index_for_byte(*lines, caret);
        for (std::size_t i = 0; i < lines->size(); ++i) {
            const std::int32_t y = inner.y - scroll_y_ + static_cast<std::int32_t>(i) * l;
            if (y + l <= inner.y || y >= inner.bottom()) continue;
            const auto [start, end] = (*lines)[i];
            if (auto part = selected_part(start, end)) {
                const std::int32_t x0 = origin_x + width_of(start, part->first);
                const std::int32_t x1 = origin_x + width_of(start, part->second);
                ctx.fill_rect(ui::Rect{x0, y, std::max(x1 - x0, 1), l}, selection_color);
            }
            ctx.set_text_color(colors().text);
            ctx.draw_text_centered(text.substr(start, end - start), ui::Rect{origin_x, y, inner.w, l});
            if (show_caret && !sel && i == caret_line) {
                const std::int32_t x = origin_x + width_of(start, std::max(start, std::min(caret, end)));
                ctx.fill_rect(ui::Rect{x, y + 1, 1, l - 2}, colors().accent);
            }
        }
    } else if (!text.empty()) {
        if (auto part = selected_part(0, text.size())) {
            const std::int32_t x0 = origin_x + width_of(0, part->first);
            const std::int32_t x1 = origin_x + width_of(0, part->second);
            ctx.fill_rect(ui::Rect{x0, inner.y, std::max(x1 - x0, 1), inner.h}, selection_color);
        }
        ctx.set_text_color(colors().text);
        ctx.draw_text_centered(text, ui::Rect{origin_x, row_y, inner.w, l});
        if (focused()) {
            const std::int32_t caret_x = origin_x + cursor_pixel_x();
            if (auto tail = autocomplete_tail()) {
                ctx.set_text_color(colors().text_muted);
                ctx.draw_text_centered(*tail,
                                       ui::Rect{caret_x, row_y, std::max(0, inner.right() - caret_x), l});
            }
            if (!sel && caret_visible_)
                ctx.fill_rect(
                    ui::Rect{caret_x > inner.x ? caret_x : inner.x - 1, row_y + 1, 1, font_size_ + 3},
                    colors().accent);
        }
    } else {
        const std::string_view placeholder =
            placeholder_key_ ? i18n::t(*placeholder_key_) : std::string_view(placeholder_);
        if (!placeholder.empty()) {
            ctx.set_text_color(colors().text_muted);
            ctx.draw_text_centered(placeholder, multiline_ ? ui::Rect{inner.x, inner.y, inner.w, l}
                                                           : ui::Rect{inner.x, row_y, inner.w, l});
        }
        if (show_caret) {
            const std::int32_t y = multiline_ ? inner.y : row_y;
            ctx.fill_rect(ui::Rect{origin_x, y + 1, 1, font_size_ + 3}, colors().accent);
        }
    }
    ctx.pop_clip();

    if (is_scrollbar_visible()) {
        const std::int32_t track_y = f.y + 4;
        const std::int32_t track_h = std::max(f.h, 9) - 8;
        ctx.fill_rounded_rect(ui::Rect{f.right() - 7, track_y, 3, track_h}, 2, colors().hover);
        const std::int64_t content = static_cast<std::int64_t>(l) * line_count_for_width(inner.w);
        const std::int64_t range = std::max<std::int64_t>(content - inner.h, 1);
        const auto thumb = static_cast<std::int32_t>(
            std::max<std::int64_t>(18, track_h * std::int64_t{inner.h} / std::max<std::int64_t>(content, 1)));
        const auto thumb_y =
            static_cast<std::int32_t>(track_y + (track_h - thumb) * std::int64_t{scroll_y_} / range);
        ctx.fill_rounded_rect(ui::Rect{f.right() - 7, thumb_y, 3, thumb}, 2, colors().border_strong);
    }
    if (secret_) {
        ctx.draw_svg_tint(obscured_ ? text_input_icons::kEye : text_input_icons::kEyeOff,
                          ui::Rect{f.right() - 22, f.y + (f.h - 16) / 2, 16, 16},
                          eye_hovered_ ? colors().text : colors().text_muted);
    }
    if (clear_button_visible()) {
        if (clear_hovered_)
            ctx.fill_rounded_rect(ui::Rect{f.right() - 21, f.y + (f.h - 18) / 2, 18, 18}, 9, colors().active);
        ctx.draw_svg_tint(text_input_icons::kClear, ui::Rect{f.right() - 18, f.y + (f.h - 12) / 2, 12, 12},
                          clear_hovered_ ? colors().text : colors().text_muted);
    }
    if (!enabled()) ctx.fill_rect(f, with_alpha(colors().bg, 0x99));
    finish_paint(*this);
}

}  // namespace quarn::app::widgets
