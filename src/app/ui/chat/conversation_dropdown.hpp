/*
 * Keeps the list's rows, selection, scroll offset and popup together. Scrolling is derived: the
 * rows' total height is compared with the menu height stored by compute_menu_size, and the
 * difference is both the largest offset and the test for showing a scrollbar. A choice is reported
 * through on_select, while on_closed reports that the list has gone.
 */
#pragma once
// The list of the session's AI conversations, opened from the chat header's title in a popup window.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// clang-format off
#include "app/ui/framework.hpp"
#include "app/ui/chat/conversation_view.hpp"
// clang-format on

namespace quarn::app::ui::chat {

struct ConversationInfo {
    std::string id;
    std::string time;  // formatted for display
    std::string brief;
    // Compares all three strings, so an entry with the same id but a new time or brief counts as
    // changed.
    friend bool operator==(const ConversationInfo&, const ConversationInfo&) = default;
};

class ConversationDropdown : public UIComponent {
public:
    static constexpr std::int32_t kRowHeight = 32;

    void set_items(std::vector<ConversationInfo> items);
    const std::vector<ConversationInfo>& items() const { return items_; }
    std::string current_id;

    // The 8 px are added once, not per row: three conversations give 32 * 3 + 8 = 104, an empty
    // list 8.
    std::int32_t content_height() const { return kRowHeight * static_cast<std::int32_t>(items_.size()) + 8; }
    // (width, height) for a minimum width; stored as the menu's size.
    std::pair<std::int32_t, std::int32_t> compute_menu_size(std::int32_t min_width);
    // Measured against menu_height_, not the frame. Ten rows are 328 px high, so a menu of 200 px
    // scrolls by up to 128; a menu taller than its rows gives 0.
    std::int32_t max_scroll_offset() const { return std::max(content_height() - menu_height_, 0); }
    bool is_scrollbar_visible() const { return max_scroll_offset() > 0; }
    void rebuild_item_rects();
    bool scrollbar_hit_test(std::int32_t x, std::int32_t y) const;
    void set_scroll_offset_from_y(std::int32_t y);
    std::int32_t scroll_offset() const { return scroll_offset_; }
    // Stores the value unclamped, so the caller keeps it between 0 and max_scroll_offset().
    void set_scroll_offset(std::int32_t v) { scroll_offset_ = v; }
    const std::vector<Rect>& item_rects() const { return item_rects_; }
    std::optional<std::size_t> hover() const { return hover_; }
    void set_colors(const ChatColors& c) { colors_ = c; }

    widgets::Popup& popup() { return popup_; }
    bool is_open() const { return popup_.is_open(); }
    void hide();

    std::function<void(std::string)> on_select;
    // Called after the list closed (a choice, a click outside, Escape).
    std::function<void()> on_closed;

    Size measure(const Constraints& c) override;
    void arrange(const Rect& rect) override { set_frame(rect); }
    bool hit_test(std::int32_t x, std::int32_t y) const override {
        return frame().contains(x, y) && visible();
    }
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    void on_mouse_leave() override;
    EventResult on_mouse_wheel(const WheelEvent& e) override;

private:
    std::optional<std::size_t> row_at(std::int32_t x, std::int32_t y) const;

    ChatColors colors_ =
        ChatColors::from(widgets::ThemeColors::for_mode(ThemeModeConfig::Dark, WindowThemeConfig::Amber));
    std::vector<ConversationInfo> items_;
    std::int32_t scroll_offset_ = 0;
    std::int32_t menu_width_ = 260;
    // Equals the content height of a single row (32 + 8), so one conversation does not scroll at
    // this initial height.
    std::int32_t menu_height_ = 40;
    std::vector<Rect> item_rects_;
    std::optional<std::size_t> hover_;
    bool scrollbar_dragging_ = false;
    bool pressed_ = false;
    widgets::Popup popup_;
};

}  // namespace quarn::app::ui::chat
