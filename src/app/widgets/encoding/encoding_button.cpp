/*
 * Shows the current encoding's short name as a label that lights up under the pointer, and turns a
 * press followed by a release into a call of the stored callback. The width is cached: another
 * encoding resets it to -1, and the next width() call measures the new name. measure() and the
 * owner therefore share one text measurement per encoding.
 */
#include "app/widgets/encoding/encoding_button.hpp"

#include "app/widgets/paint_util.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::widgets {

EncodingButton::EncodingButton() : info_(&encodings()[0]) {}

void EncodingButton::set_encoding(const EncodingInfo& info) {
    if (&info == info_) return;
    info_ = &info;
    content_width_ = -1;
    invalidate();
}

void EncodingButton::sync_content_width() {
    content_width_ = measure_text_width(info_->short_name, 10.0f) + 16;
}

std::int32_t EncodingButton::width() {
    if (content_width_ < 0) sync_content_width();
    return content_width_;
}

ui::Size EncodingButton::measure(const ui::Constraints& constraints) {
    return constraints.clamp(width(), constraints.max_h);
}

void EncodingButton::paint(ui::DrawContext& ctx) {
    const ui::Rect f = frame();
    if (f.is_empty()) return;
    ctx.push_clip(f);
    if (hovered()) ctx.fill_rounded_rect(f, 4, colors().hover);
    ctx.set_font(std::nullopt, 10.0f, false);
    ctx.set_text_color(hovered() ? colors().text : colors().text_muted);
    ctx.draw_text_ex(info_->short_name, f, 1);
    ctx.pop_clip();
    finish_paint(*this);
}

ui::EventResult EncodingButton::on_mouse_down(const ui::MouseEvent&) {
    set_pressed(true);
    return ui::EventResult::Consume;
}

ui::EventResult EncodingButton::on_mouse_up(const ui::MouseEvent&) {
    const bool was = pressed();
    set_pressed(false);
    if (!was) return ui::EventResult::Bubble;
    if (on_click_) {
        // Calling a copy lets the callback replace on_click_ without destroying the function that
        // is still running.
        auto cb = on_click_;
        cb();
    }
    return ui::EventResult::Consume;
}

}  // namespace quarn::app::widgets
