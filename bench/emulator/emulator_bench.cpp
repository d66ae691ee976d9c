// Throughput of the emulator on generated terminal output, next to libvterm's screen layer on the
// same bytes and size; plus the memory of a full scrollback, its reflow time and snapshot time.
//
// Corpora come from gen_corpus.py (`cmake --build build --target emulator_bench_corpus` writes them next
// to this program); the folder can be overridden with QUARN_EMULATOR_CORPUS.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <vterm.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>

#include "emulator/terminal.hpp"

namespace {

// The corpus benchmarks give both emulators this size; the memory, reflow and snapshot benchmarks
// use 50 by 200 instead.
constexpr std::uint16_t kRows = 50;
constexpr std::uint16_t kCols = 160;
constexpr std::size_t kChunk = 64 * 1024;
// libvterm is about a hundred times slower: it gets a slice of each corpus so a run stays short.
constexpr std::size_t kVtermSlice = 8 * 1024 * 1024;

// Reads a corpus once and keeps it for the rest of the run. A file that cannot be read yields an
// empty string, which is cached too, and callers test for that. Map entries don't move on
// insertion, so returned references stay valid.
const std::string& corpus(const std::string& name) {
    static std::map<std::string, std::string> cache;
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    const char* dir = std::getenv("QUARN_EMULATOR_CORPUS");
    std::string path = std::string(dir ? dir : QUARN_EMULATOR_CORPUS_DIR) + "/" + name + ".vt";
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return cache.emplace(name, std::move(data)).first->second;
}

void BM_Quarn(benchmark::State& state, const char* name) {
    const std::string& data = corpus(name);
    if (data.empty()) {
        state.SkipWithError("corpus missing: build emulator_bench_corpus");
        return;
    }
    for (auto _ : state) {
        // A new terminal per iteration makes each pass start from the same state; building and
        // destroying it is part of the time.
        quarn::emulator::Terminal t(kRows, kCols);
        // Chunks are cut by byte count, so an escape sequence or a multi-byte character may be
        // split between two calls. The last chunk is simply shorter.
        for (std::size_t off = 0; off < data.size(); off += kChunk)
            t.process(std::string_view(data).substr(off, kChunk));
        benchmark::DoNotOptimize(t.cursor_row());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// Accepts a line scrolled off the top and drops it, so libvterm's figure includes no storing of
// scrollback.
int vterm_pushline(int, const VTermScreenCell*, void*) {
    return 1;
}

void BM_Libvterm(benchmark::State& state, const char* name) {
    const std::string& full = corpus(name);
    if (full.empty()) {
        state.SkipWithError("corpus missing: build emulator_bench_corpus");
        return;
    }
    // A corpus shorter than the slice is used whole.
    std::string_view data = std::string_view(full).substr(0, kVtermSlice);
    // libvterm keeps the pointer to this struct, so it must outlive every terminal made in the
    // loop.
    VTermScreenCallbacks callbacks{};
    callbacks.sb_pushline = vterm_pushline;
    for (auto _ : state) {
        VTerm* vt = vterm_new(kRows, kCols);
        vterm_set_utf8(vt, 1);
        VTermScreen* screen = vterm_obtain_screen(vt);
        vterm_screen_set_callbacks(screen, &callbacks, nullptr);
        vterm_screen_enable_altscreen(screen, 1);
        vterm_screen_reset(screen, 1);
        for (std::size_t off = 0; off < data.size(); off += kChunk) {
            std::string_view piece = data.substr(off, kChunk);
            vterm_input_write(vt, piece.data(), piece.size());
        }
        vterm_free(vt);
    }
    // Counts the slice, not the whole corpus, so the bytes per second compare with the other
    // emulator's despite the different amounts.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// A session after 10,000+ lines of 200 columns of text with some colour.
quarn::emulator::Terminal full_session(std::uint16_t rows, std::uint16_t cols) {
    quarn::emulator::Terminal t(rows, cols);
    // The fixed seed gives the same text on every run.
    std::mt19937 rng(7);
    std::string line;
    for (int i = 0; i < 10100; ++i) {
        line.clear();
        if (i % 10 == 0) line += "\x1b[32m";
        // The range is 0x21 to 0x7e: printable characters without spaces or control codes, filling
        // each line to the last column.
        for (int c = 0; c < cols; ++c)
            line.push_back(static_cast<char>(0x21 + rng() % 94));
        if (i % 10 == 0) line += "\x1b[0m";
        line += "\r\n";
        t.process(line);
    }
    return t;
}

void BM_ScrollbackMemory(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t before = mallinfo2().uordblks;
        auto t = std::make_unique<quarn::emulator::Terminal>(full_session(50, 200));
        // Read while the terminal is still alive; the temporaries that built it are already freed,
        // so they don't count in the difference.
        std::size_t after = mallinfo2().uordblks;
        state.counters["heap_MiB"] = static_cast<double>(after - before) / (1024.0 * 1024.0);
        state.counters["scrollback_MiB"] =
            static_cast<double>(t->scrollback_memory_bytes()) / (1024.0 * 1024.0);
        state.counters["scrollback_rows"] = static_cast<double>(t->scrollback_len());
    }
}

// The session is filled outside the timed loop. The width alternates between 120 and 200, so every
// resize changes it and the time averages narrowing and widening. After an odd number of
// iterations the row counter is read at 120 columns.
void BM_Reflow(benchmark::State& state) {
    auto t = full_session(50, 200);
    bool narrow = true;
    for (auto _ : state) {
        t.resize(50, narrow ? 120 : 200);
        narrow = !narrow;
    }
    state.counters["scrollback_rows"] = static_cast<double>(t.scrollback_len());
}

void BM_Snapshot(benchmark::State& state) {
    quarn::emulator::Terminal t(50, 200);
    std::mt19937 rng(9);
    std::string out;
    for (int r = 0; r < 50; ++r) {
        // Each row is addressed directly, counting from 1, so no line feed scrolls the screen.
        out += "\x1b[" + std::to_string(r + 1) + ";1H";
        for (int c = 0; c < 200; ++c) {
            // The colour is set at columns 0, 16, up to 192: 13 times a row, 650 on the screen.
            if (c % 16 == 0) out += "\x1b[38;5;" + std::to_string(rng() % 256) + "m";
            out.push_back(static_cast<char>(0x21 + rng() % 94));
        }
    }
    t.process(out);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string s = t.screen_snapshot();
        bytes = s.size();
        benchmark::DoNotOptimize(s.data());
    }
    state.counters["snapshot_bytes"] = static_cast<double>(bytes);
}

// Each name is both the corpus file's name without ".vt" and part of the benchmark's name. The
// benchmarks keep these pointers, which literals keep valid.
const char* const kCorpora[] = {"dense_ascii", "scrolling_filled", "alt_random", "alt_random_sgr", "unicode"};

int register_all() {
    for (const char* name : kCorpora) {
        benchmark::RegisterBenchmark((std::string("Quarn/") + name).c_str(), BM_Quarn, name)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
        benchmark::RegisterBenchmark((std::string("Libvterm/") + name).c_str(), BM_Libvterm, name)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    }
    benchmark::RegisterBenchmark("ScrollbackMemory/10000x200", BM_ScrollbackMemory)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Reflow/10000x200", BM_Reflow)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Snapshot/50x200", BM_Snapshot)->Unit(benchmark::kMicrosecond);
    return 0;
}
// Initialising this constant registers the benchmarks before main starts; the value itself carries
// nothing.
const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
