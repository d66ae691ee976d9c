// What observing a session costs its output: 256 MiB of base64 printed by a tool that the observer
// recognises (the built-in "claude" addon is active and judges every output chunk), against the same
// run with observation switched off for the session, in one process and one run. The ratio is printed
// at the end; the target is at most 1.15.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/async/async.hpp"
#include "common/async/runtime.hpp"
#include "server/addon/host.hpp"
#include "server/config/store.hpp"
#include "server/observer/manager.hpp"
#include "server/session/session.hpp"
#include "server/session/session_manager.hpp"
#include "support/work_dir.hpp"

using quarn::Async;
namespace session = quarn::server::session;
namespace async = quarn::common::async;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kOutputBytes = 256ull << 20;

const fs::path& work_dir() {
    return quarn::bench::work_dir("observer-bench");
}

std::string config_file() {
    const auto path = work_dir() / "server.json";
    std::ofstream(path)
        << R"({"server": {"server_id": "bench", "name": "bench"}, "terminal": {"auto_confirm": false}})";
    return path.string();
}

// A tool named claude that prints the base64 of 192 MiB of zeros (256 MiB of text) and a last line.
fs::path tool_dir() {
    const auto dir = work_dir() / "bin";
    fs::create_directories(dir);
    const auto tool = dir / "claude";
    std::ofstream(tool) << "#!/bin/sh\nhead -c " << (kOutputBytes / 4 * 3)
                        << " /dev/zero | base64\necho BENCH-END-$((40+2))\n";
    ::chmod(tool.c_str(), 0700);
    return dir;
}

std::map<std::string, double>& best_seconds() {
    static std::map<std::string, double> best;
    return best;
}

std::vector<quarn::core::TerminalProfile> profiles() {
    return {{"bash", "bash", "bash", {"--norc", "--noprofile"}, true, std::nullopt, std::nullopt}};
}

struct Server {
    Server()
        : config(*quarn::server::config::ConfigManager::load_from_path_blocking(config_file())),
          manager(session::SessionManager::create(
              runtime.executor(), session::ScreenLogWriter({work_dir() / "sessions", 32ull << 20, 250ms}),
              config, session::SessionManager::Options{profiles(), {}, 10ms})) {
        auto [sender, receiver] =
            async::make_unbounded_channel<quarn::server::runtime::TerminalObserverEvent>();
        events.emplace(std::move(receiver));
        runtime.block_on(quarn::server::observer::start_terminal_observer(
            runtime.executor(), config, quarn::server::addon::AddonHost::with_dir(std::nullopt), manager,
            std::move(sender)));
    }
    ~Server() {
        if (auto sessions = runtime.block_on(manager->list_sessions()))
            for (const auto& info : *sessions)
                (void)runtime.block_on(manager->close_session(info.id));
    }
    std::string screen(session::SessionId id) {
        auto shared = *runtime.block_on(manager->get_session(id));
        return runtime.block_on([shared]() -> Async<std::string> {
            auto guard = co_await shared->lock();
            co_return guard->terminal.grid_to_string();
        }());
    }
    void type(session::SessionId id, const std::string& text) {
        for (char c : text)
            (void)runtime.block_on(manager->forward_input(id, {static_cast<std::uint8_t>(c)}));
    }

    async::Runtime runtime{async::Runtime::Options{.worker_threads = 4}};
    std::shared_ptr<quarn::server::config::ConfigManager> config;
    std::shared_ptr<session::SessionManager> manager;
    std::optional<async::Receiver<quarn::server::runtime::TerminalObserverEvent>> events;
};

// One run of the tool in a new session; its time from Enter to the last line on the screen.
double run_once(Server& server, const fs::path& bin, bool observed) {
    session::CreateSessionArgs args;
    args.profile_id = "bash";
    args.size = {50, 160};
    args.env = {{"PS1", "$ "}, {"QUARN_SHELL_INTEGRATION", "0"}, {"PATH", bin.string() + ":/usr/bin:/bin"}};
    const auto id = *server.runtime.block_on(server.manager->create_session(args));
    if (!observed) (void)server.runtime.block_on(server.manager->set_notification_enabled(id, false));
    while (server.screen(id).find("$ ") == std::string::npos)
        std::this_thread::sleep_for(5ms);
    server.type(id, "claude");
    while (server.screen(id).find("$ claude") == std::string::npos)
        std::this_thread::sleep_for(1ms);
    const auto started = std::chrono::steady_clock::now();
    server.type(id, "\r");
    while (server.screen(id).find("BENCH-END-42") == std::string::npos)
        std::this_thread::sleep_for(5ms);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    (void)server.runtime.block_on(server.manager->close_session(id));
    return seconds;
}

// Each iteration runs the unobserved session, then the observed one, so that both see the same load;
// the iteration's time is the observed run's.
void BM_ObservedOutput(benchmark::State& state) {
    Server server;
    const auto bin = tool_dir();
    for (auto _ : state) {
        const double plain = run_once(server, bin, false);
        const double observed = run_once(server, bin, true);
        state.SetIterationTime(observed);
        auto note = [](const char* name, double seconds) {
            auto& best = best_seconds()[name];
            best = best == 0 ? seconds : std::min(best, seconds);
        };
        note("unobserved", plain);
        note("observed", observed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOutputBytes));
}
BENCHMARK(BM_ObservedOutput)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto& best = best_seconds();
    if (best.count("observed") && best.count("unobserved"))
        std::printf("unobserved %.3f s, observed %.3f s (best of each); ratio %.3f (target <= 1.15)\n",
                    best.at("unobserved"), best.at("observed"), best.at("observed") / best.at("unobserved"));
    return 0;
}
