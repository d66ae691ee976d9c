// The three-way merge of the conflict views against anchors measured in the same run:
//
//  - merging 2,000-line files with 25 conflicts, and 50,000-line files with 200, against
//    `git merge-file -p` on the same files, process start included (targets: within 40x and 10x);
//  - the peak heap of the longest common subsequence of a 2,001 x 2,001 middle without unique lines
//    (the linear-space path) against the 2,000 x 2,000 table (target: within 1.5x);
//  - on a private Xvfb, the p99 frame of wheel scrolling the merge mode through a 5,000-line file with
//    200 conflicts (the wheel event, the paint recording and its replay until the frame is on screen)
//    against the same frames of a 50-line file with 2 (target: within 1.5x).
//
//   git_merge_bench [benchmark flags]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

// The framework first: the model's headers it reads say `ui::` inside quarn::app.
#include "app/text/diff/diff3.hpp"
#include "app/ui/framework.hpp"
#include "app/ui/git/rebase/flow_ref.hpp"
#include "app/ui/git/rebase/mode_merge.hpp"
#include "one_session_model.hpp"
#include "support/samples.hpp"
#include "support/window_root.hpp"
#include "support/work_dir.hpp"
#include "support/xvfb.hpp"

extern char** environ;

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

}  // namespace

// Heap accounting for the memory comparison.
void* operator new(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    const std::size_t live = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    std::size_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    g_live.fetch_sub(malloc_usable_size(p));
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace {

using namespace quarn;
namespace d3 = app::text::diff3;
using Clock = std::chrono::steady_clock;

struct Files {
    std::string base, ours, theirs;
    std::string base_path, ours_path, theirs_path;
};

// Unique base lines; `conflicts` evenly spaced conflicting edits with a one-sided edit between each.
Files make_files(std::size_t lines, std::size_t conflicts) {
    Files f;
    const std::size_t every = lines / conflicts;
    for (std::size_t k = 0; k < lines; ++k) {
        const std::string b =
            "    value_" + std::to_string(k) + " = compute(" + std::to_string(k * 7) + ");\n";
        f.base += b;
        if (k % every == every / 2) {
            f.ours += "    ours_" + std::to_string(k) + "();\n";
            f.theirs += "    theirs_" + std::to_string(k) + "();\n";
        } else if (k % every == 0) {
            f.ours += b;
            f.theirs += "    // moved " + std::to_string(k) + "\n";
        } else {
            f.ours += b;
            f.theirs += b;
        }
    }
    const auto dir = bench::work_dir("git-merge-bench");
    const std::string tag = std::to_string(lines);
    const auto write = [&](const char* name, const std::string& bytes) {
        const auto path = dir / (tag + "-" + name);
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    };
    f.base_path = write("base", f.base);
    f.ours_path = write("ours", f.ours);
    f.theirs_path = write("theirs", f.theirs);
    return f;
}

const Files& files(std::size_t lines) {
    static const Files small = make_files(2000, 25);
    static const Files large = make_files(50000, 200);
    return lines == 2000 ? small : large;
}

void BM_Merge(benchmark::State& state) {
    const Files& f = files(static_cast<std::size_t>(state.range(0)));
    std::size_t conflicts = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto chunks =
            d3::diff3_merge(d3::split_lines(f.base), d3::split_lines(f.ours), d3::split_lines(f.theirs));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        conflicts = d3::conflict_indexes(chunks).size();
        bench::note(state, "merge " + std::to_string(state.range(0)), seconds);
    }
    state.counters["conflicts"] = static_cast<double>(conflicts);
}

void BM_GitMergeFile(benchmark::State& state) {
    const Files& f = files(static_cast<std::size_t>(state.range(0)));
    std::vector<std::string> args = {"git", "merge-file", "-p", f.ours_path, f.base_path, f.theirs_path};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        const auto start = Clock::now();
        pid_t pid = 0;
        if (posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("git did not start");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        bench::note(state, "git " + std::to_string(state.range(0)), seconds);
    }
    posix_spawn_file_actions_destroy(&actions);
}

// Two texts of `n` lines drawn from two values: nothing is unique, and the ends differ.
std::pair<d3::Lines, d3::Lines> repeated(std::size_t n) {
    std::mt19937 rng(5);
    d3::Lines a, b;
    for (std::size_t k = 0; k < n; ++k) {
        a.push_back(rng() % 2 ? "x" : "y");
        b.push_back(rng() % 2 ? "x" : "y");
    }
    a.front() = "x", b.front() = "y", a.back() = "x", b.back() = "y";
    return {a, b};
}

void BM_LcsPeakMemory(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto [a, b] = repeated(n);
    std::size_t peak = 0;
    for (auto _ : state) {
        const std::size_t before = g_live.load();
        g_peak.store(before);
        const auto start = Clock::now();
        const auto m = d3::lcs_matches(a, b);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(m.data());
        peak = g_peak.load() - before;
        state.SetIterationTime(seconds);
        bench::samples().add("peak " + std::to_string(n), static_cast<double>(peak) / (1 << 20));
    }
    state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
}

// ---- the merge mode's frames ----

namespace rb = app::ui::git::rebase;

// The merge mode alone over a flow stopped on one file, as the merge editor holds it.
class MergeFrame : public ui::UIComponent {
public:
    MergeFrame() : view_(rb::FlowRef(), std::make_shared<rb::EditorTypography>()) {
        view_.set_hunk_views(std::make_shared<rb::HunkViews>());
        // The frame's window paints with the style outside any main window's.
        app::widgets::fallback_style_stack().set_base(app::widgets::Style::for_mode(
            app::widgets::ThemeModeConfig::Dark, app::widgets::WindowThemeConfig::Frost));
        register_child(&view_);
        view_.set_visible(true);
    }
    // `lines` lines with `conflicts` conflicting one-line edits spread evenly.
    void load(std::size_t lines, std::size_t conflicts) {
        std::string base, ours, theirs;
        const std::size_t every = lines / conflicts;
        for (std::size_t k = 0; k < lines; ++k) {
            const std::string line =
                "    value_" + std::to_string(k) + " = compute(" + std::to_string(k * 7) + ");\n";
            base += line;
            const bool conflict = k % every == every / 2;
            ours += conflict ? "    ours_" + std::to_string(k) + "();\n" : line;
            theirs += conflict ? "    theirs_" + std::to_string(k) + "();\n" : line;
        }
        // The model's flow of the frame's window, which the view reads.
        rb::RebaseFlow& flow =
            app::app_state::global::instance_mut()->start_rebase_flow(state().window_id, "feature", "main");
        flow.phase = rb::Phase::Conflict;
        flow.manual_files = {"file.c"};
        flow.selected_file = "file.c";
        flow.load_conflict_content("file.c", base, ours, theirs);
        view_.set_flow(rb::FlowRef(state().window_id));
        view_.reset_scroll();
        view_.invalidate_tree();
    }
    void register_children() override { view_.register_children(); }
    ui::Size measure(const ui::Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const ui::Rect& rect) override {
        set_frame(rect);
        view_.arrange(rect);
    }
    void paint(ui::DrawContext& ctx) override { view_.paint(ctx); }
    ui::EventResult on_mouse_wheel(const ui::WheelEvent& e) override { return view_.on_mouse_wheel(e); }

private:
    rb::MergeModeView view_;
};

void measure_frames() {
    constexpr int kWidth = 900, kHeight = 700, kFrames = 300;
    bench::OneSessionModel model;
    ui::set_text_measurer(nullptr);  // the platform's own, as the application measures
    bench::Xvfb xvfb("1000x800x24");
    auto app = ui::platform::PlatformApp::start();
    if (!app) throw std::runtime_error(app.error());
    {
        bench::WheelFrames<MergeFrame> frames(**app, "quarn-git-merge-bench", kWidth, kHeight);
        frames.view().set_visible(true);
        const auto moved = [](ui::EventResult r) { return r == ui::EventResult::Consume; };
        for (int round = 0; round < 3; ++round) {
            frames.view().load(50, 2);
            frames.settle();
            frames.scroll("small frame", kFrames, moved);
            frames.view().load(5000, 200);
            frames.settle();
            frames.scroll("large frame", kFrames, moved);
        }
    }
}

void register_all() {
    const auto timed = bench::register_timed;
    for (int round = 0; round < 3; ++round) {
        timed("BM_GitMergeFile", BM_GitMergeFile, 2000, 20);
        timed("BM_Merge", BM_Merge, 2000, 20);
        timed("BM_GitMergeFile", BM_GitMergeFile, 50000, 5);
        timed("BM_Merge", BM_Merge, 50000, 5);
    }
    timed("BM_LcsPeakMemory", BM_LcsPeakMemory, 2000, 3);
    timed("BM_LcsPeakMemory", BM_LcsPeakMemory, 2001, 3);
}

void print_summary() {
    std::printf("\n");
    bench::print_ratio("merge of 2,000 lines, 25 conflicts vs git merge-file", "merge 2000", "git 2000", 40,
                       "ms");
    bench::print_ratio("merge of 50,000 lines, 200 conflicts vs git merge-file", "merge 50000", "git 50000",
                       10, "ms");
    bench::print_ratio("peak heap, 2,001 x 2,001 without unique lines vs the 2,000 x 2,000 table",
                       "peak 2001", "peak 2000", 1.5, "MiB");
    const double a = bench::samples().percentile("small frame", 0.99),
                 b = bench::samples().percentile("large frame", 0.99);
    if (a > 0 && b > 0)
        std::printf(
            "merge mode wheel frame, 5,000 lines with 200 conflicts vs 50 lines with 2: p99 %.2f ms "
            "against %.2f ms, ratio %.2fx (target <= 1.5x)\n",
            b, a, b / a);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    try {
        measure_frames();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "git_merge_bench: %s\n", e.what());
        return 1;
    }
    print_summary();
    return 0;
}
