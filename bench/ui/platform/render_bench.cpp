// Renders a full 200 × 60 terminal-like grid of styled text runs per frame through the whole path
// (recording, hand-off, GL replay on the render thread, resolve and present) and reports frames per
// second and the process's CPU time per frame. Under Xvfb that is Mesa's software rasteriser, whose
// threads count towards the CPU time. Starts its own Xvfb when DISPLAY is not set.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/draw_context.hpp"
#include "ui/platform/app.hpp"
#include "ui/platform/render_thread.hpp"
#include "ui/platform/window.hpp"

extern char** environ;

namespace {

using namespace quarn::ui;
using namespace quarn::ui::platform;

constexpr int kCols = 200;
constexpr int kRows = 60;

pid_t g_xvfb = -1;

bool ensure_display() {
    if (std::getenv("DISPLAY")) return true;
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", "3",  "-screen", "0",
                                     "1920x1200x24",  "-nolisten",  "tcp"};
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&g_xvfb, argv[0].c_str(), &fa, nullptr, args.data(), environ) != 0) return false;
    close(fds[1]);
    std::string num;
    char buf[16];
    pollfd p{fds[0], POLLIN, 0};
    while (num.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        num.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    while (!num.empty() && num.back() == '\n')
        num.pop_back();
    if (num.empty()) return false;
    setenv("DISPLAY", (":" + num).c_str(), 1);
    return true;
}

// One frame of the grid: per row four background runs and two cell runs (regular and bold), each
// with ten colour runs; the characters shift every frame as scrolling output would.
std::vector<DrawCommand> grid_frame(float cell_w, int cell_h, int frame) {
    static const Color palette[10] = {Color::rgba(230, 230, 230), Color::rgba(255, 85, 85),
                                      Color::rgba(80, 250, 123),  Color::rgba(241, 250, 140),
                                      Color::rgba(189, 147, 249), Color::rgba(255, 121, 198),
                                      Color::rgba(139, 233, 253), Color::rgba(255, 184, 108),
                                      Color::rgba(98, 114, 164),  Color::rgba(248, 248, 242)};
    auto ctx = DrawContext::begin_recording(1.0f);
    auto& c = *ctx;
    const auto mono = intern_font_family("DejaVu Sans Mono");
    c.fill_rect(Rect{0, 0, static_cast<int>(cell_w * kCols) + 1, cell_h * kRows}, Color::rgba(30, 30, 36));
    for (int row = 0; row < kRows; ++row) {
        const int y = row * cell_h;
        for (int b = 0; b < 4; ++b) {
            const int x0 = static_cast<int>(cell_w * static_cast<float>((row * 7 + b * 50) % kCols));
            c.fill_rect(Rect{x0, y, static_cast<int>(cell_w * 12), cell_h}, Color::rgba(50 + b * 20, 40, 60));
        }
        for (int half = 0; half < 2; ++half) {
            auto text = std::make_shared<std::string>();
            auto widths = std::make_shared<std::vector<std::uint16_t>>(kCols / 2, 1);
            auto colors = std::make_shared<std::vector<Color>>();
            for (int col = 0; col < kCols / 2; ++col) {
                *text += static_cast<char>(33 + (row * 31 + col + half * 17 + frame) % 94);
                colors->push_back(palette[(col / 10 + row + half) % 10]);
            }
            c.set_font(mono, 13.0f, half == 1);
            c.push_command(
                cmd::DrawCellRun{cell_w,
                                 Rect{static_cast<int>(cell_w * static_cast<float>(half * kCols / 2)), y,
                                      static_cast<int>(cell_w * kCols / 2) + 1, cell_h},
                                 text, widths, colors});
        }
    }
    return std::move(c).finish_recording();
}

// The window system starts once per process: it cannot be started again after it stopped.
std::unique_ptr<PlatformApp> g_app;

struct GridWindow {
    std::optional<Window> window;
    float cell_w = 0;
    int cell_h = 17;
    Size size;
};

// The platform started and a window the size of the grid, shown; nothing (the benchmark skipped) when
// there is no display.
std::optional<GridWindow> open_grid_window(benchmark::State& state) {
    if (!ensure_display()) {
        state.SkipWithError("no X display and Xvfb could not be started");
        return std::nullopt;
    }
    if (!g_app) {
        auto app = PlatformApp::start();
        if (!app) {
            state.SkipWithError(app.error().c_str());
            return std::nullopt;
        }
        g_app = std::move(*app);
    }
    GridWindow g;
    auto measure = DrawContext::new_measuring();
    measure.set_font(intern_font_family("DejaVu Sans Mono"), 13.0f, false);
    g.cell_w = measure.measure_text("M").width;
    WindowBuilder b;
    b.width = static_cast<int>(g.cell_w * kCols) + 1;
    b.height = g.cell_h * kRows;
    b.position = std::make_pair(0, 0);
    g.window.emplace(*b.build());
    g.window->show();
    g_app->pump_events(std::chrono::milliseconds(0));
    g.size = g.window->size();
    return g;
}

void BM_TerminalGrid(benchmark::State& state) {
    auto grid = open_grid_window(state);
    if (!grid) return;
    auto& [window, cell_w, cell_h, size] = *grid;
    Window& w = *window;
    int frame = 0;
    // Warm-up: glyphs into the atlas, programs built.
    FORCE_SYNC_FRAMES = true;
    w.submit_frame(grid_frame(cell_w, cell_h, frame++), size.w, size.h);
    for (auto _ : state) {
        w.submit_frame(grid_frame(cell_w, cell_h, frame++), size.w, size.h);
    }
    FORCE_SYNC_FRAMES = false;
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["runs_per_frame"] = kRows * 2;
    w.close();
}
BENCHMARK(BM_TerminalGrid)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(3.0);

// A key typed and erased on a full grid: every frame adds or takes away one cell's run, so that only that
// cell is redrawn and presented, as an echo is.
void BM_TypedCell(benchmark::State& state) {
    auto grid = open_grid_window(state);
    if (!grid) return;
    auto& [window, cell_w, cell_h, size] = *grid;
    Window& w = *window;
    const std::vector<DrawCommand> erased = grid_frame(cell_w, cell_h, 0);
    std::vector<DrawCommand> typed = erased;
    typed.push_back(cmd::SetFont{false, 13.0f, intern_font_family("DejaVu Sans Mono")});
    typed.push_back(cmd::DrawCellRun{
        cell_w, Rect{static_cast<int>(cell_w * 2), 30 * cell_h, static_cast<int>(cell_w) + 1, cell_h},
        std::make_shared<std::string>("x"), std::make_shared<std::vector<std::uint16_t>>(1, 1),
        std::make_shared<std::vector<Color>>(1, Color::rgba(230, 230, 230))});
    FORCE_SYNC_FRAMES = true;
    w.submit_frame(erased, size.w, size.h);
    bool odd = false;
    for (auto _ : state) {
        odd = !odd;
        w.submit_frame(odd ? typed : erased, size.w, size.h);
    }
    FORCE_SYNC_FRAMES = false;
    w.close();
}
BENCHMARK(BM_TypedCell)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(3.0);

// Recording alone (the UI thread's share of a frame).
void BM_RecordGrid(benchmark::State& state) {
    int frame = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(grid_frame(8.0f, 17, frame++));
}
BENCHMARK(BM_RecordGrid)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_app.reset();
    if (g_xvfb > 0) {
        kill(g_xvfb, SIGTERM);
        waitpid(g_xvfb, nullptr, 0);
    }
    return 0;
}
