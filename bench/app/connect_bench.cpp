// The model's way onto a server: connect_to_server until its ConnectedToServer is applied on the UI
// thread (TLS, WebSocket, key proof, Noise), against openssl s_client completing TLS with the same
// server and one handshake of openssl s_time; and applying a SessionList and a TabInfoList of 200 sessions in 50 tabs, against decoding
// the same two texts with Message::from_text.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <fstream>
#include <thread>

#include "app/app_state/app_state.hpp"
#include "app/app_state/layout.hpp"
#include "core/protocol/messages.hpp"
#include "support/work_dir.hpp"

namespace {

using namespace quarn;
using app::app_state::AppMessage;
using app::app_state::AppState;

// The zeroed address asks for port 0, so the kernel picks an unused one, which getsockname reads
// back. The socket is closed before returning because another process has to bind the number.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// One quarn-server in the run's folder, its port in its server.json so that the local entry finds it.
struct Server {
    std::filesystem::path home = bench::work_dir("quarn-connect-bench") / "home";
    std::uint16_t port = free_port();
    // A pid of -1 means no child, also after a failed fork. The destructor tests for it because
    // kill with -1 would signal every process it may reach.
    pid_t pid = -1;

    Server() {
        std::filesystem::create_directories(home / ".ostrelterminal");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the server is started. HOME and CONFIG_PORT are also set before fork:
        // the child inherits them, and they stay changed in the benchmark's own process.
        std::ofstream(home / ".ostrelterminal" / "server.json")
            << R"({"server": {"relay_port": )" << port
            << R"(, "secret_key": "bench-key-123456", "log_to_file": false}})";
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("CONFIG_PORT", std::to_string(free_port()).c_str(), 1);
        pid = ::fork();
        // The child replaces itself with the server. If exec fails it leaves through _exit, so
        // that the parent's exit handlers and buffered output are not run again in the copy.
        if (pid == 0) {
            ::freopen("/dev/null", "w", stdout);
            ::freopen("/dev/null", "w", stderr);
            ::execl(QUARN_SERVER_BINARY, QUARN_SERVER_BINARY, nullptr);
            ::_exit(127);
        }
        // Polls until the port accepts a connection, up to 300 tries 100 ms apart, about 30
        // seconds. Each try opens a new socket, since one whose connect failed cannot portably be
        // used again.
        for (int i = 0; i < 300; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
            const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (up) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~Server() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Started by the first benchmark that asks for it and stopped by static destruction at exit, so a
// run filtered to the list benchmarks starts no server.
Server& server() {
    static Server s;
    return s;
}

// openssl s_client connecting, completing TLS and ending at the end of its input (-quiet would wait for
// the server to close); the process start is in the figure.
void BM_OpensslClient(benchmark::State& state) {
    // Calling server() here keeps its start and the wait for its port out of the timed loop.
    const std::string target = "127.0.0.1:" + std::to_string(server().port);
    for (auto _ : state) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::freopen("/dev/null", "r", stdin);
            ::freopen("/dev/null", "w", stdout);
            ::freopen("/dev/null", "w", stderr);
            ::execlp("openssl", "openssl", "s_client", "-connect", target.c_str(), "-brief", nullptr);
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

// One TLS handshake, taken from openssl s_time's count of fresh handshakes with the server in three
// seconds (one process for all of them, so its start-up is spread thin).
void BM_OpensslHandshake(benchmark::State& state) {
    const std::string command =
        "openssl s_time -connect 127.0.0.1:" + std::to_string(server().port) + " -new -time 3 2>/dev/null";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::string out;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
            ::pclose(p);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto at = out.find(" connections in ");
        std::size_t from = at;
        while (from > 0 && std::isdigit(static_cast<unsigned char>(out[from - 1]))) --from;
        const long handshakes = at == std::string::npos || from == at ? 0 : std::stol(out.substr(from, at - from));
        if (handshakes == 0) {
            state.SkipWithError("openssl s_time made no connection");
            return;
        }
        // Manual time gives the mean per handshake, with the command's start and end spread over
        // them: 3.0 seconds for 1,500 handshakes is reported as 2 ms.
        state.SetIterationTime(seconds / static_cast<double>(handshakes));
        state.counters["handshakes"] = static_cast<double>(handshakes);
    }
}

// This thread plays the UI thread: results of the attempt come back through the channel and the
// loop hands each to the model. server() goes first because it also sets HOME, which is then in
// place when the model is made.
void BM_ConnectToServer(benchmark::State& state) {
    server();
    auto wake = *ui::WakeFd::create();
    auto channel = ui::make_channel<AppMessage>(ui::make_wake_function(wake));
    auto runtime = std::make_shared<common::async::Runtime>(common::async::Runtime::Options{4, {}});
    AppState model(app::ClientConfig{}, channel.first.clone(), runtime);
    model.windows[ui::WindowId{1}] = std::make_unique<app::app_state::WindowState>(ui::WindowId{1});
    model.main_window_id = model.focused_window_id = ui::WindowId{1};
    for (auto _ : state) {
        model.connect_to_server();
        bool done = false;
        // Sleeps until woken or for 50 ms, then empties the queue. The type is tested before the
        // message is moved into the handler, and done is looked at only after the batch, so
        // ConnectedToServer has been applied when the loop ends.
        while (!done) {
            wake->wait(std::chrono::milliseconds(50));
            for (auto& message : channel.second.drain()) {
                done |= std::holds_alternative<AppMessage::ConnectedToServer>(message);
                model.handle_app_message(std::move(message));
            }
        }
        // Taking the connection down is not timed, and dropping the client makes the next
        // iteration connect anew.
        state.PauseTiming();
        if (!model.client) state.SkipWithError("not connected");
        model.client->close_all_terminal_sessions();
        model.client.reset();
        state.ResumeTiming();
    }
    runtime->shutdown();
}

struct Lists {
    core::protocol::Message sessions = core::protocol::SessionList{};
    core::protocol::Message tabs = core::protocol::TabInfoList{};
    std::string sessions_text;
    std::string tabs_text;
};

// Built once on first use, so decoding and applying work on the same lists with the same random
// ids.
const Lists& lists() {
    static const Lists l = [] {
        Lists out;
        core::protocol::SessionList sessions;
        core::protocol::TabInfoList tabs;
        for (int t = 0; t < 50; ++t) {
            core::TabInfo tab;
            std::vector<core::SessionId> ids;
            for (int i = 0; i < 4; ++i) {
                core::SessionInfo s;
                s.id = core::SessionId::new_random();
                // A tab goes by the id of its first session: that one finds ids empty and takes
                // its own id, the other three take ids.front(). tab.tab_id below is set to the
                // same value, so the two lists agree.
                s.tab_id = ids.empty() ? s.id : ids.front();
                s.title = "bash " + std::to_string(t * 4 + i);
                s.current_working_path = "/home/user/projects/project-" + std::to_string(t);
                s.terminal_type = "xterm-256color";
                ids.push_back(s.id);
                sessions.sessions.push_back(s);
                tab.sessions.push_back(s);
            }
            tab.tab_id = ids.front();
            tab.layout = *app::app_state::layout_for_sessions(ids);
            tabs.tabs.push_back(std::move(tab));
        }
        out.sessions = sessions;
        out.tabs = tabs;
        out.sessions_text = *out.sessions.to_text();
        out.tabs_text = *out.tabs.to_text();
        return out;
    }();
    return l;
}

void BM_DecodeLists(benchmark::State& state) {
    const auto& l = lists();
    for (auto _ : state) {
        auto a = core::protocol::Message::from_text(l.sessions_text);
        auto b = core::protocol::Message::from_text(l.tabs_text);
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
    }
}

void BM_ApplyLists(benchmark::State& state) {
    const auto& l = lists();
    // Nothing sleeps on this channel, so it needs no wake function; the loop drains it by hand to
    // keep the queue from growing with the iteration count.
    auto channel = ui::make_channel<AppMessage>(nullptr);
    AppState model(app::ClientConfig{}, channel.first.clone(), nullptr);
    model.windows[ui::WindowId{1}] = std::make_unique<app::app_state::WindowState>(ui::WindowId{1});
    model.main_window_id = model.focused_window_id = ui::WindowId{1};
    // The model is kept between iterations: the first fills it, and the later ones apply the same
    // lists to a model that has already received them.
    for (auto _ : state) {
        // The copies stand for the decoded messages that the handler takes over.
        auto events = model.handle_server_message(l.sessions);
        auto more = model.handle_server_message(l.tabs);
        benchmark::DoNotOptimize(events);
        benchmark::DoNotOptimize(more);
        channel.second.drain();
    }
    state.counters["tabs"] = static_cast<double>(model.window_state(ui::WindowId{1}).tabs.size());
}

// The count is fixed because the library would otherwise choose it by this thread's CPU time,
// which hardly grows while it waits for a child process.
BENCHMARK(BM_OpensslClient)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_OpensslHandshake)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_ConnectToServer)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_DecodeLists)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApplyLists)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
