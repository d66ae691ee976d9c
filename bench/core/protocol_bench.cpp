// Reading and writing the text form of the bulkiest everyday messages, Output (64 KiB of terminal
// output), DebugOutput (64 KiB of a program's short lines) and SessionList (50 sessions), against
// Boost.JSON's DOM parse of the same text.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <boost/json/parse.hpp>
#include <random>
#include <string>

#include "core/protocol/messages.hpp"

namespace {

using namespace quarn::core;
using namespace quarn::core::protocol;

Message output_message() {
    // Terminal-like output: mostly printable text with colour escapes and line ends.
    std::mt19937 rng(7);
    std::vector<std::uint8_t> data;
    data.reserve(65536);
    const std::string_view words[] = {"drwxr-xr-x ", "src/", "main.cpp ", "\x1b[32m",
                                      "\x1b[0m",     "\r\n", "4096 ",     "Dec 13 "};
    while (data.size() < 65536) {
        const auto w = words[rng() % std::size(words)];
        for (char c : w) {
            if (data.size() == 65536) break;
            data.push_back(static_cast<std::uint8_t>(c));
        }
    }
    return Output{SessionId::new_random(), 123456789, std::move(data)};
}

// A chatty program's output as one read of its pipe carries it: short numbered lines, each line feed
// escaped in the message's text.
Message debug_output_message() {
    std::string text;
    for (int line = 100000; text.size() < 65536 - 7; ++line)
        text += std::to_string(line) + "\n";
    return DebugOutput{SessionId::new_random(), "seq", "stdout", std::move(text)};
}

Message session_list_message() {
    SessionList list;
    for (int i = 0; i < 50; ++i) {
        SessionInfo s;
        s.id = SessionId::new_random();
        s.tab_id = SessionId::new_random();
        s.group_id = static_cast<std::uint32_t>(i / 3);
        s.tab_group_id = 4294967295u;
        s.title = "zsh - ~/work/project-" + std::to_string(i);
        s.sequence = static_cast<std::uint64_t>(i) + 1;
        s.session_name = "build " + std::to_string(i);
        s.viewer_count = 1;
        s.current_working_path = "/home/user/work/project-" + std::to_string(i) + "/src";
        s.viewing_path = s.current_working_path;
        s.terminal_os = SessionTerminalOs::Linux;
        s.runtime_os = SessionTerminalOs::Macos;
        s.app = SessionApp{"claude"};
        s.app_status = SessionAppStatus::Busy;
        s.app_status_summary = "Running tests";
        s.server_id = "6f1c0b8e-4d7a-4f0e-9a53-2f4b1d9c7e21";
        s.server_name = "workstation";
        s.environments = {{"dev", "Development"}, {"prod", "Production"}};
        s.environments_tree = {EnvironmentGroupNode{
            "g",
            "Stages",
            {EnvironmentLeafNode{"dev", "Development"}, EnvironmentLeafNode{"prod", "Production"}}}};
        s.recent_files = {"src/main.cpp", "README.md", "CMakeLists.txt"};
        list.sessions.push_back(std::move(s));
    }
    return list;
}

// A few untimed rounds first: the first large allocations of a process fault their pages in, which
// would otherwise weigh on whichever benchmark runs first.
template <class F>
void warm_up(F&& f) {
    for (int i = 0; i < 5; ++i)
        f();
}

void run_write(benchmark::State& state, const Message& m) {
    warm_up([&] { benchmark::DoNotOptimize(m.to_text()); });
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = m.to_text();
        bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void run_read(benchmark::State& state, const Message& m) {
    const std::string text = *m.to_text();
    warm_up([&] { benchmark::DoNotOptimize(Message::from_text(text)); });
    for (auto _ : state) {
        auto back = Message::from_text(text);
        if (!back) state.SkipWithError(back.error().message.c_str());
        benchmark::DoNotOptimize(back);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void run_boost_parse(benchmark::State& state, const Message& m) {
    const std::string text = *m.to_text();
    warm_up([&] { benchmark::DoNotOptimize(boost::json::parse(text)); });
    for (auto _ : state) {
        auto value = boost::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_OutputWrite(benchmark::State& state) {
    run_write(state, output_message());
}
void BM_OutputRead(benchmark::State& state) {
    run_read(state, output_message());
}
void BM_OutputBoostJsonParse(benchmark::State& state) {
    run_boost_parse(state, output_message());
}
void BM_DebugOutputWrite(benchmark::State& state) {
    run_write(state, debug_output_message());
}
void BM_DebugOutputRead(benchmark::State& state) {
    run_read(state, debug_output_message());
}
void BM_SessionListWrite(benchmark::State& state) {
    run_write(state, session_list_message());
}
void BM_SessionListRead(benchmark::State& state) {
    run_read(state, session_list_message());
}
void BM_SessionListBoostJsonParse(benchmark::State& state) {
    run_boost_parse(state, session_list_message());
}

BENCHMARK(BM_OutputWrite);
BENCHMARK(BM_OutputRead);
BENCHMARK(BM_OutputBoostJsonParse);
BENCHMARK(BM_DebugOutputWrite);
BENCHMARK(BM_DebugOutputRead);
BENCHMARK(BM_SessionListWrite);
BENCHMARK(BM_SessionListRead);
BENCHMARK(BM_SessionListBoostJsonParse);

}  // namespace

int main(int argc, char** argv) {
    // Keep freed memory in the process, as a long-running server's heap does. Otherwise glibc returns
    // a parse's large arrays to the system after each round and the next round spends its time
    // faulting the pages back in, which measures the allocator rather than the parser.
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
