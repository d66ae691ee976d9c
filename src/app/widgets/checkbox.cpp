#include "app/widgets/checkbox.hpp"

#include <array>

#include "app/widgets/paint_util.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::widgets {

Checkbox::Checkbox(std::string label, const ThemeColors& colors)
    : label_(std::move(label)), colors_(colors) {}

void Checkbox::set_flag(std::optional<std::string> flag) {
    flag_ = std::move(flag);
    invalidate();
}

void Checkbox::set_colors(const ThemeColors& colors) {
    colors_ = colors;
    invalidate();
}

void Checkbox::set_label(std::string label) {
    label_ = std::move(label);
    invalidate();
}

ui::Rect Checkbox::box_rect() const {
    const ui::Rect f = frame();
    return ui::Rect{f.x + 8, f.y + (f.h - 14) / 2, 14, 14};
}

std::int32_t Checkbox::measure_width() const {
    auto ctx = ui::DrawContext::new_measuring();
    std::int32_t w = 22 + text_width(ctx, label_, 12.0f);
    if (flag_) w += text_width(ctx, *flag_, 11.0f) + 6;
    return w;
}

ui::Size Checkbox::measure(const ui::Constraints& constraints) {
    return constraints.clamp(measure_width() + 16, 22);
}

void Checkbox::paint(ui::DrawContext& ctx) {
    const ui::Rect f = frame();
    if (f.is_empty()) return;
    ctx.push_clip(f);
    const bool hot = hovered() && enabled();
    if (hot) ctx.fill_rounded_rect(f, 4, colors_.hover);
    const ui::Rect box = box_rect();
    if (checked) {
        ctx.fill_rounded_rect(box, 3, hot ? colors_.accent_hover : colors_.accent);
        const float x = static_cast<float>(box.x), y = static_cast<float>(box.y),
                    s = static_cast<float>(box.w);
        const std::array<ui::PointF, 3> tick = {ui::PointF{x + 0.20f * s, y + 0.52f * s},
                                                ui::PointF{x + 0.43f * s, y + 0.74f * s},
                                                ui::PointF{x + 0.80f * s, y + 0.28f * s}};
        ctx.stroke_polyline(tick, colors_.text_on_accent, 1.6f, std::nullopt);
    } else {
        ctx.fill_rounded_rect(box, 3, colors_.bg);
        ctx.stroke_rounded_rect(box, 3, colors_.border_strong);
    }
    const std::int32_t label_x = box.x + 14 + 8;
    const std::int32_t label_w = text_width(ctx, label_, 12.0f);
    ctx.set_text_color(colors_.text);
    ctx.draw_text_centered(label_, ui::Rect{label_x, f.y, label_w, f.h});
    if (flag_) {
        const std::int32_t flag_w = text_width(ctx, *flag_, 11.0f);
        ctx.set_text_color(colors_.text_muted);
        ctx.draw_text_centered(*flag_, ui::Rect{label_x + label_w + 6, f.y, flag_w, f.h});
    }
    ctx.pop_clip();
    finish_paint(*this);
}

ui::EventResult Checkbox::on_mouse_down(const ui::MouseEvent&) {
    set_pressed(true);
    return ui::EventResult::Consume;
}

ui::EventResult Checkbox::on_mouse_up(const ui::MouseEvent& e) {
    set_pressed(false);
    if (!enabled() || !frame().contains(e.x, e.y)) return ui::EventResult::Bubble;
    checked = !checked;
    invalidate();
    if (on_change_) {
        auto cb = on_change_;
        cb(checked);
    }
    return ui::EventResult::Consume;
}

}  // namespace quarn::app::widgets
