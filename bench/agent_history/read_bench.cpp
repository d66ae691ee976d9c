// One conversation read or one history listing as the server runs them, timed. read_bench.py drives it
// against jq over the same files.
//
//   read_bench read HOME PROJECT ID [--repeat=N]   a Claude Code conversation (read_ai_conversation)
//   read_bench list HOME PROJECT [--repeat=N]      Claude Code's history (list_ai_conversations)
//
// Prints the best time in seconds, then the number of messages or conversations.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/agent_history/conversations.hpp"
#include "server/platform/heap_trim.hpp"

namespace ah = quarn::server::agent_history;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: read_bench read HOME PROJECT ID | list HOME PROJECT [--repeat=N]\n");
        return 2;
    }
    // The server's heap, as quarn-server sets it up at start.
    quarn::server::platform::raise_heap_thresholds();
    const std::string mode = argv[1];
    ::setenv("HOME", argv[2], 1);
    ::unsetenv("USERPROFILE");
    const std::string project = argv[3];
    const std::string id = mode == "read" && argc > 4 ? argv[4] : "";
    int repeat = 5;
    for (int i = 4; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with("--repeat=")) repeat = std::stoi(arg.substr(9));
    }
    double best = 1e9;
    std::size_t count = 0;
    for (int run = 0; run < repeat; ++run) {
        const auto started = Clock::now();
        count = mode == "read" ? ah::read_ai_conversation("claude", project, id).size()
                               : ah::list_ai_conversations("claude", project).size();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - started).count());
    }
    std::printf("%.6f %zu\n", best, count);
    return 0;
}
