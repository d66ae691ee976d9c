/*
 * Brings up server, window, client harness and split container in that order: the harness is given
 * the window's id, and the container is built from the layout the model holds once a session is
 * live. From then on the fixture advances through turn(); wait() and xdotool() hand it on as a
 * callback, so the model, the X queue and painting keep going while a test waits. Tests act
 * through xdotool or a view, then read the model's text with screen() or the pane's draw commands
 * with painted_runs().
 */
#pragma once
// The terminal pane on a private Xvfb: a window whose root holds a split container on the real model,
// connected to a real server running bash, driven by xdotool. One loop turn applies the model's
// messages, hands its buffer and layout events to the window's components, serves X events and
// paints.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/support/harness.hpp"
#include "app/support/servers.hpp"
#include "app/ui/terminal/terminal_container.hpp"
#include "app_widgets/support/host_window.hpp"
#include "app_widgets/terminal/screen_text.hpp"
#include "common/test_deadline.hpp"
#include "ui/draw_command.hpp"
#include "ui/draw_context.hpp"
#include "ui/platform/app.hpp"
#include "ui/platform/support/app_fixture.hpp"

namespace quarn::app::terminal::testing {

using namespace std::chrono_literals;
using app_state::AppState;
using quarn::ui::platform::testing::run_program;

using app::test::has_line;

class PaneOnScreen : public quarn::ui::platform::testing::OnScreenTest {
protected:
    static constexpr int kWindowX = 40, kWindowY = 40, kWindowW = 640, kWindowH = 400;

    void SetUp() override {
        OnScreenTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be checked here before anything is started.
        if (IsSkipped() || HasFatalFailure()) return;
        colors =
            widgets::ThemeColors::for_mode(widgets::ThemeModeConfig::Dark, widgets::WindowThemeConfig::Frost);
        server.emplace(home.path(), "correct-horse-42", app::test::free_port(), "",
                       std::vector<std::string>{"SHELL=/bin/bash"});
        ASSERT_TRUE(server->ready());
        host = std::make_unique<widgets::testing::HostWindow>(kWindowX, kWindowY, kWindowW, kWindowH, colors);
        h.emplace(app::ClientConfig{}, std::vector<std::uint64_t>{host->id().value});
        {
            auto s = h->state();
            s->resize_debounce_delay = 200ms;
            s->terminal_font = "DejaVu Sans Mono";
            s->terminal_font_size = 14;
            s->set_clipboard_text = [](const std::string& text) {
                return quarn::ui::platform::set_clipboard_text(text);
            };
        }
        h->connect();
        // The predicate also stores the session id, which screen() needs. Its inner block drops
        // the state handle before screen() asks for one of its own. The container does not exist
        // yet, hence the null checks in turn().
        ASSERT_TRUE(wait(
            [&] {
                {
                    auto s = h->state();
                    auto a = s->active_session_id_for_window(host->id());
                    if (!a) return false;
                    id = *a;
                    auto it = s->session_runtimes.find(id);
                    if (!s->streamed_sessions.contains(id) || it == s->session_runtimes.end() ||
                        it->second.output_on_hold)
                        return false;
                }
                return !screen().empty() && h->client() && h->client()->connected(id);
            },
            60s))
            << ::testing::PrintToString(h->status_texts());
        container = std::make_unique<TerminalContainer>(host->id());
        rebuild_from_model();
        host->add(*container, quarn::ui::Rect{0, 0, kWindowW, kWindowH});
        ASSERT_TRUE(wait([&] { return host->window.is_shown(); }));
    }
    void TearDown() override {
        // Runs in the reverse order of SetUp. Resetting an empty holder does nothing, so this also
        // works after a SetUp that stopped halfway.
        container.reset();
        host.reset();
        h.reset();
        server.reset();
        OnScreenTest::TearDown();
    }

    // The active tab's layout, as the content panel builds it.
    void rebuild_from_model() {
        std::optional<core::TerminalLayout> layout;
        {
            auto s = h->state();
            // The layout is copied out, so the container is built after the state handle is gone.
            if (const auto* tab = s->window_state(host->id()).active_tab_info()) layout = tab->layout;
        }
        // Without an active tab the pane falls back to the one session SetUp waited for.
        if (!layout) layout = core::TerminalLayout{core::TerminalLayout::Terminal{id}};
        container->build_from_layout(*layout);
        container->register_children();
        container->propagate_window_id(host->id());
        container->arrange(quarn::ui::Rect{0, 0, kWindowW, kWindowH});
        container->invalidate();
    }

    void turn() {
        h->turn(2ms);
        // The index outlives the turn, so an event is handed on once. A layout change rebuilds the
        // panes first, and the new ones are in place when the root gets that event.
        for (; dispatched < h->events.size(); ++dispatched) {
            const auto& e = h->events[dispatched];
            if (container && app_state::holds<app_state::model_event::TerminalLayoutChanged>(e))
                rebuild_from_model();
            app_state::handle_model_event(host->root, e.what);
        }
        app_->pump_events(3ms);
        if (container) container->poll_selection_autoscroll(std::chrono::steady_clock::now());
        quarn::ui::platform::paint_pending_windows();
    }
    std::function<void()> turner() {
        return [this] { turn(); };
    }
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = ::quarn::test::kDeadline) {
        return quarn::ui::platform::testing::pump_until(done, turner(), limit);
    }
    // Takes the arguments without the program name. A failed assertion leaves only this helper;
    // the calling test carries on.
    void xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        auto r = run_program(args, turner());
        ASSERT_EQ(r.status, 0) << "xdotool failed";
    }
    // Screen position of a window point.
    std::pair<int, int> at(int x, int y) const { return host->screen(x, y); }
    // Window point of the middle of a cell (0-based) of a view.
    std::pair<int, int> cell_point(TerminalView& view, int col, int row) {
        // The column is scaled before the cut to whole pixels, so a fractional cell width adds up
        // no error. With cells 8 wide and 17 high, column 2, row 1 lies 20 right and 25 down from
        // the padded corner.
        const auto [w, hgt] = view.terminal_metrics(nullptr);
        const auto f = view.frame();
        return {f.x + kTerminalPadding + static_cast<int>((static_cast<float>(col) + 0.5f) * w),
                f.y + kTerminalPadding + row * hgt + hgt / 2};
    }
    void pointer_to(std::pair<int, int> window_point) {
        const auto [x, y] = at(window_point.first, window_point.second);
        xdotool({"mousemove", std::to_string(x), std::to_string(y)});
    }

    std::string screen() {
        auto s = h->state();
        return app::test::screen_text(*s, id);
    }
    // Trailing blanks are stripped from the rows but not from the argument, so a line that ends in
    // a blank never matches.
    bool screen_has_line(const std::string& line) { return has_line(screen(), line); }
    // The text runs the pane paints now.
    std::vector<std::string> painted_runs() {
        auto ctx = *quarn::ui::DrawContext::begin_recording(1.0f);
        container->paint(ctx);
        std::vector<std::string> runs;
        for (const auto& c : std::move(ctx).finish_recording())
            if (const auto* r = std::get_if<quarn::ui::cmd::DrawCellRun>(&c)) runs.push_back(*r->text);
        return runs;
    }
    // Compares whole runs: text that is part of a longer run, or split over two, is not found.
    bool painted(const std::string& run) {
        auto runs = painted_runs();
        return std::find(runs.begin(), runs.end(), run) != runs.end();
    }
    // Focuses the pane with a click in it and gives bash a plain prompt.
    void focus_and_prompt() {
        auto* view = container->first_view();
        ASSERT_NE(view, nullptr);
        const auto [x, y] = at(kWindowW / 2, kWindowH - 30);
        xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
        ASSERT_TRUE(wait([&] { return view->focused(); }));
        view->send_text("PS1='$ '; clear\r");
        // The echoed command itself contains "$ " and "clear", so the prompt must stand at the
        // very start and the word must be gone before the screen counts as cleared.
        ASSERT_TRUE(wait([&] {
            const auto text = screen();
            return text.rfind("$ ", 0) == 0 && text.find("clear") == std::string::npos;
        })) << screen();
    }

    app::test::TempHome home;
    quarn::testing::ScopedEnv shell{"SHELL", "/bin/bash"};
    std::optional<app::test::TestServer> server;
    std::unique_ptr<widgets::testing::HostWindow> host;
    std::optional<app::test::Harness> h;
    widgets::ThemeColors colors;
    core::SessionId id;
    std::unique_ptr<TerminalContainer> container;
    // Index of the first entry in the harness's events that turn() has not handed on.
    std::size_t dispatched = 0;
};

}  // namespace quarn::app::terminal::testing
