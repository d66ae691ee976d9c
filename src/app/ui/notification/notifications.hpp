#pragma once
// Attention cards near the top-right corner of the screen: one borderless window per card with a
// title badge, the prompt summary, the matched line, a close cross and "Confirm" / "Go to Terminal".
// The manager keeps a window's visible cards, queues the rest and stacks them in the order they
// appeared.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/framework.hpp"
#include "core/records/server_lists.hpp"
#include "ui/platform/window.hpp"

namespace quarn::app::ui::notification {

inline constexpr std::int32_t kCardWidth = 302;

// The card's wrapper: paragraphs at line feeds, then characters while the line stays under 269
// points at the context's font; a line always keeps at least one character.
std::vector<std::string> wrap_text_to_lines(const DrawContext& ctx, std::string_view text);

class PopupButton {
public:
    PopupButton(std::string label, bool secondary) : label_(std::move(label)), secondary_(secondary) {}
    std::int32_t measure_width_with_ctx(DrawContext& ctx) const;
    void paint_with_ctx(DrawContext& ctx, Rect rect) const;
    bool hovered = false;

private:
    std::string label_;
    bool secondary_;
};

class NotificationPopup {
public:
    NotificationPopup();
    ~NotificationPopup();

    void set_data(core::SessionId id, std::string title, std::string message, std::string detail);
    const core::SessionId& id() const { return id_; }
    std::int32_t height() const { return height_; }
    const std::string& title() const { return title_; }
    Rect close_rect() const { return close_rect_; }
    Rect confirm_rect() const { return confirm_rect_; }
    Rect go_rect() const { return go_rect_; }

    // Draws the card in card-window coordinates (also fills the button rectangles).
    void paint(DrawContext& ctx);
    // The card window's events; true when handled.
    bool handle_event(const fw::WindowEvent& event);
    // Closes the card's window.
    void hide();
    // Paints the card again, in its owner's style.
    void repaint();

    // Places the card's window at a screen rectangle, creating it on first use.
    void place(WindowId owner, Rect screen_rect);
    bool has_window() const { return window_.has_value(); }

    std::function<void(const core::SessionId&)> on_confirm;
    std::function<void(const core::SessionId&)> on_go_to_terminal;
    std::function<void(const core::SessionId&)> on_close;

private:
    std::string title_, message_, detail_;
    core::SessionId id_;
    std::optional<::quarn::ui::platform::Window> window_;
    WindowId owner_;
    Rect close_rect_, confirm_rect_, go_rect_;
    std::int32_t height_ = 140;
    bool close_hovered_ = false, confirm_hovered_ = false, go_hovered_ = false;
};

// Where cards go: the platform's windows in the application; tests record the placements.
class CardHost {
public:
    virtual ~CardHost() = default;
    // The usable screen size.
    virtual Size screen_size() const = 0;
    virtual void place(NotificationPopup& card, Rect screen_rect) = 0;
};

class NotificationManager {
public:
    NotificationManager(WindowId window, std::unique_ptr<CardHost> host = nullptr);
    ~NotificationManager();

    static std::int32_t max_visible_for_height(std::int32_t screen_height);
    std::int32_t compute_max_visible() const;

    // Shows the attention when a slot is free, else queues it (once per session).
    void add(const core::TerminalAttention& attention);
    bool is_shown(const core::SessionId& id) const;
    void close_notification(const core::SessionId& id);
    void restack();
    // Repaints the visible cards (the window's style changed).
    void repaint();

    // Visible cards in the order they appeared.
    const std::vector<std::unique_ptr<NotificationPopup>>& visible() const { return visible_; }
    const std::deque<core::TerminalAttention>& queue() const { return queue_; }
    // The queued attentions of sessions no longer wanted are dropped.
    void drop_queued_if(const std::function<bool(const core::SessionId&)>& unwanted);

    std::function<void(const core::SessionId&)> on_confirm;
    std::function<void(const core::SessionId&)> on_go_to_terminal;
    std::function<void(const core::SessionId&)> on_close;

private:
    void show(const core::TerminalAttention& attention);
    void wire_popup_callbacks(NotificationPopup& popup);

    WindowId window_;
    std::unique_ptr<CardHost> host_;
    std::vector<std::unique_ptr<NotificationPopup>> visible_;
    std::deque<core::TerminalAttention> queue_;
};

}  // namespace quarn::app::ui::notification
