// Dragging the sidebar divider of a content panel on a private Xvfb: a 1600 x 1000 window whose panel
// shows a 2 x 2 split of terminals full of coloured text, on the real model and a quarn-server of this
// build. Each step moves the divider by a few points and costs a relayout, a paint recording and its
// replay under Mesa until the frame is on screen. The anchor, in the same run: the same window painted
// again whole without a layout change.
//
//   content_panel_bench [--moves=200] [--rounds=3] [--server=PATH]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "app/ui/content_panel/container_area.hpp"
#include "app/ui/content_panel/content_panel.hpp"
#include "app/ui/terminal/terminal_geometry.hpp"
#include "core/protocol/messages.hpp"
#include "support/app_model.hpp"
#include "support/flags.hpp"
#include "support/samples.hpp"
#include "support/window_root.hpp"
#include "support/work_dir.hpp"
#include "support/xvfb.hpp"
#include "ui/draw_context.hpp"
#include "ui/platform/app.hpp"
#include "ui/platform/render_thread.hpp"
#include "ui/platform/window.hpp"

namespace {

using namespace quarn;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kWidth = 1600, kHeight = 1000;

// main() fills this from the flags before the bench is built, since the constructor already passes
// settings.server to the model.
struct Settings {
    std::string server = QUARN_SERVER_BINARY;
    int moves = 200;
    int rounds = 3;
} settings;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}
using quarn::bench::median;

// Runs the window, the model and the panel from one thread. Waiting goes through turn() and
// painting happens inside calls made here, which is what lets measure() time a step from the mouse
// event to the painted frame.
class Bench {
public:
    Bench(ui::platform::PlatformApp& app, const fs::path& dir) : app_(app) {
        ui::platform::WindowBuilder b;
        b.title = "quarn-content-panel-bench";
        b.position = std::pair{0, 0};
        b.width = kWidth;
        b.height = kHeight;
        window_ = *b.build();
        model_.emplace(settings.server, dir, 40, 100, window_.id(), app.wake_function());
        const auto colors = app::widgets::ThemeColors::for_mode(app::widgets::ThemeModeConfig::Dark,
                                                                app::widgets::WindowThemeConfig::Frost);
        auto area = std::make_unique<app::ui::content_panel::ContainerArea>(window_.id());
        app::widgets::set_window_style(window_.id(), app::widgets::Style::with_colors(colors));
        panel_.emplace(window_.id(), std::move(area));
        root_.window = window_;
        root_.register_child(&*panel_);
        root_.propagate_window_id(window_.id());
        panel_->register_children();
        root_.arrange(ui::Rect{0, 0, kWidth, kHeight});
        // Set before show() so that the first paint request already finds it. Counting frames here
        // lets settle() notice every paint that comes through the callback, whatever caused it.
        window_.set_on_paint([this](const ui::platform::PaintRequest& r) {
            bench::paint_and_present(window_, root_, r);
            ++frames_;
        });
        window_.show();
        split_into_four(dir);
    }
    // root_ holds its own handle to the window, which is dropped before the window is closed.
    // After this body the members go in reverse order: the panel, the model, then the root.
    ~Bench() {
        root_.window.reset();
        window_.close();
    }

    // The cost of one divider step, and of one whole repaint without a layout change.
    void measure(std::vector<double>& moves, std::vector<double>& repaints) {
        // Output still arriving from the terminals would otherwise add its work to the first
        // steps.
        settle();
        const ui::Rect divider = panel_->left_panel_divider_rect();
        const int y = divider.y + divider.h / 2;
        int x = divider.x + divider.w / 2;
        panel_->on_mouse_down(mouse(x, y, ui::MouseButton::left()));
        // Fifty steps of 8 move the pointer 400 points right and the next fifty bring it back, so
        // the default 200 steps end where they began. Each round reads the divider's place anew,
        // whatever the number of moves.
        for (int i = 0; i < settings.moves; ++i) {
            // Across and back between 200 and 600 points.
            x += (i / 50) % 2 == 0 ? 8 : -8;
            const auto start = Clock::now();
            panel_->on_mouse_move(mouse(x, y, ui::MouseButton::left()));
            paint_now();
            moves.push_back(ms(Clock::now() - start));
            // Queued model messages and platform events are handled after the time is taken, so
            // they do not count as part of the step.
            turn(0ms);
        }
        panel_->on_mouse_up(mouse(x, y, ui::MouseButton::left()));
        settle();
        for (int i = 0; i < settings.moves; ++i) {
            const auto start = Clock::now();
            // The render thread's side and the widget tree are both invalidated, so that the
            // repaint is a whole one, while the divider stays where the drag left it.
            ui::platform::RenderThread::global().invalidate(window_.render_handle());
            root_.invalidate();
            paint_now();
            repaints.push_back(ms(Clock::now() - start));
            turn(0ms);
        }
    }

private:
    static ui::MouseEvent mouse(int x, int y, ui::MouseButton button) {
        ui::MouseEvent e;
        e.x = x;
        e.y = y;
        e.button = button;
        return e;
    }
    // redraw() asks for the frame and paint_pending_windows() paints it within this call, so the
    // caller's clock takes it in instead of leaving it to a later turn.
    void paint_now() {
        window_.redraw();
        ui::platform::paint_pending_windows();
    }
    // One loop turn: the model's messages, their UI events, platform events, pending paints.
    void turn(std::chrono::milliseconds wait) {
        // Cleared so that events of the last turn are not handled twice. The model's turn gets 0
        // ms and pump_events the whole wait, so a turn is meant to pause in one place only.
        events_.clear();
        model_->turn(0ms, &events_);
        for (const auto& e : events_)
            app::app_state::handle_model_event(*panel_, e.what);
        app_.pump_events(wait);
        ui::platform::paint_pending_windows();
    }
    template <class Done>
    void turn_until(Done done, const char* what) {
        // The limit is checked between turns. A condition not met within 60 seconds throws, which
        // main() turns into a message and exit status 1.
        const auto deadline = Clock::now() + 60s;
        while (!done()) {
            if (Clock::now() > deadline) throw std::runtime_error(std::string("timed out: ") + what);
            turn(5ms);
        }
    }
    // Turns until nothing has been painted for half a second.
    void settle() {
        // Every new frame restarts the half second: with paints at 0, 200 and 400 ms this returns
        // at about 900 ms.
        auto last = frames_;
        auto quiet_since = Clock::now();
        while (Clock::now() - quiet_since < 500ms) {
            turn(5ms);
            if (frames_ != last) last = frames_, quiet_since = Clock::now();
        }
    }
    std::vector<core::SessionId> sessions() {
        std::vector<core::SessionId> out;
        auto s = model_->model();
        const auto* tab = s->window_state(window_.id()).active_tab_info();
        if (tab && tab->layout) app::terminal::collect_layout_session_ids(*tab->layout, out);
        return out;
    }
    void split(const core::SessionId& target, core::TabSplitPlacement placement) {
        // Counted before the message goes out, because the split is recognised by the list growing
        // past this number.
        const auto before = sessions().size();
        {
            // The block ends the life of this handle before turn_until() runs the model.
            auto s = model_->model();
            core::protocol::SplitTerminal m;
            m.target_session_id = target;
            m.placement = placement;
            if (!s->client || !s->client->send_message(std::move(m)).has_value())
                throw std::runtime_error("the split was not sent");
        }
        turn_until([&] { return sessions().size() > before; }, "a split");
    }
    // Four terminals in two columns of two, each showing the coloured text.
    void split_into_four(const fs::path& dir) {
        const fs::path file = dir / "colours.txt";
        std::ofstream(file) << bench::colour_text();
        const auto first = model_->id();
        split(first, core::TabSplitPlacement::Right);
        // Read while there are just two terminals, so the last id is taken as the one added on the
        // right. Splitting each of the two downwards then gives two columns of two.
        const auto second = sessions().back();
        split(first, core::TabSplitPlacement::Bottom);
        split(second, core::TabSplitPlacement::Bottom);
        const auto ids = sessions();
        for (const auto& id : ids) {
            auto s = model_->model();
            s->send_input_to_session(id, bench::Model::bytes("clear; cat " + file.string() + "\r"));
        }
        turn_until(
            [&] {
                const auto ids = sessions();
                auto s = model_->model();
                for (const auto& id : ids) {
                    auto it = s->session_runtimes.find(id);
                    // A terminal is ready once ZABC stands in its grid; one that has no runtime
                    // yet counts as not ready, and the check is repeated after the next turn.
                    if (it == s->session_runtimes.end() ||
                        it->second.terminal_read()->grid_to_string().find("ZABC") == std::string::npos)
                        return false;
                }
                return true;
            },
            "the coloured text in four terminals");
    }

    ui::platform::PlatformApp& app_;
    ui::platform::Window window_;
    bench::WindowRoot root_;  // outlives the panel it holds
    std::optional<bench::Model> model_;
    std::optional<app::ui::content_panel::ContentPanel> panel_;
    app::app_state::UiEvents events_;
    std::uint64_t frames_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    bench::take_flags(argc, argv,
                      {{"--moves=", [](const std::string& v) { settings.moves = std::stoi(v); }},
                       {"--rounds=", [](const std::string& v) { settings.rounds = std::stoi(v); }},
                       {"--server=", [](const std::string& v) { settings.server = v; }}});
    try {
        const fs::path& dir = bench::work_dir("content-panel");
        // The display has to exist before the platform connects to it. Destruction runs in reverse
        // order of declaration: the bench, the app, then the display.
        bench::Xvfb xvfb("1700x1100x24");
        auto app = ui::platform::PlatformApp::start();
        if (!app) throw std::runtime_error(app.error());
        Bench bench(**app, dir);
        // All rounds add to the same two lists, by default 3 x 200 values each. Taking steps and
        // repaints in turn, round by round, lets a slow spell of the machine fall on both.
        std::vector<double> moves, repaints;
        for (int r = 0; r < settings.rounds; ++r)
            bench.measure(moves, repaints);
        const double m = median(moves), p = median(repaints);
        std::printf("divider step (relayout, recording, replay): median %.2f ms over %zu steps\n", m,
                    moves.size());
        std::printf("whole repaint without a layout change:      median %.2f ms over %zu frames\n", p,
                    repaints.size());
        // A step of 5.0 ms against a repaint of 4.0 ms gives 1.25x, just within the target. A
        // repaint median of zero prints 0 instead of dividing by it.
        std::printf("step / repaint: %.2fx (target <= 1.25x)\n", p > 0 ? m / p : 0.0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "content_panel_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
