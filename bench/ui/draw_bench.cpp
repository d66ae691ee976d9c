// Painting must stay cheap on the UI thread (one vector push per call, shared payloads) and the
// render thread rebuilds every shape's triangles each frame. These measure both for frames shaped
// like the application's: a terminal grid of cell runs, and a panel of widgets.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "ui/draw_context.hpp"
#include "ui/tessellation.hpp"

namespace {

using namespace quarn::ui;

// A 200 × 60 terminal: per row a background run, a cell run of shared text, widths and colours.
void BM_RecordTerminalFrame(benchmark::State& state) {
    auto measurer = std::make_shared<FixedAdvanceTextMeasurer>();
    const auto text = std::make_shared<const std::string>(200, 'x');
    const auto widths = std::make_shared<const std::vector<std::uint16_t>>(200, 1);
    const auto colors = std::make_shared<const std::vector<Color>>(200, Color{0xffe0e0e0});
    for (auto _ : state) {
        auto ctx = DrawContext::begin_recording(2.0f, measurer);
        ctx->set_font(intern_font_family("Mono"), 13.0f, false);
        for (int row = 0; row < 60; ++row) {
            ctx->fill_rect({0, row * 18, 1600, 18}, Color{0xff101010});
            ctx->push_command(cmd::DrawCellRun{8.0f, {0, row * 18, 1600, 18}, text, widths, colors});
        }
        ctx->fill_rect({8 * 40, 18 * 30, 8, 18}, Color{0xffffffff});
        auto list = std::move(*ctx).finish_recording();
        benchmark::DoNotOptimize(list.data());
    }
    state.SetItemsProcessed(state.iterations() * 122);
}
BENCHMARK(BM_RecordTerminalFrame);

std::vector<DrawCommand> widget_panel() {
    auto ctx = DrawContext::begin_recording(2.0f, std::make_shared<FixedAdvanceTextMeasurer>());
    for (int i = 0; i < 50; ++i) {
        const Rect r{10, 10 + i * 30, 200, 26};
        ctx->fill_rounded_rect(r, 6, Color{0xff303030});
        ctx->stroke_rounded_rect(r, 6, Color{0xff505050});
        ctx->fill_circle(220, r.y + 13, 5, Color{0xff00a0ff});
        ctx->stroke_arc(240, r.y + 13, 8, 0.0f, 270.0f, Color{0xffffffff});
        ctx->draw_line(10, r.y + 28, 210, r.y + 28, Color{0xff404040});
        ctx->draw_text_ex("item", r, 0);
    }
    const PointF edge[] = {{0, 0}, {100, 40}, {200, 10}, {300, 80}};
    ctx->stroke_polyline(edge, Color{0xffff8000}, 1.5f, LineDash{4, 2, 0});
    return std::move(*ctx).finish_recording();
}

void BM_TessellateWidgetPanel(benchmark::State& state) {
    const auto commands = widget_panel();
    ShapeMesh mesh;
    std::size_t vertices = 0;
    for (auto _ : state) {
        vertices = 0;
        for (const auto& c : commands) {
            if (tessellate(c, mesh)) vertices += mesh.vertices.size();
        }
        benchmark::DoNotOptimize(vertices);
    }
    state.counters["vertices/frame"] = static_cast<double>(vertices);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(commands.size()));
}
BENCHMARK(BM_TessellateWidgetPanel);

}  // namespace

BENCHMARK_MAIN();
