// One MCP tool call whose result carries a 64 MiB text item (the script builds it, the executor parses
// the result, writes the item to a spill file and serialises the result again) against the anchor, dd
// copying the same 64 MiB to a file in the same folder. Both run in turns in the same run; the summary
// gives the median time of each, their ratio, and the spill step's own share.
//
//   spill_bench [--rounds=N]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/addon/host.hpp"
#include "server/addon/mcp_executor.hpp"
#include "server/config/types.hpp"
#include "server/platform/heap_trim.hpp"
#include "support/samples.hpp"

namespace addon = quarn::server::addon;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBytes = std::size_t{64} << 20;
int rounds = 5;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::atoi(argv[i] + 9);
    quarn::server::platform::raise_heap_thresholds();  // as quarn-server does at start
    char home[] = "/tmp/quarn-spill-bench-XXXXXX";
    if (!::mkdtemp(home)) return 1;
    ::setenv("HOME", home, 1);
    ::unsetenv("USERPROFILE");
    const fs::path addons = fs::path(home) / ".ostrelterminal" / "addons";
    fs::create_directories(addons);
    std::ofstream(addons / "big.json") << R"({"id": "big", "name": "B", "description": "d", "author": "a",
"email": "e", "date": "d", "type": "mcp"})";
    // The text is built by doubling, the cheapest way the engine has to make 64 MiB: what is measured
    // is the executor's work on a large result, not the script's.
    std::ofstream(addons / "big.js")
        << "function call_tool(name, args) {\n"
           "  var text = 'x';\n"
           "  while (text.length < "
        << kBytes
        << ") text += text;\n"
           "  return '{\"content\":[{\"type\":\"text\",\"text\":\"' + text + '\"}]}';\n}\n";
    auto host = addon::AddonHost::with_dir(addons);
    const quarn::server::config::TerminalServerConfig settings;
    const fs::path spill = addon::default_spill_dir();
    fs::create_directories(spill.parent_path());

    // The anchor's input: the same bytes in a file, read from the page cache.
    const fs::path source = fs::path(home) / "source.txt";
    std::ofstream(source, std::ios::binary) << std::string(kBytes, 'x');
    const std::string dd = "dd if=" + source.string() + " of=" + (spill.parent_path() / "dd.out").string() +
                           " bs=1M status=none";

    quarn::bench::Samples samples;
    for (int round = 0; round < rounds; ++round) {
        auto started = Clock::now();
        if (std::system(dd.c_str()) != 0) return 1;
        samples.add("dd", ms(Clock::now() - started));

        started = Clock::now();
        auto result = addon::run_call_tool(*host, settings, "big", "read", "{}");
        samples.add("run_call_tool", ms(Clock::now() - started));
        if (!result || result->find("savedTo") == std::string::npos) {
            std::fprintf(stderr, "the call did not spill: %s\n",
                         result ? result->substr(0, 200).c_str() : result.error().c_str());
            return 1;
        }
        for (const auto& entry : fs::directory_iterator(spill))
            fs::remove(entry.path());
        // The spill step by itself, on the same result already in memory.
        auto raw = addon::run_entry(*host, settings, "big", "call_tool('read', '{}')");
        started = Clock::now();
        auto spilled = addon::spill_oversized_items(*raw, "read", spill);
        samples.add("spill step", ms(Clock::now() - started));
        for (const auto& entry : fs::directory_iterator(spill))
            fs::remove(entry.path());
        fs::remove(spill.parent_path() / "dd.out");
    }
    std::printf("%-14s %10s\n", "", "ms (median)");
    for (const char* name : {"dd", "run_call_tool", "spill step"})
        std::printf("%-14s %10.1f\n", name, samples.median(name));
    std::printf("ratio: %.2fx (target 3x)\n", samples.median("run_call_tool") / samples.median("dd"));
    fs::remove_all(home);
    return 0;
}
