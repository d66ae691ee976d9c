// The git panel, without a server, against anchors measured in the same run:
//
//  - a GitChangedFilesList of 20,000 files applied to the panel (the model takes the message, the panel
//    its event: list items and layout) against decoding the same message from its text (target: the
//    apply within 1.5x the decode);
//  - one frame of the panel holding 20,000 status rows against the same frame holding 50 (only the
//    visible rows are painted; target within 1.2x).
//
//   git_panel_bench [--files=N] [benchmark flags]

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "git_bench_model.hpp"
#include "support/flags.hpp"
#include "support/samples.hpp"
#include "ui/draw_context.hpp"

namespace {

using namespace quarn;
using namespace quarn::bench::git_panel;
using app::ui::git::GitPanel;
using Clock = std::chrono::steady_clock;
namespace protocol = core::protocol;

std::size_t g_files = 20000;

// `n` changed files, staged and not in turn, in nested folders.
protocol::Message changed_files(std::size_t n) {
    protocol::GitChangedFilesList list;
    list.session_id = model().session;
    list.repo_root = "/repo";
    list.items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        core::GitChangedFile f;
        f.file = "src/module-" + std::to_string(i / 100) + "/file-" + std::to_string(i) + ".cpp";
        f.status = i % 5 == 0 ? core::GitFileStatus::Untracked : core::GitFileStatus::Modified;
        f.staged = i % 2 == 0;
        list.items.push_back(std::move(f));
    }
    return protocol::Message(std::move(list));
}

void BM_DecodeChangedFiles(benchmark::State& state) {
    const std::string text = *changed_files(g_files).to_text();
    for (auto _ : state) {
        const auto start = Clock::now();
        auto decoded = protocol::Message::from_text(text);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(decoded);
        bench::note(state, "decode", seconds);
    }
}

void BM_ApplyChangedFiles(benchmark::State& state) {
    auto& m = model();
    auto panel = make_panel();
    const auto message = changed_files(g_files);
    for (auto _ : state) {
        auto copy = message;  // the decoded message the handler takes over
        const auto start = Clock::now();
        apply(*panel, std::move(copy));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        bench::note(state, "apply", seconds);
        m.drain();
    }
    state.counters["rows"] = static_cast<double>(panel->status_sections().staged_list().item_count() +
                                                 panel->status_sections().unstaged_list().item_count());
}

void BM_PaintFrame(benchmark::State& state) {
    auto& m = model();
    const auto n = static_cast<std::size_t>(state.range(0));
    auto panel = make_panel();
    apply(*panel, changed_files(n));
    m.drain();
    time_frames(state, *panel, "frame " + std::to_string(n));
}

void register_all() {
    const auto timed = bench::register_timed;
    // Anchors and subjects alternate, so that a change of the machine's load touches both.
    for (int round = 0; round < 3; ++round) {
        timed("BM_DecodeChangedFiles", BM_DecodeChangedFiles, 0, 10);
        timed("BM_ApplyChangedFiles", BM_ApplyChangedFiles, 0, 10);
        timed("BM_PaintFrame", BM_PaintFrame, 50, 200);
        timed("BM_PaintFrame", BM_PaintFrame, static_cast<std::int64_t>(g_files), 200);
    }
}

void print_summary() {
    std::printf("\n");
    bench::print_ratio("apply vs decode of the changed files", "apply", "decode", 1.5, "ms");
    bench::print_ratio("panel frame, many rows vs 50", "frame " + std::to_string(g_files), "frame 50", 1.2,
                       "us");
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_flags(argc, argv, {{"--files=", [](const std::string& v) { g_files = std::stoul(v); }}});
    benchmark::Initialize(&argc, argv);
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
