#include "app/widgets/dialogs/dialog_button.hpp"

#include "app/widgets/paint_util.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::widgets {

DialogButton::DialogButton(std::string label, Color bg, Color bg_hover, Color text_color,
                           std::optional<Color> border)
    : label_(std::move(label)), bg_(bg), bg_hover_(bg_hover), text_(text_color), border_(border) {}

DialogButton DialogButton::cancel(std::string label, const ThemeColors& colors) {
    return DialogButton(std::move(label), colors.hover, colors.active, colors.text, colors.border);
}

DialogButton DialogButton::primary(std::string label, Color bg, Color bg_hover) {
    return DialogButton(std::move(label), bg, bg_hover, Color::rgba(0xff, 0xff, 0xff), std::nullopt);
}

void DialogButton::set_label(std::string label) {
    label_ = std::move(label);
    invalidate();
}

void DialogButton::set_theme(Color bg, Color bg_hover, Color text_color) {
    bg_ = bg;
    bg_hover_ = bg_hover;
    text_ = text_color;
    invalidate();
}

void DialogButton::set_border_color(std::optional<Color> border) {
    border_ = border;
    invalidate();
}

std::int32_t DialogButton::measure_width() const {
    return measure_text_width(label_, 12.0f) + 24;
}

ui::Size DialogButton::measure(const ui::Constraints& constraints) {
    return constraints.clamp(measure_width(), 20);
}

void DialogButton::paint(ui::DrawContext& ctx) {
    const ui::Rect f = frame();
    if (!f.is_empty()) {
        ctx.push_clip(f);
        const Color fill = hovered() ? bg_hover_ : bg_;
        if (border_) {
            ctx.fill_rounded_rect(f, 6, *border_);
            ctx.fill_rounded_rect(ui::Rect{f.x + 1, f.y + 1, f.w - 2, f.h - 2}, 5, fill);
        } else {
            ctx.fill_rounded_rect(f, 6, fill);
        }
        ctx.set_font(std::nullopt, 12.0f, false);
        ctx.set_text_color(text_);
        ctx.draw_text_ex(label_, f, 1);
        ctx.pop_clip();
    }
    finish_paint(*this);
}

ui::EventResult DialogButton::on_mouse_down(const ui::MouseEvent&) {
    return ui::EventResult::Consume;
}

ui::EventResult DialogButton::on_mouse_up(const ui::MouseEvent& e) {
    if (auto cb = on_click_; cb && *cb) (*cb)(e);
    return ui::EventResult::Consume;
}

}  // namespace quarn::app::widgets
