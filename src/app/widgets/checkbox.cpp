#include "app/widgets/checkbox.hpp"

#include <array>

#include "app/widgets/paint_util.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::widgets {

Checkbox::Checkbox(std::string label) : label_(std::move(label)) {}

void Checkbox::set_flag(std::optional<std::string> flag) {
    flag_ = std::move(flag);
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
    const Metrics& m = style().metrics;
    auto ctx = ui::DrawContext::new_measuring();
    std::int32_t w = 22 + text_width(ctx, label_, m.font_size);
    if (flag_) w += text_width(ctx, *flag_, m.small_font_size) + 6;
    return w;
}

ui::Size Checkbox::measure(const ui::Constraints& constraints) {
    return constraints.clamp(measure_width() + 16, 22);
}

void Checkbox::paint(ui::DrawContext& ctx) {
    const ui::Rect f = frame();
    if (f.is_empty()) return;
    const Style& s = style();
    const ThemeColors& colors = s.colors;
    const Metrics& m = s.metrics;
    ctx.push_clip(f);
    const bool hot = hovered() && enabled();
    if (hot) ctx.fill_rounded_rect(f, m.field_radius, colors.hover);
    const ui::Rect box = box_rect();
    if (checked) {
        ctx.fill_rounded_rect(box, m.box_radius, hot ? colors.accent_hover : colors.accent);
        const float x = static_cast<float>(box.x), y = static_cast<float>(box.y),
                    s = static_cast<float>(box.w);
        const std::array<ui::PointF, 3> tick = {ui::PointF{x + 0.20f * s, y + 0.52f * s},
                                                ui::PointF{x + 0.43f * s, y + 0.74f * s},
                                                ui::PointF{x + 0.80f * s, y + 0.28f * s}};
        ctx.stroke_polyline(tick, colors.text_on_accent, 1.6f, std::nullopt);
    } else {
        ctx.fill_rounded_rect(box, m.box_radius, colors.bg);
        ctx.stroke_rounded_rect(box, m.box_radius, colors.border_strong);
    }
    const std::int32_t label_x = box.x + 14 + 8;
    const std::int32_t label_w = text_width(ctx, label_, m.font_size);
    ctx.set_text_color(colors.text);
    ctx.draw_text_centered(label_, ui::Rect{label_x, f.y, label_w, f.h});
    if (flag_) {
        const std::int32_t flag_w = text_width(ctx, *flag_, m.small_font_size);
        ctx.set_text_color(colors.text_muted);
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
