/*
 * Fills the process-wide app state with one window, one tab and one session, so that a benchmarked
 * view has something to read. Constructing the model installs the text measurer and that state;
 * the object itself keeps just the receiving end of the message channel and the session's id.
 * tab() therefore looks the tab up in the global state, and drain() empties what was sent to the
 * channel.
 */
#pragma once
// The model the app benchmarks' views read: one window whose tab shows one session.

#include <memory>
#include <string>
#include <utility>

#include "app/app_state/global.hpp"
#include "ui/text_measurer.hpp"

namespace quarn::bench {

inline constexpr ui::WindowId kBenchWindow{1};

struct OneSessionModel {
    explicit OneSessionModel(std::string cwd = {}) {
        ui::set_text_measurer(std::make_shared<ui::FixedAdvanceTextMeasurer>());
        auto channel = ui::make_channel<app::app_state::AppMessage>(nullptr);
        receiver = std::make_unique<ui::Receiver<app::app_state::AppMessage>>(std::move(channel.second));
        app::app_state::AppState state(app::ClientConfig{}, channel.first, nullptr);
        auto window = std::make_unique<app::app_state::WindowState>(kBenchWindow);
        session = core::SessionId::new_random();
        app::app_state::TabInfo tab;
        // One id names both the tab and its session, so the active-tab and active-session lookups
        // both lead here.
        tab.tab_id = session;
        core::SessionInfo info;
        info.id = session;
        info.current_working_path = std::move(cwd);
        tab.sessions.push_back(info);
        tab.active_session_id = session;
        window->tabs = {tab};
        window->active_tab_id = session;
        state.windows[kBenchWindow] = std::move(window);
        state.main_window_id = state.focused_window_id = kBenchWindow;
        state.sessions.push_back(info);
        app::app_state::global::install(std::move(state));
    }
    app::app_state::TabInfo& tab() {
        return *app::app_state::global::instance_mut()->windows.at(kBenchWindow)->active_tab_info();
    }
    void drain() { (void)receiver->drain(); }
    std::unique_ptr<ui::Receiver<app::app_state::AppMessage>> receiver;
    core::SessionId session;
};

}  // namespace quarn::bench
