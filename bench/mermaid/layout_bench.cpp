// Parse and layout of generated flowcharts of 50, 200, 800 and 2,000 nodes with a fixed measurer.
// `layout_bench --chart N` prints the chart of N nodes instead, for the reference run in Chromium
// (compare.mjs runs both in one go and prints the ratios).

#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>

#include "mermaid/chart_gen.hpp"
#include "mermaid/layout/layout.hpp"
#include "mermaid/parser/parse.hpp"

namespace {

namespace m = quarn::mermaid;

class Measurer final : public m::output::TextMeasurer {
public:
    std::pair<float, float> measure_line(std::string_view text, float font_size) const override {
        return {0.55f * font_size * static_cast<float>(text.size()), 1.2f * font_size};
    }
};

void BM_ParseLayout(benchmark::State& state) {
    const std::string text = m::bench::flowchart(static_cast<int>(state.range(0)));
    const Measurer measurer;
    for (auto _ : state) {
        auto parsed = m::parser::parse(text);
        if (!parsed) {
            state.SkipWithError(parsed.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(m::layout::layout(*parsed, m::layout::LayoutStyle{}, measurer));
    }
}
BENCHMARK(BM_ParseLayout)->Arg(50)->Arg(200)->Arg(800)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_Parse(benchmark::State& state) {
    const std::string text = m::bench::flowchart(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(m::parser::parse(text));
}
BENCHMARK(BM_Parse)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--chart") == 0) {
        std::cout << m::bench::flowchart(std::atoi(argv[2]));
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
