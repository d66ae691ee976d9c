/*
 * Draws a rounded button with a label and runs its click handler on mouse-up. Colours are kept as
 * theme references and resolved against the current style when used, so a style change needs no
 * new setup. The setters invalidate the button, and hovering only selects which background paint
 * uses.
 */
#include "app/widgets/dialogs/dialog_button.hpp"

#include "app/widgets/paint_util.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::widgets {

DialogButton::DialogButton(std::string label, ThemeColor bg, ThemeColor bg_hover, ThemeColor text_color,
                           std::optional<ThemeColor> border)
    : label_(std::move(label)), bg_(bg), bg_hover_(bg_hover), text_(text_color), border_(border) {}

DialogButton DialogButton::cancel(std::string label) {
    return DialogButton(std::move(label), &ThemeColors::hover, &ThemeColors::active, &ThemeColors::text,
                        &ThemeColors::border);
}

DialogButton DialogButton::primary(std::string label, ThemeColor bg, ThemeColor bg_hover) {
    return DialogButton(std::move(label), bg, bg_hover, Color::rgba(0xff, 0xff, 0xff), std::nullopt);
}

void DialogButton::set_label(std::string label) {
    label_ = std::move(label);
    invalidate();
}

void DialogButton::set_theme(ThemeColor bg, ThemeColor bg_hover, ThemeColor text_color) {
    bg_ = bg;
    bg_hover_ = bg_hover;
    text_ = text_color;
    invalidate();
}

void DialogButton::set_border_color(std::optional<ThemeColor> border) {
    border_ = border;
    invalidate();
}

std::optional<Color> DialogButton::border_color() const {
    if (!border_) return std::nullopt;
    return border_->of(colors());
}

Color DialogButton::background() const {
    return bg_.of(colors());
}

// A label 40 wide gives 40 + 24 = 64, which leaves 12 on each side when it is centred.
std::int32_t DialogButton::measure_width() const {
    return measure_text_width(label_, style().metrics.font_size) + 24;
}

ui::Size DialogButton::measure(const ui::Constraints& constraints) {
    return constraints.clamp(measure_width(), 20);
}

void DialogButton::paint(ui::DrawContext& ctx) {
    const ui::Rect f = frame();
    if (!f.is_empty()) {
        const Style& s = style();
        const std::int32_t radius = s.metrics.radius;
        ctx.push_clip(f);
        const Color fill = (hovered() ? bg_hover_ : bg_).of(s.colors);
        // The border is a full rounded rectangle with the fill laid over it, one point smaller on
        // each side: a 100 × 24 button gets a 98 × 22 fill. The radius shrinks by 1 as well, to
        // keep the curves parallel.
        if (border_) {
            ctx.fill_rounded_rect(f, radius, border_->of(s.colors));
            ctx.fill_rounded_rect(ui::Rect{f.x + 1, f.y + 1, f.w - 2, f.h - 2}, radius - 1, fill);
        } else {
            ctx.fill_rounded_rect(f, radius, fill);
        }
        ctx.set_font(std::nullopt, s.metrics.font_size, false);
        ctx.set_text_color(text_.of(s.colors));
        ctx.draw_text_ex(label_, f, 1);
        ctx.pop_clip();
    }
    // Reached for an empty frame too, where nothing was drawn.
    finish_paint(*this);
}

ui::EventResult DialogButton::on_mouse_down(const ui::MouseEvent&) {
    return ui::EventResult::Consume;
}

ui::EventResult DialogButton::on_mouse_up(const ui::MouseEvent& e) {
    // The local pointer keeps the handler alive if it calls set_click on this button, as a
    // confirmation that asks a new question does. It is null until set_click is first called, and
    // the function inside may be empty.
    if (auto cb = on_click_; cb && *cb) (*cb)(e);
    return ui::EventResult::Consume;
}

}  // namespace quarn::app::widgets
