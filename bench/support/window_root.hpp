#pragma once
// What the benchmarks that draw into windows share: a window's root component, its paint presented at
// once, and a screen of coloured text for their terminals.

#include <cstdio>
#include <optional>
#include <string>

#include "app/widgets/theme/style.hpp"
#include "ui/draw_context.hpp"
#include "ui/platform/render_thread.hpp"
#include "ui/platform/window.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::bench {

// A window's root: lays its children over the whole window, paints them, handles the events they
// send up, and turns their repaint requests into the window's.
class WindowRoot : public ui::UIComponent {
public:
    ui::Size measure(const ui::Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const ui::Rect& rect) override {
        set_frame(rect);
        for (auto* c : children())
            c->arrange(rect);
    }
    void paint(ui::DrawContext& ctx) override {
        for (auto* c : children())
            c->paint(ctx);
        state().damage.reset();
        state().dirty = false;
    }
    void dispatch_event(ui::UIEvent& event) override { handle_event(event); }
    void request_redraw() override {
        if (window) window->redraw();
    }
    std::optional<ui::platform::Window> window;
};

// A paint request answered in the window's style, the frame presented before this returns: a timing
// that ends after it includes the frame on screen.
inline void paint_and_present(ui::platform::Window& window, ui::UIComponent& root,
                              const ui::platform::PaintRequest& r) {
    app::widgets::StyleScope scope(app::widgets::window_style(window.id()));
    auto ctx = ui::DrawContext::begin_recording(r.scale);
    if (!ctx) return;
    root.paint(*ctx);
    ui::platform::FORCE_SYNC_FRAMES = true;
    window.submit_frame(std::move(*ctx).finish_recording(), r.width, r.height);
    ui::platform::FORCE_SYNC_FRAMES = false;
}

// 120 columns x 60 rows of letters, each with its own 256-colour foreground and background.
inline std::string colour_text() {
    std::string out;
    char buf[32];
    for (int row = 0; row < 60; ++row) {
        for (int col = 0; col < 120; ++col) {
            const int fg = (row * 7 + col) % 256;
            std::snprintf(buf, sizeof buf, "\x1b[38;5;%dm\x1b[48;5;%dm%c", fg, (fg + 128) % 256,
                          'A' + (col + row) % 26);
            out += buf;
        }
        out += "\x1b[0m\n";
    }
    return out;
}

}  // namespace quarn::bench
