// One search as the server runs it, without the server: find in files or path-name search over a
// folder, timed. search_bench.py drives it against ripgrep.
//
//   search_walk find ROOT QUERY [--case] [--word] [--regex] [--max=N] [--repeat=N] [--threads=N]
//   search_walk names ROOT QUERY [--max=N] [--repeat=N] [--threads=N]
//
// Prints the best time in seconds, then the number of hits (lines, or names) and of files, then the
// best time to the first file with hits (find only).

#include <chrono>
#include <cstdio>
#include <string>

#include "server/files/find_files.hpp"
#include "server/files/search_path_names.hpp"
#include "server/platform/heap_trim.hpp"

namespace files = quarn::server::files;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: search_walk find|names ROOT QUERY [options]\n");
        return 2;
    }
    // The server's heap: without it, the results freed by the consumer shrink the workers' arenas
    // and every file's hits grow them again.
    quarn::server::platform::raise_heap_thresholds();
    const std::string mode = argv[1];
    files::FindRequest request{.root = argv[2], .query = argv[3]};
    int repeat = 3;
    for (int i = 4; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--case") request.case_sensitive = true;
        if (arg == "--word") request.whole_word = true;
        if (arg == "--regex") request.use_regex = true;
        if (arg.starts_with("--max=")) request.max_results = std::stoull(arg.substr(6));
        if (arg.starts_with("--repeat=")) repeat = std::stoi(arg.substr(9));
        if (arg.starts_with("--threads="))
            request.threads = static_cast<unsigned>(std::stoul(arg.substr(10)));
    }
    double best = 1e9, best_first = 1e9;
    std::size_t hits = 0, found_files = 0;
    for (int run = 0; run < repeat; ++run) {
        hits = found_files = 0;
        const auto started = Clock::now();
        if (mode == "names") {
            const auto outcome = files::search_path_names(
                request.root, request.query, request.max_results, [] { return false; }, request.threads);
            if (outcome.error) std::fprintf(stderr, "error: %s\n", outcome.error->c_str());
            hits = outcome.matches.size();
        } else {
            const auto outcome = files::find_in_files(
                request,
                [&](quarn::core::FileSearchResult result) {
                    if (found_files == 0)
                        best_first =
                            std::min(best_first, std::chrono::duration<double>(Clock::now() - started).count());
                    hits += result.matches.size();
                    ++found_files;
                },
                [] { return false; });
            if (outcome.error) std::fprintf(stderr, "error: %s\n", outcome.error->c_str());
        }
        best = std::min(best, std::chrono::duration<double>(Clock::now() - started).count());
    }
    std::printf("%.4f %zu %zu %.4f\n", best, hits, found_files, best_first);
    return 0;
}
