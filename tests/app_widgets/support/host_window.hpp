#pragma once
// A shown main-like window for on-screen widget tests: a root that hosts the widgets under test and
// routes the window's events to them the way a main window does.

#include <memory>
#include <vector>

#include "app/widgets/theme/theme.hpp"
#include "ui/platform/window.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::widgets::testing {

class HostRoot : public ui::UIComponent {
public:
    ui::Size measure(const ui::Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const ui::Rect& rect) override { set_frame(rect); }
    void paint(ui::DrawContext& ctx) override;
    void request_redraw() override;

    std::optional<ui::platform::Window> window;
};

class HostWindow {
public:
    HostWindow(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, const ThemeColors& colors);
    ~HostWindow();

    // Registers a widget at a frame (window coordinates).
    void add(ui::UIComponent& widget, ui::Rect frame);
    ui::WindowId id() const { return window.id(); }
    // Screen position of a window point.
    std::pair<std::int32_t, std::int32_t> screen(std::int32_t x, std::int32_t y) const {
        return window.client_to_screen(x, y);
    }

    ui::platform::Window window;
    HostRoot root;
    std::size_t mouse_downs = 0;  // presses that reached the window
};

}  // namespace quarn::app::widgets::testing
