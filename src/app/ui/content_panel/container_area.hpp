#pragma once
// The content panel's terminal area backed by the terminal view's split container.

#include <memory>

#include "app/ui/content_panel/terminal_area.hpp"

namespace quarn::app::terminal {
class TerminalContainer;
}

namespace quarn::app::ui::content_panel {

class ContainerArea : public TerminalArea {
public:
    ContainerArea(WindowId window);
    ~ContainerArea() override;

    terminal::TerminalContainer& container() { return *container_; }

    void build_from_layout(const core::TerminalLayout& layout) override;
    void clear_layout() override;
    void sync_focus_highlight() override;
    bool has_focused_view() const override;
    std::vector<Rect> cursor_rows() const override;
    void invalidate_all() override;
    bool send_text(const std::string& text) override;
    std::optional<std::chrono::steady_clock::time_point> poll_selection_autoscroll(
        std::chrono::steady_clock::time_point now) override;
    void send_text_at(std::int32_t x, std::int32_t y, const std::string& text) override;
    void set_active_session_at(std::int32_t x, std::int32_t y) override;
    std::optional<core::SessionId> session_at(std::int32_t x, std::int32_t y) const override;
    Color default_background() const override;

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override;
    void register_children() override;
    void focus_terminal() override;
    // The container follows its own press (a selection drag leaving its frame), so the pointer goes
    // to it whole rather than through a hit test.
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;
    EventResult on_mouse_wheel(const WheelEvent& e) override;

private:
    std::unique_ptr<terminal::TerminalContainer> container_;
};

}  // namespace quarn::app::ui::content_panel
