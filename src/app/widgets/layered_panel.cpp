/*
 * Measures, arranges and paints a stack of children by walking the same child list each time, so a
 * later child covers an earlier one.
 */
#include "app/widgets/layered_panel.hpp"

#include <algorithm>

#include "app/widgets/paint_util.hpp"

namespace quarn::app::widgets {

ui::Size LayeredPanel::measure(const ui::Constraints& constraints) {
    std::int32_t w = 0, h = 0;
    for (ui::UIComponent* c : children()) {
        const ui::Size s = c->measure(constraints);
        // Width and height grow separately: children of 100x40 and 60x90 give 100x90.
        w = std::max(w, s.w);
        h = std::max(h, s.h);
    }
    return constraints.clamp(w, h);
}

void LayeredPanel::arrange(const ui::Rect& rect) {
    set_frame(rect);
    for (ui::UIComponent* c : children())
        c->arrange(rect);
}

void LayeredPanel::paint(ui::DrawContext& ctx) {
    ctx.push_clip(frame());
    for (ui::UIComponent* c : children())
        c->paint(ctx);
    ctx.pop_clip();
    finish_paint(*this);
}

}  // namespace quarn::app::widgets
