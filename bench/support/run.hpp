#pragma once
// Runs a benchmark program's registered benchmarks under Google Benchmark.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <exception>
#include <optional>

namespace quarn::bench {

// Initialises the library with what is left of argv and runs the selected benchmarks: 0, or 1 when one
// threw (reported under `program`); nothing when an argument was not understood (the library said so).
inline std::optional<int> run_benchmarks(int& argc, char** argv, const char* program) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return std::nullopt;
    int status = 0;
    try {
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        status = 1;
    }
    benchmark::Shutdown();
    return status;
}

}  // namespace quarn::bench
