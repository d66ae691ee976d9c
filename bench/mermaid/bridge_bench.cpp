// The first layout of a 2,000-node flowchart on the UI thread (parse, layout with a drawing context's
// measurer, conversion to primitives, cached) against one painted frame of the cached diagram (its
// primitives recorded into a drawing context at scale 1), the anchor of the same run.

#include <benchmark/benchmark.h>

#include "app/ui/markdown/diagram_bridge.hpp"
#include "mermaid/chart_gen.hpp"
#include "ui/text_measurer.hpp"

namespace {

namespace md = quarn::app::ui::markdown;

const std::string& chart() {
    static const std::string text = quarn::mermaid::bench::flowchart(2000);
    return text;
}

void install_measurer() {
    static const bool installed = [] {
        quarn::ui::set_text_measurer(std::make_shared<quarn::ui::FixedAdvanceTextMeasurer>());
        return true;
    }();
    (void)installed;
}

void BM_FirstLayout2000(benchmark::State& state) {
    install_measurer();
    int round = 0;
    for (auto _ : state) {
        // A comment line makes a new cache key for the same diagram: every round is a first layout.
        benchmark::DoNotOptimize(md::diagram_for(chart() + "%% " + std::to_string(round++)));
    }
}
BENCHMARK(BM_FirstLayout2000)->Unit(benchmark::kMillisecond);

void BM_PaintCached2000(benchmark::State& state) {
    install_measurer();
    const auto diagram = md::diagram_for(chart());
    const auto theme = quarn::app::widgets::ThemeColors{};
    for (auto _ : state) {
        auto ctx = quarn::ui::DrawContext::begin_recording(1.0f);
        md::draw_prims(*ctx, *diagram->model, 1.0f, 0, 0, theme);
        benchmark::DoNotOptimize(std::move(*ctx).finish_recording());
    }
}
BENCHMARK(BM_PaintCached2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
