/*
 * Draws a narrow strip with a centred line and tracks whether it is being dragged. Press and
 * release toggle the drag flag, which together with hover selects the line's colour and thickness;
 * moving the split itself is left to whoever reads is_dragging(). Pointer shapes go through
 * set_pointer_shape, so the last one set stays readable.
 */
#include "app/widgets/pane_divider.hpp"

#include "app/widgets/paint_util.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::widgets {

void PaneDivider::apply_cursor() const {
    set_pointer_shape(orientation_ == Orientation::SideBySide ? CursorKind::ResizeLeftRight
                                                              : CursorKind::ResizeUpDown);
}

ui::Size PaneDivider::measure(const ui::Constraints& constraints) {
    return constraints.clamp(6, constraints.max_h);
}

void PaneDivider::paint(ui::DrawContext& ctx) {
    const ui::Rect f = frame();
    if (f.is_empty()) return;
    const ThemeColors& colors = style().colors;
    ctx.push_clip(f);
    ctx.fill_rect(f, colors.bg_sunken);
    const bool hot = hovered() || dragging_;
    const Color line = hot ? colors.accent : colors.border;
    const std::int32_t thickness = hot ? 2 : 1;
    // The line follows the longer side of the frame, not orientation_. In a 6-wide strip it starts
    // at (6 - 1) / 2 = 2, so the 2-pixel hot line covers columns 2 and 3.
    if (f.w < f.h) {
        ctx.fill_rect(ui::Rect{f.x + (f.w - 1) / 2, f.y, thickness, f.h}, line);
    } else {
        ctx.fill_rect(ui::Rect{f.x, f.y + (f.h - 1) / 2, f.w, thickness}, line);
    }
    ctx.pop_clip();
    finish_paint(*this);
}

ui::EventResult PaneDivider::on_mouse_down(const ui::MouseEvent&) {
    dragging_ = true;
    apply_cursor();
    invalidate();
    return ui::EventResult::Consume;
}

ui::EventResult PaneDivider::on_mouse_move(const ui::MouseEvent&) {
    apply_cursor();
    return ui::EventResult::Handled;
}

ui::EventResult PaneDivider::on_mouse_up(const ui::MouseEvent&) {
    dragging_ = false;
    set_hovered(false);
    set_pointer_shape(CursorKind::Arrow);
    invalidate();
    return ui::EventResult::Consume;
}

void PaneDivider::on_mouse_enter() {
    set_hovered(true);
    apply_cursor();
}

void PaneDivider::on_mouse_leave() {
    // A drag can outrun the strip; the highlight and resize pointer stay until on_mouse_up resets
    // them.
    if (dragging_) return;
    set_pointer_shape(CursorKind::Arrow);
    set_hovered(false);
}

}  // namespace quarn::app::widgets
