#include "app/ui/screen_viewer/host/fullscreen_button.hpp"

#include <algorithm>
#include <cmath>

#include "ui/focus_manager.hpp"

namespace quarn::app::ui::debug::remote::host {

namespace {

constexpr double kAttentionSeconds = 3.4;

double smoothstep(double v) {
    return v * v * (3 - 2 * v);
}

Color with_alpha(Color c, std::uint32_t alpha) {
    return Color{(c.value & 0x00FFFFFFu) | (std::min<std::uint32_t>(alpha, 255) << 24)};
}

std::uint32_t alpha_of(Color c) {
    return c.value >> 24;
}

}  // namespace

Color with_opacity(Color c, float factor) {
    if (factor >= 1.0f) return c;
    const float f = std::clamp(factor, 0.0f, 1.0f);
    return with_alpha(c, static_cast<std::uint32_t>(std::lround(alpha_of(c) * f)));
}

Rect clamp_into(Rect r, Rect container) {
    r.x = std::max(container.x, std::min(r.x, container.x + container.w - r.w));
    r.y = std::max(container.y, std::min(r.y, container.y + container.h - r.h));
    return r;
}

void FullscreenButton::arrange_in(Rect container) {
    container_ = container;
    const std::int32_t s = kFullscreenButtonSize;
    Rect r = custom_position_ ? Rect{custom_position_->first, custom_position_->second, s, s}
                              : Rect{container.x + (container.w - s) / 2, container.y + 16, s, s};
    set_frame(clamp_into(r, container));
}

void FullscreenButton::reset_interaction() {
    if (press_) fw::clear_dragging_component_if(state().window_id, this);
    press_.reset();
    hovered_ = false;
    set_dragged(false);
}

EventResult FullscreenButton::on_mouse_down(const MouseEvent& e) {
    if (e.button != MouseButton::left()) return EventResult::Consume;
    press_ = Press{e.x, e.y, frame().x, frame().y};
    set_dragged(true);
    fw::set_dragging_component(state().window_id, this);
    invalidate();
    return EventResult::Consume;
}

EventResult FullscreenButton::on_mouse_move(const MouseEvent& e) {
    hovered_ = frame().contains(e.x, e.y) || press_.has_value();
    if (press_) {
        const std::int32_t dx = e.x - press_->x, dy = e.y - press_->y;
        if (press_->moved || std::abs(dx) + std::abs(dy) > 4) {
            press_->moved = true;
            const Rect r = clamp_into(Rect{press_->origin_x + dx, press_->origin_y + dy,
                                           kFullscreenButtonSize, kFullscreenButtonSize},
                                      container_);
            custom_position_ = std::pair{r.x, r.y};
            set_frame(r);
        }
    }
    invalidate();
    return EventResult::Consume;
}

void FullscreenButton::on_mouse_leave() {
    if (!hovered_) return;
    hovered_ = false;
    invalidate();
}

EventResult FullscreenButton::on_mouse_up(const MouseEvent& e) {
    if (!press_) return EventResult::Consume;
    const bool dragged = press_->moved;
    fw::clear_dragging_component_if(state().window_id, this);
    press_.reset();
    set_dragged(false);
    invalidate();
    if (e.button == MouseButton::left() && !dragged && on_click) {
        auto cb = on_click;
        cb();
    }
    return EventResult::Consume;
}

void FullscreenButton::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.w <= 0 || f.h <= 0) return;
    double scale = 1.0, opacity = 1.0, halo_extra = 0.0, halo_opacity = 0.0;
    bool animating = false;
    if (attention_since_) {
        const double t =
            std::chrono::duration<double>(clock() - *attention_since_).count() / kAttentionSeconds;
        if (t < 1.0) {
            animating = true;
            if (t < 0.75) {
                const double p = std::fmod(t, 0.25) * 4;
                const double a = 2 * p;
                const double tri = 1 - std::abs(a - 1);
                scale = 1 + 0.15 * smoothstep(tri);
                if (p < 0.5) {
                    const double r = smoothstep(a);
                    halo_extra = std::round(14 * r);
                    halo_opacity = (1 - r) * 0.55;
                }
            } else {
                opacity = 1 - 0.6980392 * smoothstep((t - 0.75) * 4);
            }
        } else {
            attention_since_.reset();
        }
    }
    const bool lit = hovered_ || press_.has_value();
    Color fill, stroke, icon;
    if (animating) {
        fill = stroke = style_.colors().accent;
        icon = Color{0xFFFFFFFFu};
    } else if (lit) {
        fill = style_.colors().accent;
        stroke = style_.colors().border_strong;
        icon = Color{0xFFFFFFFFu};
    } else {
        fill = Color{0xFFFFFFFFu};
        stroke = style_.colors().border_strong;
        icon = style_.colors().accent;
    }
    auto idle = [](Color c) {
        return with_alpha(c, static_cast<std::uint32_t>(std::lround(alpha_of(c) * 77 / 255.0)));
    };
    if (animating) {
        fill = with_opacity(fill, float(opacity));
        stroke = with_opacity(stroke, float(opacity));
        icon = with_opacity(icon, float(opacity));
    } else if (!lit) {
        fill = idle(fill);
        stroke = idle(stroke);
        icon = idle(icon);
    }
    const std::int32_t cx = f.x + f.w / 2, cy = f.y + f.h / 2;
    const auto radius = static_cast<std::int32_t>(std::lround(scale * f.w / 2));
    if (halo_opacity > 0)
        ctx.fill_circle(cx, cy, f.w / 2 + static_cast<std::int32_t>(halo_extra),
                        with_opacity(style_.colors().accent, float(halo_opacity)));
    ctx.fill_circle(cx, cy, radius, fill);
    ctx.stroke_arc(cx, cy, radius, 0.0f, 360.0f, stroke);
    const double ox = cx - 8 * scale, oy = cy - 8 * scale;
    for (const double y : {5.0, 8.0, 11.0}) {
        const fw::PointF line[] = {{float(ox + 3 * scale), float(oy + y * scale)},
                                   {float(ox + 13 * scale), float(oy + y * scale)}};
        ctx.stroke_polyline(line, icon, float(1.6 * scale), std::nullopt);
    }
    if (animating) request_redraw();
}

}  // namespace quarn::app::ui::debug::remote::host
