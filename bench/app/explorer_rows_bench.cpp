// The explorer list's rows, without a server, against anchors measured in the same run:
//
//  - painting the flat list of a 100,000-entry folder against painting one of 30 (only the visible rows
//    are drawn; target at most 1.5x);
//  - painting a pinned tree of 20,000 expanded rows against a tree of 30 (target at most 2x);
//  - applying an unchanged and a changed 100,000-entry listing from the tab, against `ls -la` of a real
//    folder of 100,000 files read whole.
//
//   explorer_rows_bench [--entries=N] [benchmark flags]

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>

#include "app/app_state/global.hpp"
#include "app/ui/sidebar/file_list.hpp"
#include "one_session_model.hpp"
#include "support/flags.hpp"
#include "support/samples.hpp"
#include "support/work_dir.hpp"
#include "ui/draw_context.hpp"
#include "ui/text_measurer.hpp"

namespace {

using namespace quarn;
using app::ui::sidebar::FileList;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace global = app::app_state::global;

constexpr ui::WindowId kWindow = bench::kBenchWindow;
std::size_t g_entries = 100000;

const fs::path& work_dir() {
    return bench::work_dir("explorer-rows-bench");
}

// Adding 1000000 keeps the numbers seven digits wide up to 9,000,000 entries, so the names sort in
// index order. The two flags fall on multiples of 7 and of 11, which gives all four mixes: both at
// 0, the first at 7, the second at 11, none at 1.
std::vector<core::FileListItem> listing(std::size_t n, const std::string& prefix = "file-") {
    std::vector<core::FileListItem> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        out.push_back({prefix + std::to_string(1000000 + i) + ".txt", std::nullopt, i % 7 == 0, i % 11 == 0});
    return out;
}

using Model = bench::OneSessionModel;

// One model is shared by the benchmarks here, so each sets the tab's path and items itself and
// must not count on what an earlier one left.
Model& model() {
    static Model m;
    return m;
}

std::unique_ptr<FileList> make_list() {
    auto list = std::make_unique<FileList>();
    list->propagate_window_id(kWindow);
    list->register_children();
    list->arrange(ui::Rect{0, 24, 260, 700});
    return list;
}

// Assigning to the tab's fields does not go through the list; this event tells it to take them
// over, so it has to follow such an assignment.
void changed(FileList& list) {
    const ui::ModelEvent what{app::app_state::model_event::FileExplorerChanged{}};
    ui::UIEvent e{what};
    list.handle_event(e);
}

// Times invalidate and paint alone; opening and finishing the recording stay outside.
// DoNotOptimize keeps the result from being dropped as unused.
double paint_once(FileList& list) {
    auto ctx = ui::DrawContext::begin_recording(1.0f);
    const auto start = Clock::now();
    list.invalidate();
    list.paint(*ctx);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(std::move(*ctx).finish_recording());
    return seconds;
}

void BM_PaintFlat(benchmark::State& state) {
    auto& m = model();
    const auto n = static_cast<std::size_t>(state.range(0));
    auto list = make_list();
    m.tab().explorer_path = "/big";
    m.tab().explorer_items = listing(n);
    changed(*list);
    // Scrolls half the entries down at 28 units each: 100,000 entries give 50,000 * 28 =
    // 1,400,000, and 30 give 420. The product has to fit 32 bits.
    list->set_scroll_offset(static_cast<std::int32_t>(n / 2) * 28);
    for (auto _ : state)
        bench::note(state, "flat " + std::to_string(n), paint_once(*list), 1e6);
}

void BM_PaintTree(benchmark::State& state) {
    auto& m = model();
    const auto n = static_cast<std::size_t>(state.range(0));
    auto list = make_list();
    m.tab().explorer_path = "/tree";
    m.tab().explorer_items = listing(n);
    changed(*list);
    // Comes after changed(), so that the list has been told of the items before it is pinned, and
    // names the same path as the tab.
    list->enter_nail_mode("/tree");
    list->set_scroll_offset(static_cast<std::int32_t>(n / 2) * 28);
    for (auto _ : state)
        bench::note(state, "tree " + std::to_string(n), paint_once(*list), 1e6);
}

void BM_ApplyListing(benchmark::State& state) {
    auto& m = model();
    const bool change = state.range(0) != 0;
    auto list = make_list();
    const auto first = listing(g_entries);
    const auto second = listing(g_entries, "other-");
    m.tab().explorer_path = "/big";
    m.tab().explorer_items = first;
    changed(*list);
    bool flip = false;
    for (auto _ : state) {
        // Toggled before use, so the first timed pass of the changed case gets `second`, `first`
        // having been applied above; the passes then alternate. In the unchanged case the tab gets
        // an equal copy of `first` each time.
        flip = !flip;
        m.tab().explorer_items = change && flip ? second : first;
        // The listing has been copied into the tab by now, so the time covers the list's handling
        // of the event and not the copy.
        const auto start = Clock::now();
        changed(*list);
        bench::note(state, change ? "apply changed" : "apply unchanged",
                    std::chrono::duration<double>(Clock::now() - start).count());
    }
}

// Real but empty files with the same names and count as listing(g_entries), so that ls prints as
// many entries as the list applies.
const fs::path& big_folder() {
    static const fs::path dir = [] {
        const fs::path d = work_dir() / "big";
        fs::create_directories(d);
        for (std::size_t i = 0; i < g_entries; ++i)
            std::ofstream(d / ("file-" + std::to_string(1000000 + i) + ".txt"));
        return d;
    }();
    return dir;
}

void BM_ListingLs(benchmark::State& state) {
    const std::string command = "ls -la '" + big_folder().string() + "'";
    for (auto _ : state) {
        const auto start = Clock::now();
        std::size_t total = 0;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buffer[65536];
            while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p))
                total += n;
            ::pclose(p);
        }
        benchmark::DoNotOptimize(total);
        bench::note(state, "ls -la", std::chrono::duration<double>(Clock::now() - start).count());
    }
}

void register_all() {
    const auto timed = bench::register_timed;
    // Anchors and subjects alternate, so that a change of the machine's load touches both.
    for (int round = 0; round < 2; ++round) {
        timed("BM_PaintFlat", BM_PaintFlat, 30, 200);
        timed("BM_PaintFlat", BM_PaintFlat, static_cast<std::int64_t>(g_entries), 200);
        timed("BM_PaintTree", BM_PaintTree, 30, 200);
        timed("BM_PaintTree", BM_PaintTree, 20000, 200);
        // BM_ListingLs does not read its argument, so this 0 has no effect; for BM_ApplyListing
        // below, 0 selects the unchanged listing and 1 the changed one.
        timed("BM_ListingLs", BM_ListingLs, 0, 5);
        timed("BM_ApplyListing", BM_ApplyListing, 0, 10);
        timed("BM_ApplyListing", BM_ApplyListing, 1, 10);
    }
}

void print_summary() {
    const auto median = [](const std::string& name) { return bench::samples().median(name); };
    const auto ratio = [](const char* what, const std::string& mine, const std::string& anchor,
                          double target) { bench::print_ratio(what, mine, anchor, target, "us", 1); };
    std::printf("\n");
    // The name is put together as in BM_PaintFlat, "flat 100000" by default, and has to stay the
    // same in both places for the samples to be found.
    ratio("flat list paint, 100,000 entries vs 30", "flat " + std::to_string(g_entries), "flat 30", 1.5);
    ratio("pinned tree paint, 20,000 rows vs 30", "tree 20000", "tree 30", 2.0);
    std::printf(
        "apply unchanged %zu-entry listing: %.2f ms; changed: %.2f ms; ls -la of the folder: %.2f ms\n",
        g_entries, median("apply unchanged"), median("apply changed"), median("ls -la"));
}

}  // namespace

int main(int argc, char** argv) {
    // Must precede register_all, which passes the value of g_entries on as a benchmark argument.
    bench::take_flags(argc, argv, {{"--entries=", [](const std::string& v) { g_entries = std::stoul(v); }}});
    benchmark::Initialize(&argc, argv);
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    // With an error code passed in, a failed removal is not thrown and the program still returns
    // 0.
    std::error_code ignored;
    fs::remove_all(work_dir(), ignored);
    return 0;
}
