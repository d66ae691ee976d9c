/*
 * Paints a placeholder pane: a filled background, a border inset by 8 pixels and the pane's label,
 * all clipped to the frame.
 */
#include "app/ui/stand_in_pane.hpp"

#include "app/widgets/paint_util.hpp"

namespace quarn::app::ui {

void StandInPane::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (visible() && !f.is_empty()) {
        ctx.push_clip(f);
        ctx.fill_rect(f, colors().bg_secondary);
        ctx.stroke_rounded_rect(Rect{f.x + 8, f.y + 8, f.w - 16, f.h - 16}, widgets::metrics().radius,
                                colors().border);
        ctx.set_font(std::nullopt, widgets::metrics().title_font_size, false);
        ctx.set_text_color(colors().text_muted);
        ctx.draw_text_ex(label_, f, 1);
        ctx.pop_clip();
    }
    // Runs for a hidden or empty pane too, as it stands outside the condition.
    widgets::finish_paint(*this);
}

}  // namespace quarn::app::ui
