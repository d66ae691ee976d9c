// Uploads and downloads through the application's transfer list over loopback, against `cp -r` of the
// same tree in the same run (the ceiling):
//
//  - one large file (1 GiB by default), also dragged out (a download into a drag-out staging folder);
//  - many small files (10,000 of 4 KiB by default).
//
// Each direction runs end to end: start_upload / start_download until the task is done.
//
//   transfers_bench [--server=PATH] [--large-mib=N] [--files=N] [benchmark flags]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>

#include "app/app_state/transfer.hpp"
#include "support/app_model.hpp"
#include "support/flags.hpp"
#include "support/samples.hpp"
#include "support/work_dir.hpp"

namespace {

using namespace quarn;
using app::app_state::AppState;
using app::app_state::TransferState;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The defaults hold until parse_flags overwrites them. The trees and the model read these values
// once, on first use, so a later change would not reach them.
struct Settings {
    std::string server = QUARN_SERVER_BINARY;
    std::size_t large_mib = 1024;
    std::size_t files = 10000;
};
Settings& settings() {
    static Settings s;
    return s;
}

const fs::path& work_dir() {
    return bench::work_dir("transfers-bench");
}

// <work>/large/large.bin
const fs::path& large_tree() {
    // The static initialiser runs once, so the upload, download, drag-out and cp benchmarks share
    // one tree. They must leave it unmodified.
    static const fs::path tree = [] {
        const fs::path t = work_dir() / "large";
        fs::create_directories(t);
        std::ofstream out(t / "large.bin", std::ios::binary);
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < settings().large_mib; ++i) {
            // Only the first byte of each 512-byte stretch is rewritten; the rest stay zero. The
            // value wraps at 256 and shifts by 31 per block: in block 1, offset 1024 gets 31 + 2 =
            // 33.
            for (std::size_t j = 0; j < block.size(); j += 512)
                block[j] = static_cast<char>(i * 31 + j / 512);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        return t;
    }();
    return tree;
}

// <work>/small/dir-<k>/file-<i>: 100 folders of 4 KiB files.
const fs::path& small_tree() {
    static const fs::path tree = [] {
        const fs::path t = work_dir() / "small";
        std::string content(4096, 'x');
        for (std::size_t i = 0; i < settings().files; ++i) {
            // Files are dealt out round-robin: file 205 goes to dir-5.
            const fs::path dir = t / ("dir-" + std::to_string(i % 100));
            // The first 100 indices meet each folder once, so a folder exists before its first
            // file is opened. With fewer than 100 files, only that many folders appear.
            if (i < 100) fs::create_directories(dir);
            content[0] = static_cast<char>('a' + i % 26);
            // The temporary stream closes at the end of the statement, so no descriptors pile up
            // over thousands of files.
            std::ofstream(dir / ("file-" + std::to_string(i)), std::ios::binary) << content;
        }
        return t;
    }();
    return tree;
}

// The name is the key under which print_summary looks the median up again, such as "up large";
// both sides must build it alike.
void note(benchmark::State& state, const std::string& name, double seconds) {
    bench::note(state, name, seconds, 1);  // kept in seconds
}
double median(const std::string& name) {
    return bench::samples().median(name);
}

// An optional rather than a plain static, so that main can destroy the model at a chosen moment,
// before the summary.
std::optional<bench::Model>& model_slot() {
    static std::optional<bench::Model> m;
    return m;
}
bench::Model& model() {
    auto& slot = model_slot();
    // Built on the first transfer, after the flags are parsed, so --server takes effect. A run of
    // only the cp benchmarks never creates a model.
    if (!slot) slot.emplace(settings().server, work_dir() / "model", 24, 80);
    return *slot;
}

// A fresh, empty destination folder.
fs::path fresh(const std::string& name) {
    const fs::path p = work_dir() / "out" / name;
    // Earlier iterations use the same name, so their output is deleted first. Callers do this
    // before their clock starts.
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

// Runs a transfer until its task is no longer running; its seconds, or a negative value on failure.
template <class Start>
double run_transfer(Start start) {
    auto& m = model();
    {
        auto s = m.model();
        // Leaves the new transfer as tasks[0], the entry the predicate below inspects. A finished
        // task left from the previous iteration would end the wait at once.
        s->transfers.tasks.clear();
    }
    // Started before the call to start, so the time spent setting up the transfer counts too.
    const auto started = Clock::now();
    {
        auto s = m.model();
        start(*s, m.id());
    }
    bool ok = false;
    const bool done = m.turn_until(
        [&](AppState& s) {
            // An empty list means that the task has not appeared yet, so the loop keeps turning
            // instead of reading tasks[0].
            if (s.transfers.tasks.empty() || s.transfers.tasks[0].state == TransferState::Running)
                return false;
            ok = s.transfers.tasks[0].state == TransferState::Done;
            if (!ok)
                std::fprintf(stderr, "transfer failed: %s\n",
                             s.transfers.tasks[0].error.value_or("").c_str());
            return true;
        },
        1800s);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // Both flags are needed: done is false when the 30 minutes run out, ok is false when the task
    // ended in a state other than Done.
    return done && ok ? seconds : -1;
}

void upload(benchmark::State& state, const fs::path& tree, const std::string& name) {
    for (auto _ : state) {
        const fs::path dst = fresh("up-" + name);
        const double seconds = run_transfer([&](AppState& s, const core::SessionId& id) {
            app::app_state::start_upload(s, id, dst.string(), {tree});
        });
        // SkipWithError does not leave the loop by itself, hence the break; no sample is recorded
        // for the failed pass.
        if (seconds < 0) {
            state.SkipWithError("the upload failed");
            break;
        }
        note(state, "up " + name, seconds);
    }
}

void download(benchmark::State& state, const fs::path& tree, const std::string& name) {
    for (auto _ : state) {
        const fs::path dst = fresh("down-" + name);
        const double seconds = run_transfer([&](AppState& s, const core::SessionId& id) {
            app::app_state::start_download(s, ui::WindowId{1}, dst, id, {tree.string()}, false);
        });
        if (seconds < 0) {
            state.SkipWithError("the download failed");
            break;
        }
        note(state, "down " + name, seconds);
    }
}

// What a drag-out of the file does once the drop is promised: the download into a staging folder.
void drag_out(benchmark::State& state, const fs::path& file, const std::string& name) {
    for (auto _ : state) {
        const fs::path staging = fresh("drag-" + name);
        const double seconds = run_transfer([&](AppState& s, const core::SessionId& id) {
            // Unlike download, this passes a single file, sets the flag to true and names the
            // staging folder twice, as destination and as last argument.
            app::app_state::start_download(s, ui::WindowId{1}, staging, id, {file.string()}, true, staging);
        });
        if (seconds < 0) {
            state.SkipWithError("the drag-out failed");
            break;
        }
        note(state, "drag " + name, seconds);
    }
}

void copy(benchmark::State& state, const fs::path& tree, const std::string& name) {
    for (auto _ : state) {
        const fs::path dst = fresh("cp-" + name);
        // The quotes keep paths with spaces whole. cp places the tree inside dst, as dst/large for
        // the large one. The measured time includes starting the shell and cp.
        const std::string command = "cp -r '" + tree.string() + "' '" + dst.string() + "/'";
        const auto started = Clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("cp failed");
            break;
        }
        note(state, "cp " + name, std::chrono::duration<double>(Clock::now() - started).count());
    }
}

void register_all() {
    // With manual time, only the seconds handed to the state count, so building trees and clearing
    // folders stay out of the result. Three iterations give the median its samples.
    auto timed = [](const std::string& name, std::function<void(benchmark::State&)> fn) {
        benchmark::RegisterBenchmark(name.c_str(), fn)
            ->Iterations(3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    };
    // The tree is requested inside the lambda, when the benchmark runs, so a benchmark filtered
    // out on the command line does not build its tree.
    timed("BM_LargeCp", [](benchmark::State& s) { copy(s, large_tree(), "large"); });
    timed("BM_LargeUpload", [](benchmark::State& s) { upload(s, large_tree(), "large"); });
    timed("BM_LargeDownload", [](benchmark::State& s) { download(s, large_tree(), "large"); });
    timed("BM_LargeDragOut", [](benchmark::State& s) { drag_out(s, large_tree() / "large.bin", "large"); });
    timed("BM_SmallCp", [](benchmark::State& s) { copy(s, small_tree(), "small"); });
    timed("BM_SmallUpload", [](benchmark::State& s) { upload(s, small_tree(), "small"); });
    timed("BM_SmallDownload", [](benchmark::State& s) { download(s, small_tree(), "small"); });
}

void print_summary() {
    std::printf("\n");
    const auto ratio = [](const char* what, const std::string& name, double bytes, double target) {
        const double cp = median("cp " + name);
        // Without a positive cp time there is nothing to compare with, so the whole group is left
        // out.
        if (cp <= 0) return;
        for (const char* direction : {"up", "down", "drag"}) {
            const double mine = median(std::string(direction) + " " + name);
            // Skips directions without a usable time and keeps the divisions below off zero. No
            // benchmark records "drag small".
            if (mine <= 0) continue;
            // The percentage is relative speed, so higher is better: cp at 0.4 s against a
            // transfer at 0.8 s prints 50%. MB here means 10^6 bytes, so 1 GiB in 0.8 s is 1342
            // MB/s. The target is only printed, not enforced.
            std::printf(
                "%s %s: %.0f ms (%.0f MB/s); cp -r %.0f ms (%.0f MB/s); %.0f%% of cp (target >= %.0f%%)\n",
                what, direction, mine * 1e3, bytes / mine / 1e6, cp * 1e3, bytes / cp / 1e6, 100 * cp / mine,
                target);
        }
    };
    ratio("one large file", "large", static_cast<double>(settings().large_mib) * 1048576, 50);
    ratio("small files", "small", static_cast<double>(settings().files) * 4096, 50);
}

void parse_flags(int& argc, char** argv) {
    bench::take_flags(argc, argv,
                      {{"--server=", [](const std::string& v) { settings().server = v; }},
                       {"--large-mib=", [](const std::string& v) { settings().large_mib = std::stoul(v); }},
                       {"--files=", [](const std::string& v) { settings().files = std::stoul(v); }}});
}

}  // namespace

int main(int argc, char** argv) {
    // Must come first: the settings feed statics that are initialised only once.
    parse_flags(argc, argv);
    return bench::run_model_program(argc, argv, "transfers_bench", work_dir(), register_all, [] {
        model_slot().reset();
        print_summary();
    });
}
