// A debug run's console through the model: 100,000 DebugOutput messages applied to the active tab of a
// window, against decoding the same messages from their text (the anchor, in the same run). The heap in
// use after the first 2000 entries and after all of them shows that the bounded console stays flat.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "app/app_state/app_state.hpp"
#include "app/app_state/layout.hpp"
#include "app/app_state/state/panel_results.hpp"
#include "core/protocol/messages.hpp"

namespace {

using namespace quarn;
using app::app_state::AppMessage;
using app::app_state::AppState;
namespace protocol = core::protocol;

constexpr std::size_t kMessages = 100000;

const core::SessionId& session() {
    static const core::SessionId id = core::SessionId::new_random();
    return id;
}

// The messages as the server writes them: a line of program output each, stdout and stderr mixed.
const std::vector<std::string>& texts() {
    static const std::vector<std::string> out = [] {
        std::vector<std::string> t;
        t.reserve(kMessages);
        for (std::size_t i = 0; i < kMessages; ++i) {
            protocol::Message m = protocol::DebugOutput{
                session(), std::string("run"), i % 7 ? "stdout" : "stderr",
                "step " + std::to_string(i) + ": value=" + std::to_string(i * 31 % 977) + " ok\n"};
            t.push_back(*m.to_text());
        }
        return t;
    }();
    return out;
}

std::vector<protocol::Message> decoded() {
    std::vector<protocol::Message> out;
    out.reserve(kMessages);
    for (const auto& text : texts())
        out.push_back(*protocol::Message::from_text(text));
    return out;
}

std::size_t heap_in_use() {
    return mallinfo2().uordblks;
}

void BM_DecodeDebugOutput(benchmark::State& state) {
    const auto& all = texts();
    for (auto _ : state) {
        for (const auto& text : all) {
            auto m = protocol::Message::from_text(text);
            benchmark::DoNotOptimize(m);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
}

void BM_ApplyDebugOutput(benchmark::State& state) {
    auto channel = ui::make_channel<AppMessage>(nullptr);
    AppState model(app::ClientConfig{}, channel.first.clone(), nullptr);
    auto& window = model.windows[ui::WindowId{1}];
    window = std::make_unique<app::app_state::WindowState>(ui::WindowId{1});
    app::app_state::TabInfo tab;
    tab.tab_id = session();
    tab.sessions.push_back(core::SessionInfo{});
    tab.sessions[0].id = session();
    const std::vector<core::SessionId> ids{session()};
    tab.layout = app::app_state::layout_for_sessions(ids);
    window->tabs = {tab};
    window->active_tab_id = tab.tab_id;
    model.main_window_id = model.focused_window_id = ui::WindowId{1};
    const auto& console = window->tabs[0].debug_output;

    std::size_t heap_at_limit = 0, heap_at_end = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto messages = decoded();
        window->tabs[0].debug_output.clear();
        state.ResumeTiming();
        std::size_t applied = 0;
        for (auto& m : messages) {
            auto events = model.handle_server_message(std::move(m));
            benchmark::DoNotOptimize(events);
            if (++applied == app::app_state::kDebugOutputLimit) heap_at_limit = heap_in_use();
        }
        heap_at_end = heap_in_use();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
    state.counters["console_entries"] = static_cast<double>(console.size());
    // The messages still to be applied are freed as they go: the heap may only shrink past the limit.
    state.counters["heap_growth_after_limit_kib"] =
        (static_cast<double>(heap_at_end) - static_cast<double>(heap_at_limit)) / 1024.0;
}

BENCHMARK(BM_DecodeDebugOutput)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ApplyDebugOutput)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
