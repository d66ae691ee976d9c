#pragma once
// The terminal pane's benchmark window: one pane in a window of its own on the real model, connected to
// a quarn-server of this build, turned in a loop like the application's (platform events, then the
// model's messages, then painting); and a screen of coloured text to fill it.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/terminal/terminal_container.hpp"
#include "support/app_model.hpp"
#include "support/window_root.hpp"
#include "ui/draw_context.hpp"
#include "ui/platform/app.hpp"
#include "ui/platform/render_thread.hpp"
#include "ui/platform/window.hpp"

namespace quarn::bench {

struct PaneSpec {
    std::string server;  // the quarn-server program
    std::uint16_t rows = 60, cols = 200;
    std::string font = "DejaVu Sans Mono";
    int font_size = 14;
    std::string title = "quarn-bench-pane";
    ServerSetup setup;
    // Called on the UI thread as the window takes a key, before the pane handles it.
    std::function<void()> on_key;
};

class PaneWindow {
public:
    PaneWindow(ui::platform::PlatformApp& app, const fs::path& dir, PaneSpec spec) : app_(app) {
        ui::platform::WindowBuilder b;
        b.title = spec.title;
        b.position = std::pair{0, 0};
        window_ = *b.build();
        model_.emplace(spec.server, dir, spec.rows, spec.cols, window_.id(), app.wake_function(),
                       std::function<ui::WindowId()>{}, std::move(spec.setup));
        {
            auto s = model_->model();
            s->terminal_font = spec.font;
            s->terminal_font_size = spec.font_size;
        }
        const auto colors = app::widgets::ThemeColors::for_mode(app::widgets::ThemeModeConfig::Dark,
                                                                app::widgets::WindowThemeConfig::Frost);
        app::widgets::set_window_style(window_.id(), app::widgets::Style::with_colors(colors));
        container_.emplace(window_.id(), core::TerminalLayout{core::TerminalLayout::Terminal{model_->id()}});
        root_.window = window_;
        root_.register_child(&*container_);
        root_.propagate_window_id(window_.id());
        container_->register_children();
        auto* view = container_->first_view();
        const auto [cw, ch] = view->terminal_metrics(nullptr);
        width_ = static_cast<int>(std::ceil(cw * spec.cols)) + 2 * app::terminal::kTerminalPadding + 1;
        height_ = ch * spec.rows + 2 * app::terminal::kTerminalPadding;
        window_.resize(0, 0, width_, height_);
        root_.arrange(ui::Rect{0, 0, width_, height_});
        window_.set_on_paint([this](const ui::platform::PaintRequest& r) { paint_and_present(window_, root_, r); });
        window_.set_on_event([this, on_key = std::move(spec.on_key)](const ui::WindowEvent& event) {
            using namespace ui::window_event;
            if (const auto* k = std::get_if<KeyDown>(&event)) {
                if (on_key) on_key();
                container_->dispatch_key_to_focused(k->event);
            } else if (const auto* k = std::get_if<KeyUp>(&event)) {
                container_->dispatch_key_up_to_focused(k->event);
            }
            return true;
        });
        window_.show();
        view->request_focus();
        model_->model()->send_input_to_session(model_->id(), Model::bytes("clear\r"));
    }
    ~PaneWindow() {
        root_.window.reset();
        window_.close();
    }
    PaneWindow(const PaneWindow&) = delete;
    PaneWindow& operator=(const PaneWindow&) = delete;

    // One loop turn, as the application's main loop takes it: the model's messages are applied before
    // painting, so that the frame of the turn shows them. The model's events of the turn stay readable
    // until the next.
    void turn(std::chrono::milliseconds wait = std::chrono::milliseconds(20)) {
        app_.pump_events(wait);
        events_.clear();
        model_->turn(std::chrono::milliseconds(0), &events_);
        for (const auto& e : events_)
            app::app_state::handle_model_event(*container_, e.what);
        if (const auto due = container_->poll_selection_autoscroll(std::chrono::steady_clock::now()))
            ui::wake_at(*due);
        ui::platform::paint_pending_windows();
    }
    // The pane's whole frame as the window paints it, not yet submitted.
    std::vector<ui::DrawCommand> record_frame() {
        container_->invalidate();
        app::widgets::StyleScope scope(app::widgets::window_style(window_.id()));
        auto ctx = ui::DrawContext::begin_recording(window_.scale());
        if (!ctx) return {};
        root_.paint(*ctx);
        return std::move(*ctx).finish_recording();
    }

    std::pair<int, int> size() const { return {width_, height_}; }
    ui::platform::Window& window() { return window_; }
    Model& model() { return *model_; }
    const app::app_state::UiEvents& events() const { return events_; }
    const fs::path& server_log() const { return model_->server_log(); }

private:
    ui::platform::PlatformApp& app_;
    ui::platform::Window window_;
    WindowRoot root_;  // outlives the pane it holds
    std::optional<Model> model_;
    std::optional<app::terminal::TerminalContainer> container_;
    app::app_state::UiEvents events_;
    int width_ = 0, height_ = 0;
};

// One rows x cols screen, every cell with its own 256-colour foreground and background.
inline std::string colour_screen(int seed, int rows = 60, int cols = 200) {
    std::string out;
    char buf[48];
    for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < cols; ++col) {
            const int fg = (row * cols + col + seed) % 256;
            std::snprintf(buf, sizeof buf, "\x1b[38;5;%dm\x1b[48;5;%dm%c", fg, (fg + 128) % 256,
                          'A' + (col + row + seed) % 26);
            out += buf;
        }
        out += "\x1b[0m";
        if (row + 1 < rows) out += "\n";
    }
    return out;
}

}  // namespace quarn::bench
