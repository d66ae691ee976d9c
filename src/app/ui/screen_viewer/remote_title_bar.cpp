#include "app/ui/screen_viewer/remote_title_bar.hpp"

#include <algorithm>

#include "app/ui/screen_viewer/remote_window.hpp"
#include "ui/focus_manager.hpp"

namespace quarn::app::ui::debug::remote {

RemoteTitleBar::RemoteTitleBar(std::string icon_svg, std::string title, RemoteStyle style)
    : icon_(std::move(icon_svg)), title_(std::move(title)), style_(style) {}

Rect RemoteTitleBar::close_frame() const {
    const Rect f = frame();
    return {f.x + f.w - 30, f.y + (f.h - 22) / 2, 22, 22};
}

Rect RemoteTitleBar::maximize_frame() const {
    Rect r = close_frame();
    r.x -= 28;
    return r;
}

Rect RemoteTitleBar::minimize_frame() const {
    Rect r = maximize_frame();
    r.x -= 28;
    return r;
}

std::optional<RemoteTitleBar::Button> RemoteTitleBar::btn_at(std::int32_t x, std::int32_t y) const {
    if (native_buttons != 0) return std::nullopt;
    if (close_frame().contains(x, y)) return Close;
    if (!show_min_max) return std::nullopt;
    if (maximize_frame().contains(x, y)) return Maximize;
    if (minimize_frame().contains(x, y)) return Minimize;
    return std::nullopt;
}

void RemoteTitleBar::arrange(const Rect& rect) {
    set_frame(rect);
    if (!window_ || !window_->window()) return;
    window_->clear_interactive_regions();
    if (native_buttons != 0) return;
    window_->add_interactive_region(close_frame());
    if (show_min_max) {
        window_->add_interactive_region(maximize_frame());
        window_->add_interactive_region(minimize_frame());
    }
}

void RemoteTitleBar::paint_button(DrawContext& ctx, Button b) {
    const Rect r = b == Close ? close_frame() : b == Maximize ? maximize_frame() : minimize_frame();
    const std::int32_t cx = r.x + r.w / 2, cy = r.y + r.h / 2;
    const bool hover = hovered_ == b;
    if (b == Close) {
        if (hover) ctx.fill_rounded_rect(r, widgets::metrics().field_radius, style_.colors().error);
        const Color c = hover ? style_.colors().accent : style_.colors().text_muted;
        ctx.draw_line(cx - 4, cy - 4, cx + 4, cy + 4, c);
        ctx.draw_line(cx - 4, cy + 4, cx + 4, cy - 4, c);
        return;
    }
    if (hover) ctx.fill_rounded_rect(r, widgets::metrics().field_radius, style_.colors().border);
    const Color c = hover ? style_.colors().text : style_.colors().text_muted;
    if (b == Minimize) {
        ctx.draw_line(cx - 4, cy + 1, cx + 4, cy + 1, c);
        return;
    }
    const bool maximized = window_ && window_->window() && window_->window()->is_maximized();
    if (!maximized) {
        // The maximise glyph's squares: a 1-point corner on an 8-point icon.
        ctx.stroke_rounded_rect(Rect{cx - 4, cy - 4, 8, 8}, 1, c);
        return;
    }
    // The restore glyph's two squares, as the maximise glyph's.
    ctx.stroke_rounded_rect(Rect{cx - 2, cy - 6, 7, 7}, 1, c);
    ctx.fill_rect(Rect{cx - 6, cy - 2, 7, 7}, style_.colors().bg);
    ctx.stroke_rounded_rect(Rect{cx - 6, cy - 2, 7, 7}, 1, c);
}

void RemoteTitleBar::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.w < 1 || f.h == 0) return;
    ctx.fill_rect(f, style_.colors().bg);
    ctx.fill_rect(Rect{f.x, f.y + f.h - 1, f.w, 1}, style_.colors().border);
    const std::int32_t inset = native_buttons == 3 ? 88 : native_buttons == 1 ? 52 : 12;
    if (!icon_.empty())
        ctx.draw_svg_tint(icon_, Rect{f.x + inset, f.y + (f.h - 13) / 2, 13, 13}, style_.colors().text_muted);
    ctx.set_font(fw::FontFamily{}, widgets::metrics().font_size, false);
    ctx.set_text_color(style_.colors().text);
    ctx.draw_text_centered(title_, Rect{f.x + inset + 21, f.y, std::max(f.w - inset, 21) - 21, f.h});
    if (native_buttons != 0) return;
    if (show_min_max) {
        paint_button(ctx, Minimize);
        paint_button(ctx, Maximize);
    }
    paint_button(ctx, Close);
}

EventResult RemoteTitleBar::on_mouse_down(const MouseEvent& e) {
    const auto b = btn_at(e.x, e.y);
    if (!b) return EventResult::Bubble;
    pressed_ = *b;
    fw::set_dragging_component(state().window_id, this);
    invalidate();
    return EventResult::Consume;
}

EventResult RemoteTitleBar::on_mouse_up(const MouseEvent& e) {
    fw::clear_dragging_component_if(state().window_id, this);
    const Button was = pressed_;
    pressed_ = None;
    if (was == None) return EventResult::Bubble;
    invalidate();
    if (btn_at(e.x, e.y) != was) return EventResult::Consume;
    const auto& cb = was == Close ? on_close : was == Maximize ? on_maximize : on_minimize;
    if (cb) {
        auto run = cb;
        run();
    }
    return EventResult::Consume;
}

EventResult RemoteTitleBar::on_mouse_move(const MouseEvent& e) {
    const Button now = btn_at(e.x, e.y).value_or(None);
    if (now != hovered_) {
        hovered_ = now;
        invalidate();
    }
    return EventResult::Consume;
}

void RemoteTitleBar::on_mouse_leave() {
    if (hovered_ == None && pressed_ == None) return;
    hovered_ = None;
    pressed_ = None;
    invalidate();
}

}  // namespace quarn::app::ui::debug::remote
