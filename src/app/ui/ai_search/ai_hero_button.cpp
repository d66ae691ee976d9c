#include "app/ui/ai_search/ai_hero_button.hpp"

#include <algorithm>
#include <cmath>

#include "app/ui/ai_search/ai_icons.hpp"

namespace quarn::app::ui::search {

void AiHeroButton::set_recording(bool recording) {
    recording_ = recording;
    recording_since_ = recording ? std::optional(std::chrono::steady_clock::now()) : std::nullopt;
    invalidate();
}

Rect AiHeroButton::visual_rect() const {
    const Rect f = frame();
    const std::int32_t d = hero_visual_size(pressed_, hovered_, recording_);
    return Rect{f.x + (f.w - d) / 2, f.y + (f.h - d) / 2, d, d};
}

bool AiHeroButton::hit_test(std::int32_t x, std::int32_t y) const {
    return visible() && visual_rect().contains(x, y);
}

void AiHeroButton::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (visible() && !f.is_empty()) {
        const auto& c = colors();
        const Rect v = visual_rect();
        const std::int32_t cx = v.x + v.w / 2, cy = v.y + v.h / 2, d = v.w;
        if (recording_ && recording_since_) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - *recording_since_)
                                .count();
            const float p = std::min(static_cast<float>(ms % 1600) / 1600.0f / 0.7f, 1.0f);
            if (p < 1.0f) {
                const auto alpha =
                    static_cast<std::uint8_t>(std::lround(std::clamp(0.45f * (1.0f - p), 0.0f, 1.0f) * 255));
                const auto radius = static_cast<std::int32_t>(std::lround(18.0f * p)) + 28;
                ctx.stroke_arc(cx, cy, radius, 0.0f, 360.0f, widgets::with_alpha(c.error, alpha));
            }
        }
        ctx.push_clip(Rect{f.x - 4, f.y - 4, f.w + 8, f.h + 8});
        if (recording_) {
            ctx.fill_circle(cx, cy, d / 2, c.error);
            ctx.draw_svg_tint(kAiStopIcon, Rect{cx - 11, cy - 11, 22, 22}, Color::rgba(255, 255, 255));
        } else {
            ctx.fill_circle(cx, cy, d / 2, c.accent_subtle);
            ctx.stroke_arc(cx, cy, static_cast<std::int32_t>(std::lround((d - 1.5) / 2)), 0.0f, 360.0f,
                           c.accent);
            ctx.draw_svg_tint(kAiMicIcon, Rect{cx - 11, cy - 10, 22, 22}, c.accent);
        }
        ctx.pop_clip();
    }
    widgets::finish_paint(*this);
}

EventResult AiHeroButton::on_mouse_down(const MouseEvent& e) {
    if (!visual_rect().contains(e.x, e.y)) return EventResult::Bubble;
    pressed_ = true;
    invalidate();
    return EventResult::Consume;
}

EventResult AiHeroButton::on_mouse_up(const MouseEvent& e) {
    const bool was_pressed = std::exchange(pressed_, false);
    invalidate();
    if (was_pressed && visual_rect().contains(e.x, e.y) && on_click_) on_click_();
    return EventResult::Consume;
}

EventResult AiHeroButton::on_mouse_move(const MouseEvent& e) {
    const bool over = frame().contains(e.x, e.y);
    if (over != hovered_) {
        hovered_ = over;
        invalidate();
    }
    return EventResult::Consume;
}

void AiHeroButton::on_mouse_leave() {
    if (hovered_ || pressed_) {
        hovered_ = pressed_ = false;
        invalidate();
    }
}

}  // namespace quarn::app::ui::search
