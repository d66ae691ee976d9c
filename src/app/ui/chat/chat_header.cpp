#include "app/ui/chat/chat_header.hpp"

#include "app/ui/chat/chat_icons.hpp"

namespace quarn::app::ui::chat {

ChatHeader::ChatHeader() : close_button_(icons::kClose, 10) {}

void ChatHeader::set_colors(const ChatColors& c) {
    colors_ = c;
    title_.set_colors(c);
}

void ChatHeader::arrange(const Rect& rect) {
    set_frame(rect);
    if (rect.w <= 0 || rect.h <= 0) {
        title_.arrange(Rect{});
        close_button_.arrange(Rect{});
        return;
    }
    title_.arrange(Rect{rect.x + 12, rect.y, rect.w - 48, 36});
    close_button_.arrange(Rect{rect.x + rect.w - 36, rect.y + 6, 24, 24});
}

void ChatHeader::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.w <= 0 || f.h <= 0) return;
    ctx.push_clip(f);
    ctx.fill_rect(f, colors_.panel_background);
    ctx.draw_line(f.x, f.y + f.h - 1, f.x + f.w, f.y + f.h - 1, colors_.border);
    title_.paint(ctx);
    close_button_.paint(ctx);
    ctx.pop_clip();
}

void ChatHeader::register_children() {
    register_child(&title_);
    register_child(&close_button_);
    close_button_.set_click_callback([this] {
        // The content panel hides the panel on this event, as for every other way of closing it.
        const fw::ModelEvent hide{app_state::model_event::ChatPanelShown{false}};
        UIEvent e(hide);
        dispatch_event(e);
    });
}

}  // namespace quarn::app::ui::chat
