/*
 * Sizes, paints and clicks a text button whose colours follow its hovered and pressed flags. A
 * press inside the frame sets the pressed flag, and the release decides whether the callback runs.
 */
#include "app/ui/git/rebase/compact_button.hpp"

namespace quarn::app::ui::git::rebase {

namespace {
constexpr float kSize = 11.0f;
constexpr std::int32_t kPadX = 8, kPadY = 2, kRadius = 4;
}  // namespace

void CompactButton::set_label(std::string label) {
    if (label == label_) return;
    label_ = std::move(label);
    invalidate();
}

// Only stores the colours; unlike set_label it does not invalidate, so the caller asks for the
// repaint, as ConflictView::set_colors does.
void CompactButton::set_colors(Color bg, Color bg_hover, Color bg_pressed, Color text, Color text_hover,
                               Color text_pressed, std::optional<Color> border) {
    bg_ = bg;
    bg_hover_ = bg_hover;
    bg_pressed_ = bg_pressed;
    text_ = text;
    text_hover_ = text_hover;
    text_pressed_ = text_pressed;
    border_ = border;
}

Size CompactButton::measure(const Constraints& c) {
    // Before clamping, the height is 11 + 2 * 2 + 4 = 19.
    return c.clamp(widgets::measure_text_width(label_, kSize) + 2 * kPadX,
                   static_cast<std::int32_t>(kSize) + 2 * kPadY + 4);
}

void CompactButton::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (!visible() || f.is_empty()) {
        widgets::finish_paint(*this);
        return;
    }
    // A disabled button counts as neither pressed nor hovered, so it shows its resting colours
    // with faded text.
    const bool down = pressed() && enabled(), over = hovered() && enabled();
    ctx.fill_rounded_rect(f, kRadius, down ? bg_pressed_ : over ? bg_hover_ : bg_);
    if (border_) ctx.stroke_rounded_rect(f, kRadius, *border_);
    Color text = down ? text_pressed_ : over ? text_hover_ : text_;
    if (!enabled()) text = widgets::scale_alpha(text, 0.45f);
    ctx.set_font(std::nullopt, kSize, false);
    ctx.set_text_color(text);
    ctx.draw_text_ex(label_, f, 1);
    widgets::finish_paint(*this);
}

EventResult CompactButton::on_mouse_down(const MouseEvent& e) {
    if (!usable() || !frame().contains(e.x, e.y)) return EventResult::Bubble;
    set_pressed(true);
    return EventResult::Consume;
}

EventResult CompactButton::on_mouse_up(const MouseEvent& e) {
    if (!pressed()) return EventResult::Bubble;
    // Cleared before the callback runs, and also when the pointer was dragged off, which cancels
    // the click but still consumes the release.
    set_pressed(false);
    if (usable() && frame().contains(e.x, e.y) && on_click_) on_click_();
    return EventResult::Consume;
}

}  // namespace quarn::app::ui::git::rebase
