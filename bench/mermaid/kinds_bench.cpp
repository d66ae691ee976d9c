// Parse and layout of generated sequence diagrams (100 and 400 messages), class diagrams (50 and 200
// classes) and gantt charts (100 and 1,000 tasks) with a fixed measurer; the growth from the smaller to
// the larger size of each kind is what the figures are read for. `kinds_bench --chart KIND N` prints the
// diagram of that kind and size instead, for the reference run in Chromium.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>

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

struct Random {
    std::uint32_t seed = 12345;
    std::uint32_t next() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    }
};

// Eight participants, messages between pseudo-random pairs, a note every 20 and a loop every 50.
std::string sequence(int n) {
    Random r;
    std::string text = "sequenceDiagram\n";
    for (int i = 0; i < n; ++i) {
        if (i % 50 == 0) text += "loop batch " + std::to_string(i / 50) + "\n";
        const auto a = r.next() % 8, b = r.next() % 8;
        text += "    P" + std::to_string(a) + (i % 3 ? "->>" : "-->>") + "P" + std::to_string(b) +
                ": message " + std::to_string(i) + "\n";
        if (i % 20 == 19) text += "    Note over P" + std::to_string(a) + ": checkpoint\n";
        if (i % 50 == 49 || i == n - 1) text += "end\n";
    }
    return text;
}

// Classes with a few members each, related to earlier classes by mixed relation kinds.
std::string classes(int n) {
    Random r;
    static constexpr const char* kinds[] = {"<|--", "*--", "o--", "-->", "..>", "--"};
    std::string text = "classDiagram\n";
    for (int i = 0; i < n; ++i) {
        text += "class C" + std::to_string(i) + " {\n    +int id\n    +String name" + std::to_string(i) +
                "\n    +update()\n}\n";
    }
    for (int i = 1; i < n; ++i) {
        const int span = 1 + static_cast<int>(r.next() % 10);
        const int from = i - span < 0 ? 0 : i - span;
        text += "C" + std::to_string(from) + " " + kinds[r.next() % 6] + " C" + std::to_string(i) +
                (i % 6 == 0 ? " : uses\n" : "\n");
    }
    return text;
}

// Tasks in sections of ten, each after the one before, every fifth one dated.
std::string gantt(int n) {
    std::string text = "gantt\ntitle Plan\ndateFormat YYYY-MM-DD\n";
    for (int i = 0; i < n; ++i) {
        if (i % 10 == 0) text += "section S" + std::to_string(i / 10) + "\n";
        text += "Task " + std::to_string(i) + " : t" + std::to_string(i) + ", ";
        text += i % 5 == 0 ? "2024-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) : "after x";
        text += ", " + std::to_string(1 + i % 4) + "d\n";
    }
    return text;
}

void run(benchmark::State& state, const std::string& text) {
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

void BM_Sequence(benchmark::State& state) {
    run(state, sequence(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_Sequence)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);

void BM_Class(benchmark::State& state) {
    run(state, classes(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_Class)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_Gantt(benchmark::State& state) {
    run(state, gantt(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_Gantt)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--chart") == 0) {
        const int n = std::atoi(argv[3]);
        const std::string_view kind = argv[2];
        if (kind == "sequence")
            std::cout << sequence(n);
        else if (kind == "class")
            std::cout << classes(n);
        else if (kind == "gantt")
            std::cout << gantt(n);
        else
            return 2;
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
