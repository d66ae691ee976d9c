// The find-in-files results list, in one run:
//
//  - 10,000 hits in 2,000 files arriving as 200 chunks, each followed by one paint: the cost of the
//    last chunk against the first (the list must not slow down as it grows);
//  - one paint of a list holding 10,000 hits against one holding 30;
//  - highlighting 10,000 result lines (split at the query's matches, as the rows are painted) against
//    `rg --json` printing the same matches over the same files.
//
//   search_results_bench [--rounds=N]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/ui/search/search_result_list.hpp"
#include "support/work_dir.hpp"
#include "ui/text_measurer.hpp"

namespace {

using namespace quarn;
using app::ui::search::SearchFileResult;
using app::ui::search::SearchResultList;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kFiles = 2000, kHitsPerFile = 5, kChunks = 200;

std::string line_of(std::size_t file, std::size_t hit) {
    return "    let value_" + std::to_string(hit) + " = compute_needle(item_" + std::to_string(file) +
           ") + needle_count; // keep the needle here";
}

std::vector<SearchFileResult> make_results() {
    std::vector<SearchFileResult> out;
    for (std::size_t f = 0; f < kFiles; ++f) {
        SearchFileResult r{"file" + std::to_string(f) + ".rs",
                           "src/dir" + std::to_string(f % 40) + "/file" + std::to_string(f) + ".rs",
                           {}};
        for (std::size_t h = 0; h < kHitsPerFile; ++h)
            r.matches.emplace_back(static_cast<std::uint32_t>(h * 7 + 1), line_of(f, h));
        out.push_back(std::move(r));
    }
    return out;
}

double paint_ms(SearchResultList& list) {
    const auto start = Clock::now();
    auto ctx = *ui::DrawContext::begin_recording(1.0f);
    list.paint(ctx);
    auto commands = std::move(ctx).finish_recording();
    benchmark::DoNotOptimize(commands);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs a command and reads its output whole.
std::size_t output_bytes(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return 0;
    char buffer[65536];
    std::size_t total = 0;
    while (const std::size_t n = fread(buffer, 1, sizeof buffer, pipe))
        total += n;
    pclose(pipe);
    return total;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::stoi(a.substr(9)));
    }
    ui::set_text_measurer(std::make_shared<ui::FixedAdvanceTextMeasurer>());
    const auto results = make_results();
    const app::app_state::SearchConditions conditions{"needle", false, false, false};
    const std::size_t per_chunk = kFiles / kChunks;

    // Chunks: each arrives as the panel hands it over (the new files only), then one paint.
    std::vector<double> first, last;
    for (int round = 0; round < rounds; ++round) {
        SearchResultList list(ui::WindowId{1});
        list.register_children();
        list.arrange(ui::Rect{0, 0, 300, 800});
        list.set_results({}, true, conditions);
        for (std::size_t c = 0; c < kChunks; ++c) {
            const auto start = Clock::now();
            std::vector<SearchFileResult> chunk(
                results.begin() + static_cast<std::ptrdiff_t>(c * per_chunk),
                results.begin() + static_cast<std::ptrdiff_t>((c + 1) * per_chunk));
            list.append_results(chunk);
            paint_ms(list);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (c == 0) first.push_back(ms);
            if (c == kChunks - 1) last.push_back(ms);
        }
    }
    const double first_ms = median(first), last_ms = median(last);
    std::printf("chunk 1 of %zu (10 files, 50 hits) + paint: %.3f ms\n", kChunks, first_ms);
    std::printf("chunk %zu (list of 10,000 hits) + paint:     %.3f ms  ratio %.2f (target <= 2)\n", kChunks,
                last_ms, last_ms / first_ms);

    // Painting with 10,000 hits against 30 (6 files), after a first paint that builds the caches.
    std::vector<double> small_ms, big_ms;
    for (int round = 0; round < rounds; ++round) {
        SearchResultList small(ui::WindowId{1}), big(ui::WindowId{1});
        for (auto* l : {&small, &big}) {
            l->register_children();
            l->arrange(ui::Rect{0, 0, 300, 800});
        }
        small.set_results({results.begin(), results.begin() + 6}, true, conditions);
        big.set_results(results, true, conditions);
        paint_ms(small);
        paint_ms(big);
        for (int k = 0; k < 20; ++k) {
            small_ms.push_back(paint_ms(small));
            big_ms.push_back(paint_ms(big));
        }
    }
    const double ps = median(small_ms), pb = median(big_ms);
    std::printf("paint, 30 hits:     %.3f ms\npaint, 10,000 hits: %.3f ms  ratio %.2f (target <= 1.5)\n", ps,
                pb, pb / ps);

    // Highlighting every line against ripgrep printing the same matches as JSON.
    const fs::path dir = bench::work_dir("search-results-bench") / "files";
    fs::create_directories(dir);
    for (std::size_t f = 0; f < kFiles; ++f) {
        std::ofstream out(dir / ("file" + std::to_string(f) + ".rs"));
        for (std::size_t h = 0; h < kHitsPerFile; ++h)
            out << line_of(f, h) << "\n";
    }
    std::vector<double> ours, rg;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        std::size_t pieces = 0;
        // As the groups do: one expression per file, every line split with it.
        for (const auto& r : results) {
            const auto regex = app::ui::search::highlight_regex(conditions);
            for (const auto& [line, text] : r.matches)
                pieces += app::ui::search::split_highlights(app::ui::search::shown_line_text(text),
                                                            regex ? &*regex : nullptr)
                              .size();
        }
        benchmark::DoNotOptimize(pieces);
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        start = Clock::now();
        const auto bytes =
            output_bytes("rg --json --ignore-case --fixed-strings needle '" + dir.string() + "'");
        benchmark::DoNotOptimize(bytes);
        rg.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const double o = median(ours), a = median(rg);
    std::printf("highlight 10,000 lines: %.2f ms; rg --json over the files: %.2f ms; ratio %.2f\n", o, a,
                o / a);
    return 0;
}
