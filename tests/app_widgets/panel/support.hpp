#pragma once
// A content panel on a real AppState installed as the UI thread's model, with a stand-in terminal
// area, a recording client, a fixed-advance text measurer and a hand-driven clock.

// The model's test support says `ui::` inside quarn::app: read it before quarn::app::ui exists.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state/global.hpp"
#include "app/app_state/layout.hpp"
#include "app/support/model.hpp"
#include "app/ui/content_panel/content_panel.hpp"
#include "app_widgets/support/installed_model.hpp"
#include "app_widgets/support/ui_root.hpp"
#include "ui/draw_context.hpp"
#include "ui/text_measurer.hpp"

namespace quarn::app::ui::testing {

using ::quarn::ui::testing::BareRoot;
using ::quarn::ui::testing::mouse_at;

using content_panel::ContentPanel;
using content_panel::TerminalArea;
namespace global = app_state::global;

// Records what the panel asks of the terminal area.
class StandInTerminal : public TerminalArea {
public:
    void build_from_layout(const core::TerminalLayout& l) override {
        layout = l;
        ++builds;
    }
    void clear_layout() override {
        layout.reset();
        ++clears;
    }
    void sync_focus_highlight() override {}
    bool has_focused_view() const override { return false; }
    std::vector<Rect> cursor_rows() const override { return prompt_rows; }
    void invalidate_all() override {}
    void send_text_at(std::int32_t x, std::int32_t y, const std::string& text) override {
        sent.push_back({x, y, text});
    }
    void set_active_session_at(std::int32_t x, std::int32_t y) override { activated_at = std::pair{x, y}; }
    std::optional<core::SessionId> session_at(std::int32_t, std::int32_t) const override {
        return session_under;
    }
    Color default_background() const override { return Color{0xff101010}; }
    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& r) override { set_frame(r); }
    void paint(DrawContext& ctx) override {
        if (!frame().is_empty()) ctx.fill_rect(frame(), default_background());
    }
    EventResult on_mouse_down(const MouseEvent&) override {
        ++presses;
        return EventResult::Consume;
    }
    EventResult on_mouse_up(const MouseEvent&) override { return EventResult::Consume; }
    EventResult on_mouse_wheel(const WheelEvent&) override {
        ++wheels;
        return EventResult::Consume;
    }

    struct Sent {
        std::int32_t x, y;
        std::string text;
    };
    std::optional<core::TerminalLayout> layout;
    std::vector<Rect> prompt_rows;
    std::optional<core::SessionId> session_under;
    std::optional<std::pair<std::int32_t, std::int32_t>> activated_at;
    std::vector<Sent> sent;
    int builds = 0;
    int clears = 0;
    int presses = 0;
    int wheels = 0;
};

inline constexpr WindowId kPanelWindow{1};

// The window's root as the root panel behaves: events dispatched up come back down to every child.
class TestRoot : public BareRoot {
public:
    void dispatch_event(UIEvent& event) override {
        ++dispatched;
        handle_event(event);
    }
    void request_redraw() override { ++redraws; }
    int dispatched = 0;
    int redraws = 0;  // frames asked for
};

class PanelTest : public ::testing::Test {
protected:
    static constexpr WindowId kWindow = kPanelWindow;

    void SetUp() override {
        model.install(kWindow);
        client = model.client;
        colors = ThemeColors::for_mode(widgets::ThemeModeConfig::Light, widgets::WindowThemeConfig::Amber);
        auto terminal_area = std::make_unique<StandInTerminal>();
        terminal = terminal_area.get();
        panel = std::make_unique<ContentPanel>(kWindow, std::move(terminal_area), [this] { return now; });
        root = std::make_unique<TestRoot>();
        root->arrange(Rect{0, 0, 1400, 900});
        root->propagate_window_id(kWindow);
        root->register_child(panel.get());
        panel->register_children();
    }
    void TearDown() override {
        panel.reset();
        root.reset();
        model.uninstall();
    }

    // A tab of these sessions, made active; the sessions join the model's session list.
    app_state::TabInfo& add_tab(const std::vector<core::SessionId>& ids) {
        auto s = global::instance_mut();
        auto& w = *s->windows.at(kWindow);
        if (w.tabs.size() == 1 && !w.tabs.front().tab_id) w.tabs.clear();  // the placeholder
        w.tabs.push_back(test::tab_of(ids));
        for (const auto& id : ids)
            s->sessions.push_back(test::session(id));
        w.active_tab_id = w.tabs.back().tab_id;
        return w.tabs.back();
    }
    app_state::TabInfo& tab() { return *global::instance_mut()->windows.at(kWindow)->active_tab_info(); }

    // Applies the posted intents to the model, as the main loop does on its turn, and hands the model's
    // answers for this window to the panel.
    void apply_posted() {
        for (auto& m : model.posted()) {
            auto events = global::instance_mut()->handle_ui_message(std::move(m));
            for (const auto& e : events)
                if (!e.target_window || *e.target_window == kWindow)
                    app_state::handle_model_event(*panel, e.what);
        }
    }

    // A server answer as the connection hands it to the model, and the model's events for this window to
    // the panel: whether the panel took one.
    bool answer(app_state::RebaseServerUpdate update) {
        auto events = global::instance_mut()->handle_server_message(
            std::visit([](auto& m) { return core::protocol::Message(std::move(m)); }, update));
        bool handled = false;
        for (const auto& e : events)
            if (!e.target_window || *e.target_window == kWindow)
                handled = app_state::handle_model_event(*panel, e.what) || handled;
        return handled;
    }

    static MouseEvent press_at(std::int32_t x, std::int32_t y, MouseButton b = MouseButton::left()) {
        return mouse_at(x, y, b);
    }
    void drag(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1) {
        panel->on_mouse_down(press_at(x0, y0));
        panel->on_mouse_move(press_at(x1, y1, MouseButton::none()));
        panel->on_mouse_up(press_at(x1, y1));
    }
    std::vector<fw::DrawCommand> paint() {
        auto ctx = DrawContext::begin_recording(1.0f);
        panel->paint(*ctx);
        return std::move(*ctx).finish_recording();
    }

    std::shared_ptr<test::RecordingClient> client;
    test::InstalledModel model;
    ThemeColors colors;
    std::unique_ptr<TestRoot> root;
    std::unique_ptr<ContentPanel> panel;
    StandInTerminal* terminal = nullptr;
    std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
};

}  // namespace quarn::app::ui::testing
