#pragma once
// What the git panel's benchmarks share: the model the panel reads (one window whose tab shows one
// session working in /repo), a panel laid out in it, and a server message applied as the main loop
// applies it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "app/app_state/global.hpp"
#include "one_session_model.hpp"
#include "app/ui/git/git_panel.hpp"
#include "core/protocol/messages.hpp"
#include "support/samples.hpp"
#include "ui/draw_context.hpp"

namespace quarn::bench::git_panel {

inline constexpr ui::WindowId kWindow = kBenchWindow;

using Model = OneSessionModel;

inline Model& model() {
    static Model m("/repo");
    return m;
}

inline std::unique_ptr<app::ui::git::GitPanel> make_panel() {
    auto panel = std::make_unique<app::ui::git::GitPanel>();
    panel->propagate_window_id(kWindow);
    panel->register_children();
    panel->arrange(ui::Rect{0, 0, 300, 900});
    return panel;
}

// The model takes the message and the panel the events it raises.
inline void apply(app::ui::git::GitPanel& panel, core::protocol::Message message) {
    const auto events = app::app_state::global::instance_mut()->handle_server_message(std::move(message));
    for (const auto& e : events)
        app::app_state::handle_model_event(panel, e.what);
}

// Each iteration paints the whole panel into a recording and keeps its time in microseconds under `name`.
inline void time_frames(benchmark::State& state, app::ui::git::GitPanel& panel, const std::string& name) {
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        auto ctx = ui::DrawContext::begin_recording(1.0f);
        const auto start = Clock::now();
        panel.invalidate();
        panel.paint(*ctx);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(std::move(*ctx).finish_recording());
        bench::note(state, name, seconds, 1e6);
    }
}

}  // namespace quarn::bench::git_panel
