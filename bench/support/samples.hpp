#pragma once
// Timings a benchmark program collects by name, and the order statistics its summary prints.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace quarn::bench {

// The value at fraction `p` (0 to 1) of the sorted values, by nearest rank; 0 when there are none.
inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(static_cast<double>(values.size()) * p);
    return values[std::min(values.size() - 1, rank)];
}

inline double median(std::vector<double> values) {
    return percentile(std::move(values), 0.5);
}

// Samples kept by name for the whole run, in the unit the program chose.
class Samples {
public:
    void add(const std::string& name, double value) { all_[name].push_back(value); }
    bool has(const std::string& name) const { return all_.contains(name); }
    // The samples of `name`; empty when none was taken.
    const std::vector<double>& of(const std::string& name) const {
        static const std::vector<double> kNone;
        const auto it = all_.find(name);
        return it == all_.end() ? kNone : it->second;
    }
    double percentile(const std::string& name, double p) const { return bench::percentile(of(name), p); }
    double median(const std::string& name) const { return percentile(name, 0.5); }

private:
    std::map<std::string, std::vector<double>> all_;
};

// The program's one store.
inline Samples& samples() {
    static Samples store;
    return store;
}

// One timed iteration: `seconds` is the library's manual time, and is kept under `name` times `scale`
// (1e3 keeps milliseconds).
inline void note(benchmark::State& state, const std::string& name, double seconds, double scale = 1e3) {
    samples().add(name, seconds * scale);
    state.SetIterationTime(seconds);
}

// Registers `fn` with `arg` for a fixed number of iterations whose times `note` sets.
inline void register_timed(const char* name, void (*fn)(benchmark::State&), std::int64_t arg,
                           int iterations) {
    benchmark::RegisterBenchmark(name, fn)
        ->Arg(arg)
        ->Iterations(iterations)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
}

// Prints the median of `mine` against that of `anchor` and their ratio beside its target; nothing when
// either has no samples.
inline void print_ratio(const char* what, const std::string& mine, const std::string& anchor, double target,
                        const char* unit, int precision = 2) {
    const double a = samples().median(anchor), b = samples().median(mine);
    if (a <= 0 || b <= 0) return;
    std::printf("%s: %.*f %s against %.*f %s, ratio %.2fx (target <= %.1fx)\n", what, precision, b, unit,
                precision, a, unit, b / a, target);
}

}  // namespace quarn::bench
