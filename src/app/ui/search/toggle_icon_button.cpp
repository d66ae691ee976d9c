#include "app/ui/search/toggle_icon_button.hpp"

#include "app/i18n/i18n.hpp"

namespace quarn::app::ui::search {

ToggleIconButton::ToggleIconButton(std::string_view icon, std::int32_t icon_size, bool plain)
    : icon_(icon), icon_size_(icon_size), plain_(plain) {}

void ToggleIconButton::set_active(bool active) {
    if (active_ == active) return;
    active_ = active;
    invalidate();
}

void ToggleIconButton::set_hover(bool hovered) {
    if (hovered_ == hovered) return;
    hovered_ = hovered;
    invalidate();
}

void ToggleIconButton::click() {
    active_ = !active_;
    if (on_click_) on_click_();
    invalidate();
}

std::string ToggleIconButton::tooltip_text() const {
    if (!toggle_tooltip_key_) return UIComponent::tooltip_text();
    return std::string(i18n::t(*toggle_tooltip_key_)) + ": " +
           std::string(i18n::t(active_ ? "toggle.on" : "toggle.off"));
}

Size ToggleIconButton::measure(const Constraints& c) {
    const std::int32_t side = plain_ ? 20 : 18;
    return c.clamp(side, side);
}

void ToggleIconButton::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (!visible() || f.is_empty()) {
        widgets::finish_paint(*this);
        return;
    }
    const auto& c = colors();
    const std::int32_t radius = plain_ ? 4 : 2;
    if (active_ || hovered_) ctx.fill_rounded_rect(f, radius, active_ ? c.active : c.hover);
    if (active_ && !plain_) ctx.stroke_rounded_rect(f, radius, c.border_subtle);
    const Color tint = active_ ? c.accent : hovered_ ? c.text : c.text_muted;
    ctx.draw_svg_tint(
        icon_, Rect{f.x + (f.w - icon_size_) / 2, f.y + (f.h - icon_size_) / 2, icon_size_, icon_size_},
        tint);
    widgets::finish_paint(*this);
}

}  // namespace quarn::app::ui::search
