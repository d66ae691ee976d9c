// A hub's merged session lists against a shared server's own, in one run: the shared server "Lab" holds
// 2,000 sessions in 200 tabs (real PTY sessions that sleep); its relay manager broadcasts its local
// SessionList, TabGroupList and TabInfoList to one client, and a hub that holds Lab's reported lists
// broadcasts the same lists merged to one client of its own. At the end the ratio hub / local of the
// medians is printed. The repetitions of the two alternate in a random order.
//
// Target: the hub's merged broadcast at most 2x the local broadcast.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/channel.hpp"
#include "common/async/runtime.hpp"
#include "core/protocol/messages.hpp"
#include "server/config/store.hpp"
#include "server/relay/manager.hpp"
#include "server/session/session_manager.hpp"
#include "support/run.hpp"
#include "support/work_dir.hpp"

namespace async = quarn::common::async;
namespace fs = std::filesystem;
namespace proto = quarn::core::protocol;
namespace relay = quarn::server::relay;
namespace session = quarn::server::session;
using namespace std::chrono_literals;

namespace {

// Together 200 * 10 = 2,000 sessions. measure() uses the product as the least number of sessions a
// broadcast must carry, so both places follow a change here; config_for()'s max_sessions (4096)
// has to stay above it.
constexpr int kTabs = 200;
constexpr int kSessionsPerTab = 10;

const fs::path& work_dir() {
    return quarn::bench::work_dir("relay-sync-bench");
}

// Writes the config file and loads it back. The name goes into the JSON and the file name
// unescaped, so it must hold no quotes, backslashes or slashes. Each name is written twice, by
// session_manager() and by make(), with the same content.
std::shared_ptr<quarn::server::config::ConfigManager> config_for(const std::string& name) {
    const auto path = work_dir() / (name + ".json");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the load below reads it.
    std::ofstream(path) << R"({"server": {"server_id": ")" << name << R"(", "name": ")" << name
                        << R"(", "max_sessions": 4096}, "terminal": {"auto_confirm": false}})";
    return *quarn::server::config::ConfigManager::load_from_path_blocking(path.string());
}

std::shared_ptr<session::SessionManager> session_manager(async::Runtime& runtime, const std::string& name) {
    // `exec` replaces the shell with sleep, so a session keeps one process instead of a shell and
    // its child.
    const std::vector<quarn::core::TerminalProfile> profiles{
        {"sleeper", "bench", "sh", {"-c", "exec sleep 100000"}, true, std::nullopt, std::nullopt}};
    return session::SessionManager::create(
        runtime.executor(), session::ScreenLogWriter({work_dir() / name, 32ull << 20, 250ms}),
        config_for(name), session::SessionManager::Options{profiles, {}, 10ms});
}

// One relay manager with one client whose messages are counted and dropped.
struct Broadcaster {
    std::shared_ptr<relay::RelayManager> relay;
    async::Receiver<proto::Message> client;

    // Empties the queue without waiting: it stops at the first try_receive that yields nothing.
    void drain() {
        while (client.try_receive()) {
        }
    }
};

// Member order matters: the runtime is declared first, so it exists before the managers that take
// its executor and is destroyed after them.
struct Setup {
    async::Runtime runtime{async::Runtime::Options{.worker_threads = 4}};
    std::shared_ptr<session::SessionManager> lab_sessions = session_manager(runtime, "lab");
    std::shared_ptr<session::SessionManager> hub_sessions = session_manager(runtime, "hub");
    std::optional<Broadcaster> lab, hub;
    // Never read; it is kept so that the receiving end of the hub's channel to Lab lives as long
    // as the setup.
    std::optional<async::Receiver<proto::Message>> lab_link;  // what the hub sends Lab

    Setup() {
        for (int tab = 0; tab < kTabs; ++tab) {
            std::optional<session::SessionId> first;
            for (int i = 0; i < kSessionsPerTab; ++i) {
                session::CreateSessionArgs args;
                args.profile_id = "sleeper";
                args.size = {24, 80};
                // Empty for a tab's first session; the other nine name that first session as their
                // sibling, which puts them in its tab.
                args.sibling_session_id = first;
                auto created = runtime.block_on(lab_sessions->create_session(std::move(args)));
                if (!created) throw std::runtime_error(created.error().message());
                if (!first) first = *created;
            }
        }
        // The clients are registered only now, so neither is connected while the 2,000 sessions
        // are created.
        lab.emplace(make(lab_sessions, "lab"));
        hub.emplace(make(hub_sessions, "hub"));

        // Lab registers with the hub and reports its lists, as its link does.
        auto [to_lab, from_hub] = async::make_unbounded_channel<proto::Message>();
        lab_link.emplace(std::move(from_hub));
        hub->relay->register_shared_server(
            {"lab-id", "Lab", "key", "127.0.0.1", std::nullopt, std::move(to_lab)});
        // Taken once, before any timing. The lists are copied into the messages below, not moved,
        // because their sizes are printed afterwards.
        auto snapshot = runtime.block_on(lab_sessions->session_lists_snapshot());
        runtime.block_on(
            hub->relay->handle_shared_server_message("lab-id", proto::SessionList{snapshot.sessions}));
        runtime.block_on(
            hub->relay->handle_shared_server_message("lab-id", proto::TabGroupList{snapshot.groups}));
        runtime.block_on(hub->relay->handle_shared_server_message(
            "lab-id", proto::TabInfoList{std::nullopt, snapshot.tabs}));
        std::printf("Lab: %zu sessions in %zu tabs\n", snapshot.sessions.size(), snapshot.tabs.size());
    }
    // Runs before the members are destroyed, so the runtime can still carry out the closes.
    // Results of single closes are ignored, and one failure does not stop the rest.
    ~Setup() {
        if (auto sessions = runtime.block_on(lab_sessions->list_sessions())) {
            for (const auto& info : *sessions)
                (void)runtime.block_on(lab_sessions->close_session(info.id));
        }
    }

    Broadcaster make(const std::shared_ptr<session::SessionManager>& sessions, const std::string& name) {
        auto manager = std::make_shared<relay::RelayManager>(runtime.executor(), config_for(name), sessions);
        auto [sender, receiver] = async::make_unbounded_channel<proto::Message>();
        manager->register_client(std::move(sender));
        return Broadcaster{std::move(manager), std::move(receiver)};
    }
};

// Built on the first call, which comes from a benchmark body and so after main() has raised the
// file limit. All repetitions of both benchmarks share it, and it is destroyed at process exit.
Setup& setup() {
    static Setup instance;
    return instance;
}

std::map<std::string, std::vector<double>>& samples() {
    static std::map<std::string, std::vector<double>> all;
    return all;
}

void measure(benchmark::State& state, Broadcaster& side, const std::string& name) {
    auto& s = setup();
    // Drops whatever was queued before this repetition, so the check below counts only sessions
    // from its own broadcasts.
    side.drain();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        s.runtime.block_on(side.relay->broadcast_session_list());
        // Kept apart from the library's own figures so that main() can take a median over single
        // broadcasts: 20 iterations * 5 repetitions give 100 samples per side.
        samples()[name].push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // Emptying the queue and checking it stay out of the library's time, and the queue does
        // not grow from one iteration to the next.
        state.PauseTiming();
        std::size_t sessions = 0;
        // try_receive does not wait, so the list must already be queued when block_on returns. If
        // several lists arrive the last one counts; if none does, the count stays 0 and the
        // benchmark is reported as failed.
        while (auto message = side.client.try_receive())
            if (const auto* list = message->get_if<proto::SessionList>()) sessions = list->sessions.size();
        if (sessions < static_cast<std::size_t>(kTabs * kSessionsPerTab))
            return state.SkipWithError("the broadcast did not carry every session");
        state.ResumeTiming();
    }
}

void BM_LocalListBroadcast(benchmark::State& state) {
    measure(state, *setup().lab, "local");
}
void BM_HubMergedListBroadcast(benchmark::State& state) {
    measure(state, *setup().hub, "hub");
}

// Takes a copy, so sorting leaves the stored samples in order. An even count gives the upper of
// the two middle values: for 100 samples, index 50, the 51st smallest. No samples give 0, which
// main() treats as nothing to compare.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

BENCHMARK(BM_LocalListBroadcast)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20)
    ->Repetitions(5);
BENCHMARK(BM_HubMergedListBroadcast)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20)
    ->Repetitions(5);

int main(int argc, char** argv) {
    // Each session holds a PTY and its pipes.
    rlimit files{};
    // Raising the soft limit up to the hard one needs no privilege. If it fails, the run goes on
    // with the old limit.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // The two broadcasts' repetitions interleave, so the load of the machine weighs on both alike.
    std::vector<char*> args(argv, argv + argc);
    // args stores a pointer into this string, so it must outlive the run_benchmarks call.
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    // A flag given on the command line wins, whatever its value, since only the prefix is
    // compared. Otherwise the default goes in after the program name, which has to stay first.
    if (std::none_of(args.begin(), args.end(), [](const char* a) {
            return std::string_view(a).starts_with("--benchmark_enable_random_interleaving");
        }))
        args.insert(args.begin() + 1, interleave.data());
    // Counted before the null is appended, so the array ends in a null pointer that the count
    // leaves out, as argv does.
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    const auto status = quarn::bench::run_benchmarks(count, args.data(), "relay_sync_bench");
    // A benchmark that did not run, for example because a filter left it out, has an empty entry
    // here and a median of 0. The ratio is then not printed, which also avoids dividing by zero.
    const double local = median(samples()["local"]), hub = median(samples()["hub"]);
    if (local > 0 && hub > 0)
        std::printf("median broadcast: local %.3f ms, hub merged %.3f ms, ratio %.2fx (target <= 2x)\n",
                    local * 1e3, hub * 1e3, hub / local);
    // Without a status the process exits with 1. Missing the 2x target does not change the exit
    // code.
    return status.value_or(1);
}
