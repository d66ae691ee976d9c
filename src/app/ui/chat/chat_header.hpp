#pragma once
// The chat panel's 36 px header: the title that opens the conversation list, and a close button.

// clang-format off
#include "app/ui/framework.hpp"
#include "app/ui/chat/chat_title.hpp"
// clang-format on

namespace quarn::app::ui::chat {

class ChatHeader : public UIComponent {
public:
    ChatHeader();

    ChatTitle& title() { return title_; }
    widgets::IconButton& close_button() { return close_button_; }
    void set_colors(const ChatColors& c);

    Size measure(const Constraints& c) override { return Size{c.max_w, 36}; }
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override;
    void register_children() override;

private:
    ChatColors colors_ =
        ChatColors::from(widgets::ThemeColors::for_mode(ThemeModeConfig::Dark, WindowThemeConfig::Amber));
    ChatTitle title_;
    widgets::IconButton close_button_;
};

}  // namespace quarn::app::ui::chat
