#pragma once
// The chat header's clickable title: "Conversations", a badge and a chevron that points down while
// the conversation list is open.

#include <cstdint>
#include <functional>

// The widget kit first: its headers say `ui::` from inside quarn::app.
// clang-format off
#include "app/ui/framework.hpp"
#include "app/ui/chat/conversation_view.hpp"
// clang-format on

namespace quarn::app::ui::chat {

class ChatTitle : public UIComponent {
public:
    bool hovered_look() const { return hovered_; }
    bool open() const { return open_; }
    void set_open(bool open);
    std::int32_t content_width() const { return content_width_; }
    // Measures the title's content as painting does (title, badge, chevron).
    std::int32_t measure_content_width();
    void set_colors(const ChatColors& c) { colors_ = c; }

    std::function<void()> on_click;

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, 36); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    void on_mouse_enter() override;
    void on_mouse_leave() override;

private:
    ChatColors colors_ =
        ChatColors::from(widgets::ThemeColors::for_mode(ThemeModeConfig::Dark, WindowThemeConfig::Amber));
    bool hovered_ = false;
    bool open_ = false;
    std::int32_t content_width_ = 0;
};

}  // namespace quarn::app::ui::chat
