// The explorer and the git history through the application model, against their anchors, in one run:
//
//  - a folder of 10,000 files listed end to end: request_path_navigation until the tab holds the
//    items; anchor: `ls -la` of the same folder, its output read whole;
//  - the first history page of a 10,000-commit repository end to end: request_git_logs until the tab
//    holds the page; anchor: `git log` printing the same number of commits with the same fields.
//
//   explorer_bench [--server=PATH] [--files=N] [--commits=N] [benchmark flags]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>

#include "support/app_model.hpp"
#include "support/flags.hpp"
#include "support/raw_client.hpp"
#include "support/samples.hpp"
#include "support/work_dir.hpp"

namespace {

using namespace quarn;
using app::app_state::AppState;
using app::app_state::TabInfo;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The server's page size and fields.
constexpr std::size_t kPage = 100;
// The 100 repeats kPage, so the two have to change together, or the model and git would be timed
// on pages of different length. Zero bytes part the fields and 0x1e closes a commit, which keeps a
// message of several lines within its field.
constexpr const char* kLogCommand =
    "git log --max-count=100 --topo-order --format=%H%x00%P%x00%B%x00%an%x00%cr%x00%ci%x1e";

// The flags overwrite these before the benchmarks run. big_folder, big_repo and model read them
// once, when first called, so a later change would not reach what is already built.
struct Settings {
    std::string server = QUARN_SERVER_BINARY;
    std::size_t files = 10000;
    std::size_t commits = 10000;
};
Settings& settings() {
    static Settings s;
    return s;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

const fs::path& work_dir() {
    return bench::work_dir("explorer-bench");
}

// Written on the first call and reused afterwards. Callers fetch the path ahead of their timing
// loop, so creating the files is not timed. By default the names run from file-0.txt to
// file-9999.txt.
const fs::path& big_folder() {
    static const fs::path folder = [] {
        const fs::path f = work_dir() / "folder";
        fs::create_directories(f);
        for (std::size_t i = 0; i < settings().files; ++i)
            std::ofstream(f / ("file-" + std::to_string(i) + ".txt")) << i << "\n";
        return f;
    }();
    return folder;
}

// A repository whose main branch has `commits` commits, each changing one file, made by fast-import.
const fs::path& big_repo() {
    static const fs::path repo = [] {
        const fs::path r = work_dir() / "repo";
        const fs::path stream_path = work_dir() / "history.fi";
        {
            // The enclosing block closes the stream, and so flushes it, before git reads the file
            // below; without that the end of the history could be missing.
            std::ofstream stream(stream_path);
            auto data = [&](const std::string& text) {
                stream << "data " << text.size() << "\n" << text << "\n";
            };
            for (std::size_t i = 1; i <= settings().commits; ++i) {
                stream << "commit refs/heads/main\nmark :" << i << "\ncommitter Bench <bench@example.com> "
                       << 1700000000 + i << " +0000\n";
                data("change " + std::to_string(i) + "\n\nA body line for commit " + std::to_string(i) + ".");
                // The first commit has no parent; commit 2 writes "from :1", commit 3 "from :2",
                // which makes one straight line of history.
                if (i > 1) stream << "from :" << i - 1 << "\n";
                // Names repeat after 100 commits, so commits 1 and 101 both write file-1.txt, with
                // different text. "inline" means that the content is the data command that
                // follows, so nothing may come between the two.
                stream << "M 644 inline file-" << i % 100 << ".txt\n";
                data("line " + std::to_string(i) + "\n");
            }
        }
        // fast-import stores objects and the branch but no working files, hence the reset at the
        // end. The branch given to init must be the one named in the stream.
        const std::string command = "git init -q -b main '" + r.string() + "' && cd '" + r.string() +
                                    "' && git fast-import --quiet < '" + stream_path.string() +
                                    "' && git reset -q --hard main";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot make the repository");
        return r;
    }();
    return repo;
}

using bench::note;
double median(const std::string& name) {
    return bench::samples().median(name);
}

// Output of a shell command read whole; its size in bytes.
std::size_t read_command(const std::string& command) {
    // Stays 0 when the pipe cannot be opened as well as when the command prints nothing; the
    // callers report both as an error.
    std::size_t total = 0;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[65536];
        // Reading to the end lets the command write everything it has, so the callers time the
        // whole output and not just its start.
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p))
            total += n;
        ::pclose(p);
    }
    return total;
}

// Being an optional, the model can be destroyed by main at a chosen moment, ahead of the summary,
// instead of with the other statics at exit.
std::optional<bench::Model>& model_slot() {
    static std::optional<bench::Model> m;
    return m;
}
bench::Model& model() {
    auto& slot = model_slot();
    if (!slot) slot.emplace(settings().server, work_dir() / "model", 24, 80);
    return *slot;
}
// The lookup's result is dereferenced directly, so window 1 must have a tab for the session. Keep
// `s` alive while using the reference.
TabInfo& tab(bench::Model& m, AppState& s) {
    return *s.window_state(ui::WindowId{1}).tab_info_for_session(m.id());
}

void BM_ListFolderModel(benchmark::State& state) {
    auto& m = model();
    const std::string folder = big_folder().string();
    for (auto _ : state) {
        {
            auto s = m.model();
            // Items left by the previous iteration have the same path and count, and would end the
            // wait below before a new listing arrived.
            tab(m, *s).explorer_items.clear();
        }
        const auto started = Clock::now();
        m.model()->request_path_navigation(m.id(), folder);
        const bool listed = m.turn_until(
            [&](AppState& s) {
                // Path and count must both match, so that neither another folder nor a partial
                // listing ends the wait: 10,000 files mean 10,001 items.
                const TabInfo& t = tab(m, s);
                return t.explorer_path == folder &&
                       t.explorer_items.size() == settings().files + 1;  // and ".."
            },
            120s);
        const double seconds = seconds_since(started);
        if (!listed) {
            // SkipWithError does not leave the loop by itself; the break keeps a wait that ran out
            // from being noted as a sample.
            state.SkipWithError("the listing never reached the tab");
            break;
        }
        note(state, "list model", seconds);
    }
}

void BM_ListFolderLs(benchmark::State& state) {
    const std::string command = "ls -la '" + big_folder().string() + "'";
    for (auto _ : state) {
        const auto started = Clock::now();
        const std::size_t bytes = read_command(command);
        const double seconds = seconds_since(started);
        if (bytes == 0) state.SkipWithError("ls printed nothing");
        note(state, "list ls", seconds);
    }
}

void BM_HistoryPageModel(benchmark::State& state) {
    auto& m = model();
    const std::string repo = big_repo().string();
    // The server looks at the repository once the explorer does.
    m.model()->request_path_navigation(m.id(), repo);
    if (!m.turn_until([&](AppState& s) {
            return tab(m, s).explorer_path == repo && !tab(m, s).explorer_items.empty();
        })) {
        state.SkipWithError("the repository's listing never arrived");
        return;
    }
    for (auto _ : state) {
        {
            auto s = m.model();
            tab(m, *s).git_commits.clear();
        }
        const auto started = Clock::now();
        m.model()->request_git_logs(m.id(), "", "");
        // Needs a repository of at least 100 commits: with --commits=50 the count could not reach
        // kPage, and the wait would last its full 120 seconds.
        const bool paged =
            m.turn_until([&](AppState& s) { return tab(m, s).git_commits.size() == kPage; }, 120s);
        const double seconds = seconds_since(started);
        if (!paged) {
            state.SkipWithError("the history page never reached the tab");
            break;
        }
        note(state, "history model", seconds);
    }
}

void BM_HistoryPageGitLog(benchmark::State& state) {
    // If cd fails, git does not run and the byte count of 0 reports it. Since the output goes to a
    // pipe, git starts no pager by default.
    const std::string command = "cd '" + big_repo().string() + "' && " + kLogCommand;
    for (auto _ : state) {
        const auto started = Clock::now();
        const std::size_t bytes = read_command(command);
        const double seconds = seconds_since(started);
        if (bytes == 0) state.SkipWithError("git log printed nothing");
        note(state, "history git log", seconds);
    }
}

void register_all() {
    auto timed = [](const char* name, void (*fn)(benchmark::State&)) {
        benchmark::RegisterBenchmark(name, fn)->Iterations(20)->UseManualTime()->Unit(
            benchmark::kMillisecond);
    };
    timed("BM_ListFolderLs", BM_ListFolderLs);
    timed("BM_ListFolderModel", BM_ListFolderModel);
    timed("BM_HistoryPageGitLog", BM_HistoryPageGitLog);
    timed("BM_HistoryPageModel", BM_HistoryPageModel);
}

void print_summary() {
    std::printf("\n");
    // The sample names must be spelled as in the calls to note. A pair is left out unless both
    // medians are above 0, as when a filter skipped one side. 60 ms against 15 ms prints 4.00x;
    // the target is printed but does not affect the exit status.
    const auto ratio = [](const char* what, const char* model_name, const char* anchor_name,
                          const char* anchor, double target) {
        const double mine = median(model_name);
        const double base = median(anchor_name);
        if (mine <= 0 || base <= 0) return;
        std::printf("%s: model median %.2f ms, %s median %.2f ms, ratio %.2fx (target <= %.0fx)\n", what,
                    mine, anchor, base, mine / base, target);
    };
    ratio("listing of 10,000 files", "list model", "list ls", "ls -la", 5);
    ratio("first history page of 10,000 commits", "history model", "history git log", "git log", 2);
}

void parse_flags(int& argc, char** argv) {
    bench::take_flags(argc, argv,
                      {{"--server=", [](const std::string& v) { settings().server = v; }},
                       {"--files=", [](const std::string& v) { settings().files = std::stoul(v); }},
                       {"--commits=", [](const std::string& v) { settings().commits = std::stoul(v); }}});
}

}  // namespace

int main(int argc, char** argv) {
    parse_flags(argc, argv);
    return bench::run_model_program(argc, argv, "explorer_bench", work_dir(), register_all, [] {
        // Resetting an empty slot does nothing, so this also works when no benchmark needed the
        // model.
        model_slot().reset();
        print_summary();
    });
}
