#pragma once
// The root of a main window until the window manager's root panel takes it over: the active tab's
// split terminals on the window's background. It follows the tab's layout, hands the window's pointer,
// keys, size and the model's UI events to the terminals, and repaints the window when they are damaged.

#include <memory>

#include "app/ui/terminal_container.hpp"
#include "ui/platform/window.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app {

class WindowHost : public ui::UIComponent {
public:
    explicit WindowHost(ui::platform::Window window);
    WindowHost(const WindowHost&) = delete;
    WindowHost& operator=(const WindowHost&) = delete;

    // The window's events; false for those it leaves to the window (a close request).
    bool on_window_event(const ui::WindowEvent& event);
    // Records the whole window and submits the frame.
    void paint_window(const ui::platform::PaintRequest& request);

    // The per-turn work of the window's components.
    void tick();

    terminal::TerminalContainer& container() { return *container_; }

    ui::Size measure(const ui::Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const ui::Rect& rect) override;
    void paint(ui::DrawContext& ctx) override;
    void handle_event(ui::UIEvent& event) override;
    void dispatch_event(ui::UIEvent& event) override { handle_event(event); }
    void request_redraw() override { window_.redraw(); }

private:
    void rebuild_from_layout();

    ui::platform::Window window_;
    widgets::ThemeColors colors_;
    std::unique_ptr<terminal::TerminalContainer> container_;
};

}  // namespace quarn::app
