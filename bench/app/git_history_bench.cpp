// The git panel's history, without a server, against anchors measured in the same run:
//
//  - 50,000 commits shaped as the bench/git_server repository's log (a two-commit side line merged every
//    fifty commits, newest first) loaded in 500 pages as "load more" asks for them: each page goes
//    through the model, replaces the list's items, and rebuilds the graph and the row heights. The last
//    page's append is set against copying the same 50,000 `GitCommitInfo` records in a plain loop
//    (target: within 5x, as it copies twice and hashes once);
//  - one painted frame of the panel with 50,000 commits against the same frame with 100 (only the
//    visible rows are painted; target within 1.2x);
//  - on a private Xvfb, the p99 frame time of wheel scrolling through the 50,000 commits (the wheel
//    event, the paint recording and its replay until the frame is on screen) against the same frames
//    of the empty history (target within 1.5x).
//
//   git_history_bench [--commits=N] [--pages=N] [--frames=N] [benchmark flags]

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/ui/git/git_history_list.hpp"
#include "app/widgets/theme/style.hpp"
#include "git_bench_model.hpp"
#include "support/flags.hpp"
#include "support/samples.hpp"
#include "support/window_root.hpp"
#include "support/xvfb.hpp"
#include "ui/draw_context.hpp"
#include "ui/platform/app.hpp"
#include "ui/platform/render_thread.hpp"
#include "ui/platform/window.hpp"

namespace {

using namespace quarn;
using namespace quarn::bench::git_panel;
using app::ui::git::GitPanel;
using Clock = std::chrono::steady_clock;
namespace protocol = core::protocol;

std::size_t g_commits = 50000;
std::size_t g_pages = 500;
int g_frames = 300;
using namespace std::chrono_literals;

std::string fake_hash(std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string h(40, '0');
    std::uint64_t x = n * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i < 40; ++i) {
        if (i % 16 == 0) x ^= x >> 29, x *= 0xBF58476D1CE4E5B9ull;
        h[i] = kHex[(x >> ((i % 16) * 4)) & 15];
    }
    return h;
}

// The log newest first: every fiftieth commit a merge of a two-commit side line forked from the previous
// main-line commit.
const std::vector<core::GitCommitInfo>& history() {
    static const std::vector<core::GitCommitInfo> log = [] {
        std::vector<core::GitCommitInfo> oldest_first;
        oldest_first.reserve(g_commits);
        auto add = [&](std::string message, std::vector<std::string> parents) {
            const std::size_t n = oldest_first.size();
            core::GitCommitInfo c;
            c.hash = fake_hash(n);
            c.message = std::move(message);
            c.author = "Bench";
            c.date = std::to_string(n % 59 + 1) + " minutes ago";
            c.exact_time = "2020-09-13 12:" + std::to_string(10 + n % 50) + ":00 +0000";
            c.parents = std::move(parents);
            oldest_first.push_back(std::move(c));
            return oldest_first.back().hash;
        };
        std::string main_tip = add("initial tree", {});
        while (oldest_first.size() < g_commits) {
            const std::size_t made = oldest_first.size() + 1;
            if (made % 50 == 0 && made + 3 <= g_commits) {
                const std::string s1 = add("side " + std::to_string(made) + ".0", {main_tip});
                const std::string s2 = add("side " + std::to_string(made) + ".1", {s1});
                main_tip = add("merge side " + std::to_string(made), {main_tip, s2});
                continue;
            }
            main_tip =
                add("change " + std::to_string(made) + "\n\nBody of change " + std::to_string(made) + ".",
                    {main_tip});
        }
        return std::vector<core::GitCommitInfo>(oldest_first.rbegin(), oldest_first.rend());
    }();
    return log;
}

// Page `k` of the log as the server answers it: the first without a commit, later ones starting at the
// commit asked after (so each repeats the last one shown).
protocol::Message page(std::size_t k) {
    const auto& all = history();
    const std::size_t size = all.size() / g_pages;
    protocol::GitLogList list;
    list.session_id = model().session;
    list.repo_root = "/repo";
    std::size_t from = k * size;
    if (k > 0) {
        list.commit = all[from - 1].hash;
        from -= 1;
    }
    const std::size_t to = k + 1 == g_pages ? all.size() : (k + 1) * size;
    list.commits.assign(all.begin() + static_cast<std::ptrdiff_t>(from),
                        all.begin() + static_cast<std::ptrdiff_t>(to));
    return protocol::Message(std::move(list));
}

// What the list works out before the next paint: the graph and the row tops.
void settle(GitPanel& panel) {
    panel.history_list().ensure_graph_meta();
    panel.history_list().ensure_height_cache();
}

void BM_CopyCommits(benchmark::State& state) {
    const auto& all = history();
    for (auto _ : state) {
        const auto start = Clock::now();
        std::vector<core::GitCommitInfo> copy;
        copy.reserve(all.size());
        for (const auto& c : all)
            copy.push_back(c);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(copy.data());
        bench::note(state, "copy", seconds);
    }
}

void BM_LoadPages(benchmark::State& state) {
    auto& m = model();
    (void)history();
    for (auto _ : state) {
        auto panel = make_panel();
        for (std::size_t k = 0; k + 1 < g_pages; ++k) {
            apply(*panel, page(k));
            settle(*panel);
            m.drain();
        }
        auto last = page(g_pages - 1);
        const auto start = Clock::now();
        apply(*panel, std::move(last));
        settle(*panel);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        bench::note(state, "last page", seconds);
        m.drain();
        state.counters["rows"] = static_cast<double>(panel->history_list().items().size());
    }
}

void BM_PaintFrame(benchmark::State& state) {
    auto& m = model();
    const auto n = static_cast<std::size_t>(state.range(0));
    auto panel = make_panel();
    const auto& all = history();
    protocol::GitLogList list;
    list.session_id = m.session;
    list.repo_root = "/repo";
    list.commits.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())));
    apply(*panel, protocol::Message(std::move(list)));
    m.drain();
    time_frames(state, *panel, "frame " + std::to_string(n));
}

// Wheel scrolling through the history, and the same frames of the empty history, in a window of their own.
class Frames {
public:
    static constexpr int kWidth = 400, kHeight = 900;

    explicit Frames(ui::platform::PlatformApp& app) : frames_(app, "quarn-git-history-bench", kWidth, kHeight) {}

    void show(const std::vector<core::GitCommitInfo>& commits) {
        std::vector<app::ui::git::GitHistoryItem> items;
        items.reserve(commits.size());
        for (const auto& c : commits)
            items.push_back(app::ui::git::GitHistoryItem::from(c));
        frames_.view().replace_items(std::move(items));
        frames_.view().set_scroll_offset(0);
    }
    // `g_frames` wheel notches; the empty history has nothing to scroll.
    void scroll(const std::string& name) {
        frames_.settle();
        frames_.scroll(name, g_frames, [](ui::EventResult r) { return r == ui::EventResult::Handled; });
    }

private:
    bench::WheelFrames<app::ui::git::GitHistoryList> frames_;
};

void scroll_frames() {
    bench::Xvfb xvfb("800x1000x24");
    auto app = ui::platform::PlatformApp::start();
    if (!app) throw std::runtime_error(app.error());
    Frames frames(**app);
    // Alternating, so that a change of the machine's load touches both.
    for (int round = 0; round < 3; ++round) {
        frames.show({});
        frames.scroll("empty scroll frame");
        frames.show(history());
        frames.scroll("history scroll frame");
    }
}

void print_p99(const char* what, const std::string& mine, const std::string& anchor, double target) {
    const double a = bench::samples().percentile(anchor, 0.99), b = bench::samples().percentile(mine, 0.99);
    if (a <= 0 || b <= 0) return;
    std::printf("%s: p99 %.2f ms against %.2f ms, ratio %.2fx (target <= %.1fx)\n", what, b, a, b / a,
                target);
}

void register_all() {
    const auto timed = bench::register_timed;
    // Anchors and subjects alternate, so that a change of the machine's load touches both.
    for (int round = 0; round < 3; ++round) {
        timed("BM_CopyCommits", BM_CopyCommits, 0, 10);
        timed("BM_LoadPages", BM_LoadPages, 0, 2);
        timed("BM_PaintFrame", BM_PaintFrame, 100, 200);
        timed("BM_PaintFrame", BM_PaintFrame, static_cast<std::int64_t>(g_commits), 200);
    }
}

void print_summary() {
    std::printf("\n");
    bench::print_ratio("last page's append vs copying every commit", "last page", "copy", 5.0, "ms");
    bench::print_ratio("panel frame, all commits vs 100", "frame " + std::to_string(g_commits), "frame 100",
                       1.2, "us");
    print_p99("wheel scrolling frame vs the empty history", "history scroll frame", "empty scroll frame",
              1.5);
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_flags(argc, argv,
                      {{"--commits=", [](const std::string& v) { g_commits = std::stoul(v); }},
                       {"--pages=", [](const std::string& v) { g_pages = std::stoul(v); }},
                       {"--frames=", [](const std::string& v) { g_frames = std::stoi(v); }}});
    benchmark::Initialize(&argc, argv);
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    try {
        scroll_frames();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "git_history_bench: %s\n", e.what());
        return 1;
    }
    print_summary();
    return 0;
}
