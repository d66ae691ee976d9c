#include "app/ui/chat/chat_title.hpp"

#include <cmath>

#include "app/i18n/i18n.hpp"
#include "app/ui/chat/chat_icons.hpp"

namespace quarn::app::ui::chat {

namespace {
std::int32_t text_width(DrawContext& ctx, std::string_view s, float size) {
    ctx.set_font(std::nullopt, size, true);
    return static_cast<std::int32_t>(std::ceil(ctx.measure_text(s).width));
}
}  // namespace

void ChatTitle::set_open(bool open) {
    if (open_ == open) return;
    open_ = open;
    invalidate();
}

std::int32_t ChatTitle::measure_content_width() {
    DrawContext ctx = DrawContext::new_measuring();
    const std::int32_t tw = text_width(ctx, i18n::t("chat.conversations"), widgets::metrics().font_size);
    const std::int32_t bw = text_width(ctx, i18n::t("chat.badge"), widgets::metrics().caption_font_size);
    content_width_ = tw + (bw + 12) + 22;
    return content_width_;
}

void ChatTitle::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.w <= 0 || f.h <= 0) return;
    const std::string_view title = i18n::t("chat.conversations");
    const std::string_view badge = i18n::t("chat.badge");
    const std::int32_t tw = text_width(ctx, title, widgets::metrics().font_size);
    const std::int32_t bw = text_width(ctx, badge, widgets::metrics().caption_font_size);
    content_width_ = tw + (bw + 12) + 22;
    ctx.push_clip(f);
    if (hovered_)
        ctx.fill_rounded_rect(Rect{f.x, f.y + 4, std::min(f.w, content_width_ + 12), f.h - 8},
                              widgets::metrics().field_radius, colors_.hover_background);
    ctx.set_font(std::nullopt, widgets::metrics().font_size, true);
    ctx.set_text_color(colors_.text);
    ctx.draw_text_centered(title, Rect{f.x + 6, f.y, tw, f.h});
    const std::int32_t badge_top = f.y + (f.h - 14) / 2;
    ctx.fill_rounded_rect(Rect{f.x + 6 + tw + 6, badge_top, bw + 12, 14}, widgets::metrics().card_radius,
                          colors_.accent_background);
    ctx.set_font(std::nullopt, widgets::metrics().caption_font_size, true);
    ctx.set_text_color(colors_.on_accent);
    ctx.draw_text_centered(badge, Rect{f.x + 6 + tw + 12, badge_top, bw, 14});
    ctx.draw_svg_tint(open_ ? icons::kChevronDown : icons::kChevronRight,
                      Rect{f.x + 6 + tw + bw + 12 + 10, f.y + (f.h - 12) / 2, 12, 12}, colors_.muted_text);
    ctx.pop_clip();
}

EventResult ChatTitle::on_mouse_down(const MouseEvent& e) {
    if (!frame().contains(e.x, e.y)) return EventResult::Bubble;
    set_pressed(true);
    return EventResult::Consume;
}

EventResult ChatTitle::on_mouse_up(const MouseEvent& e) {
    const bool was = pressed();
    set_pressed(false);
    if (!was) return EventResult::Bubble;
    if (frame().contains(e.x, e.y) && e.button == fw::MouseButton::left() && on_click) on_click();
    return EventResult::Consume;
}

void ChatTitle::on_mouse_enter() {
    hovered_ = true;
    invalidate();
}

void ChatTitle::on_mouse_leave() {
    hovered_ = false;
    invalidate();
}

}  // namespace quarn::app::ui::chat
