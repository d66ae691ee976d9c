#pragma once
// What the content panel needs of a tab's split terminal area: the terminal view's container
// implements it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/framework.hpp"
#include "core/records/session.hpp"

namespace quarn::app::ui::content_panel {

class TerminalArea : public UIComponent {
public:
    // One pane per leaf of the layout, reusing the views of sessions it already shows.
    virtual void build_from_layout(const core::TerminalLayout& layout) = 0;
    // No panes.
    virtual void clear_layout() = 0;
    virtual void sync_focus_highlight() = 0;
    virtual bool has_focused_view() const = 0;
    // The rows of the panes' cursors (their prompt lines) as last painted, for what floats above.
    virtual std::vector<Rect> cursor_rows() const { return {}; }
    // Every pane repaints whole.
    virtual void invalidate_all() = 0;
    // Types text into the active pane's session, as if typed there; false without a pane.
    virtual bool send_text(const std::string& text) {
        (void)text;
        return false;
    }
    // The panes' selection autoscroll, once per loop turn; when its next step is due.
    virtual std::optional<std::chrono::steady_clock::time_point> poll_selection_autoscroll(
        std::chrono::steady_clock::time_point now) {
        (void)now;
        return std::nullopt;
    }
    // Types text into the session under the point (already quoted where it must be).
    virtual void send_text_at(std::int32_t x, std::int32_t y, const std::string& text) = 0;
    virtual void set_active_session_at(std::int32_t x, std::int32_t y) = 0;
    virtual std::optional<core::SessionId> session_at(std::int32_t x, std::int32_t y) const = 0;
    virtual Color default_background() const = 0;
    // Gives the keyboard to the active pane.
    virtual void focus_terminal() { request_focus(); }
};

}  // namespace quarn::app::ui::content_panel
