#pragma once
// What the benchmarks that draw into windows share: a window's root component, its paint presented at
// once, and a screen of coloured text for their terminals.

#include <chrono>
#include <functional>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "app/widgets/theme/style.hpp"
#include "ui/draw_context.hpp"
#include "support/samples.hpp"
#include "ui/platform/app.hpp"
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

// A view alone in a window of its own, in the dark Frost look, whose frames are counted: wheel
// scrolling timed frame by frame against the same frames of an empty view.
template <class View>
class WheelFrames {
public:
    WheelFrames(ui::platform::PlatformApp& app, const char* title, int width, int height)
        : app_(app), width_(width), height_(height) {
        ui::platform::WindowBuilder b;
        b.title = title;
        b.position = std::pair{0, 0};
        b.width = width;
        b.height = height;
        window_ = *b.build();
        const auto colors = app::widgets::ThemeColors::for_mode(app::widgets::ThemeModeConfig::Dark,
                                                                app::widgets::WindowThemeConfig::Frost);
        app::widgets::set_window_style(window_.id(), app::widgets::Style::with_colors(colors));
        root_.window = window_;
        root_.register_child(&view_);
        root_.propagate_window_id(window_.id());
        view_.register_children();
        root_.arrange(ui::Rect{0, 0, width, height});
        window_.set_on_paint([this](const ui::platform::PaintRequest& r) {
            paint_and_present(window_, root_, r);
            ++frames_;
        });
        window_.show();
    }
    WheelFrames(const WheelFrames&) = delete;
    WheelFrames& operator=(const WheelFrames&) = delete;
    ~WheelFrames() {
        root_.window.reset();
        window_.close();
    }

    View& view() { return view_; }
    ui::platform::PlatformApp& app() { return app_; }

    // One wheel notch down (up after the middle) and the frame it leaves on screen, `count` times, each
    // timed into the samples under `name`. `scrolled` tells from the view's answer whether it moved;
    // a view with nothing to scroll paints the same frame again.
    template <class Scrolled>
    void scroll(const std::string& name, int count, Scrolled&& scrolled) {
        for (int i = 0; i < count; ++i) {
            const std::int32_t notch = i < count / 2 ? -1 : 1;
            const auto start = std::chrono::steady_clock::now();
            ui::platform::RenderThread::global().invalidate(window_.render_handle());
            if (!scrolled(view_.on_mouse_wheel(ui::WheelEvent{width_ / 2, height_ / 2, 0, notch, 0.0f, 0.0f})))
                view_.invalidate();
            window_.redraw();
            ui::platform::paint_pending_windows();
            samples().add(name,
                          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1e3);
            app_.pump_events(std::chrono::milliseconds(0));
        }
    }
    // Until no frame has come for half a second; `each` runs before every pump.
    void settle(const std::function<void()>& each = {}) {
        using namespace std::chrono_literals;
        auto last = frames_;
        auto quiet_since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - quiet_since < 500ms) {
            if (each) each();
            app_.pump_events(5ms);
            ui::platform::paint_pending_windows();
            if (frames_ != last) last = frames_, quiet_since = std::chrono::steady_clock::now();
        }
    }

private:
    ui::platform::PlatformApp& app_;
    int width_, height_;
    ui::platform::Window window_;
    WindowRoot root_;  // outlives the view it holds
    View view_;
    std::uint64_t frames_ = 0;
};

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
