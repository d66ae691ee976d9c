#include "app/ui/chat/conversation_dropdown.hpp"

#include <algorithm>
#include <cmath>

#include "app/i18n/i18n.hpp"
#include "ui/platform/cursor.hpp"

namespace quarn::app::ui::chat {

namespace {
void set_hand(bool hand) {
    using K = fw::platform::CursorIcon::Kind;
    fw::platform::set_cursor(fw::platform::CursorIcon::of(hand ? K::Hand : K::Arrow));
}
}  // namespace

void ConversationDropdown::set_items(std::vector<ConversationInfo> items) {
    items_ = std::move(items);
    if (hover_ && *hover_ >= items_.size()) hover_.reset();
    scroll_offset_ = std::clamp(scroll_offset_, 0, max_scroll_offset());
    rebuild_item_rects();
    popup_.request_repaint();
}

std::pair<std::int32_t, std::int32_t> ConversationDropdown::compute_menu_size(std::int32_t min_width) {
    menu_width_ = std::clamp(min_width, 260, 380);
    const auto n = static_cast<std::int32_t>(items_.size());
    menu_height_ = n > 0 ? kRowHeight * std::min(n, 10) + 8 : 40;
    return {menu_width_, menu_height_};
}

void ConversationDropdown::rebuild_item_rects() {
    item_rects_.clear();
    for (std::size_t i = 0; i < items_.size(); ++i)
        item_rects_.push_back(
            Rect{0, 4 + kRowHeight * static_cast<std::int32_t>(i) - scroll_offset_, menu_width_, kRowHeight});
}

bool ConversationDropdown::scrollbar_hit_test(std::int32_t x, std::int32_t y) const {
    return is_scrollbar_visible() && x >= menu_width_ - 9 && x <= menu_width_ && y >= 6 &&
           y <= menu_height_ - 6;
}

void ConversationDropdown::set_scroll_offset_from_y(std::int32_t y) {
    const std::int32_t max = max_scroll_offset();
    if (max == 0) return;
    const std::int32_t h = menu_height_;
    const std::int32_t t = std::max(h - 12, 1);
    const std::int32_t l = std::max(h * t / content_height(), 18);
    const std::int32_t next = std::clamp(max * (y - l / 2 - 6) / std::max(t - l, 1), 0, max);
    if (next == scroll_offset_) return;
    scroll_offset_ = next;
    rebuild_item_rects();
    invalidate();
}

void ConversationDropdown::hide() {
    hover_.reset();
    popup_.hide();
    if (on_closed) on_closed();
}

Size ConversationDropdown::measure(const Constraints& c) {
    const auto [w, h] = compute_menu_size(c.max_w);
    return c.clamp(w, h);
}

void ConversationDropdown::paint(DrawContext& ctx) {
    const Rect f = frame();
    const std::int32_t W = f.w, H = f.h;
    ctx.fill_rounded_rect(Rect{f.x - 1, f.y - 1, W + 2, H + 2}, widgets::metrics().card_radius + 1,
                          colors_.border);
    ctx.fill_rounded_rect(Rect{f.x, f.y, W, H}, widgets::metrics().card_radius, colors_.surface);
    if (items_.empty()) {
        const std::string_view text = i18n::t("chat.no_conversations");
        ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
        const auto tw = static_cast<std::int32_t>(std::ceil(ctx.measure_text(text).width));
        ctx.set_text_color(colors_.secondary_text);
        ctx.draw_text_centered(text, Rect{f.x + (W - tw) / 2, f.y + 4, tw, 32});
        return;
    }
    ctx.push_clip(Rect{f.x, f.y + 4, W, std::max(H - 8, 0)});
    const bool bar = is_scrollbar_visible();
    const std::int32_t tw = std::max(W - 24 - (bar ? 17 : 0), 0);
    for (std::size_t i = 0; i < items_.size() && i < item_rects_.size(); ++i) {
        const std::int32_t r = item_rects_[i].y;
        if (!(r < H - 4 && r + kRowHeight > 4)) continue;
        const bool active = items_[i].id == current_id;
        if (active)
            ctx.fill_rounded_rect(Rect{f.x + 2, f.y + r, W - 4, kRowHeight}, widgets::metrics().field_radius,
                                  colors_.accent_background);
        else if (hover_ == i)
            ctx.fill_rounded_rect(Rect{f.x + 2, f.y + r, W - 4, kRowHeight}, widgets::metrics().field_radius,
                                  colors_.hover_background);
        ctx.set_font(std::nullopt, widgets::metrics().font_size, true);
        ctx.set_text_color(active ? colors_.accent : colors_.text);
        ctx.draw_text_centered(items_[i].brief, Rect{f.x + 12, f.y + r, tw, 18});
        ctx.set_font(std::nullopt, widgets::metrics().caption_font_size, false);
        ctx.set_text_color(colors_.muted_text);
        ctx.draw_text_centered(items_[i].time, Rect{f.x + 12, f.y + r + 16, tw, 16});
    }
    ctx.pop_clip();
    if (bar) {
        const std::int32_t t = std::max(H - 12, 1);
        const std::int32_t l = std::max(H * t / content_height(), 18);
        const std::int32_t top = 6 + std::max(t - l, 0) * scroll_offset_ / max_scroll_offset();
        ctx.fill_rounded_rect(Rect{f.x + W - 9, f.y + 6, 5, t}, widgets::metrics().thumb_radius,
                              colors_.hover_background);
        ctx.fill_rounded_rect(Rect{f.x + W - 9, f.y + top, 5, l}, widgets::metrics().thumb_radius,
                              colors_.scrollbar_thumb);
    }
}

std::optional<std::size_t> ConversationDropdown::row_at(std::int32_t x, std::int32_t y) const {
    const Rect f = frame();
    for (std::size_t i = 0; i < item_rects_.size(); ++i)
        if (item_rects_[i].contains(x - f.x, y - f.y)) return i;
    return std::nullopt;
}

EventResult ConversationDropdown::on_mouse_down(const MouseEvent& e) {
    const Rect f = frame();
    if (scrollbar_hit_test(e.x - f.x, e.y - f.y)) {
        scrollbar_dragging_ = true;
        set_dragged(true);
        set_scroll_offset_from_y(e.y - f.y);
        invalidate();
        return EventResult::Consume;
    }
    pressed_ = e.button == fw::MouseButton::left();
    return EventResult::Handled;
}

EventResult ConversationDropdown::on_mouse_move(const MouseEvent& e) {
    if (scrollbar_dragging_) {
        set_scroll_offset_from_y(e.y - frame().y);
        popup_.request_repaint();
        return EventResult::Consume;
    }
    const auto row = row_at(e.x, e.y);
    if (row != hover_) {
        hover_ = row;
        invalidate();
    }
    set_hand(row.has_value());
    return EventResult::Handled;
}

void ConversationDropdown::on_mouse_leave() {
    if (!hover_) return;
    hover_.reset();
    set_hand(false);
    invalidate();
}

EventResult ConversationDropdown::on_mouse_up(const MouseEvent& e) {
    if (scrollbar_dragging_) {
        scrollbar_dragging_ = false;
        set_dragged(false);
        return EventResult::Consume;
    }
    const bool click = pressed_;
    pressed_ = false;
    if (click) {
        if (const auto row = row_at(e.x, e.y)) {
            std::string id = items_[*row].id;
            hide();
            if (on_select) on_select(std::move(id));
        }
    }
    return EventResult::Handled;
}

EventResult ConversationDropdown::on_mouse_wheel(const WheelEvent& e) {
    if (!is_scrollbar_visible()) return EventResult::Bubble;
    const std::int32_t next = std::clamp(scroll_offset_ - e.wheel_pixels(32.0f), 0, max_scroll_offset());
    if (next != scroll_offset_) {
        scroll_offset_ = next;
        rebuild_item_rects();
        popup_.request_repaint();
    }
    return EventResult::Consume;
}

}  // namespace quarn::app::ui::chat
