// Launches and debugging through quarn-server, each beside its anchor measured in the same run:
//
//  - the round trip of a DAP `threads` request while the debuggee is stopped: sent as DebugDap on a
//    primary connection until the adapter's response comes back as DebugDap, against the same request
//    written straight to lldb-vscode-15 over its pipes by this program (median and p99, and the overhead);
//  - `seq 1 1000000` as a launch command, from the first DebugOutput to the DebugStartResult on a primary
//    connection, against the same command run on a bare pipe, spawn to exit (lines per second, and the
//    ratio; rounds of both alternate and the medians are given), with the CPU time the server and this
//    client spent on each launch.
//
//   debug_bench [--server=PATH] [--lines=N] [--round-trips=N] [--rounds=N] [--launch-only]
//
// The server is the quarn-server binary of this build, in a private home whose CodeLLDB adapter is a
// wrapper around lldb-vscode-15. DebugStart is a request-connection message: the Python request client of
// the tests sends it (start_launch.py, started once).

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <functional>
#include <iostream>

#include "server/debug/dap_codec.hpp"
#include "support/flags.hpp"
#include "support/raw_client.hpp"
#include "support/samples.hpp"
#include "support/work_dir.hpp"

namespace {

using namespace quarn::bench::raw;
using quarn::bench::work_dir;
using quarn::core::json::Value;
namespace bj = boost::json;

struct Settings {
    std::string server = QUARN_SERVER_BINARY;
    std::string script = QUARN_START_LAUNCH_SCRIPT;
    std::size_t lines = 1000000;
    std::size_t round_trips = 1000;
    std::size_t rounds = 5;    // launch and bare pipe, alternately
    bool launch_only = false;  // the launch output only, without the debug adapter
};

constexpr std::string_view kProgram = R"(#include <unistd.h>
volatile int done = 0;
int main(void) {
    while (!done)
        usleep(1000);
    return 0;
}
)";

// How long any one answer may take before the benchmark gives up instead of hanging.
constexpr std::chrono::milliseconds kPatience = std::chrono::minutes(10);
// lldb-vscode ignores a pause while the debuggee is still starting: it is sent again after this.
constexpr std::chrono::milliseconds kPauseRetry = std::chrono::seconds(2);

using quarn::bench::percentile;

std::string run_capture(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    if (::pclose(pipe) != 0) throw std::runtime_error(command + " failed: " + out);
    return out;
}

// Starts `argv` with its standard input and output on pipes of ours.
pid_t spawn_piped(const std::vector<std::string>& argv, int& in, int& out) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in = to_child[1];
    out = from_child[0];
    return pid;
}

// ---- anchors ------------------------------------------------------------------------------------------

// `seq 1 N` run with its output drained from a bare pipe, counting lines: lines per second from the
// spawn to the reaped exit, as the launch through the server is timed from the line it sends before the
// spawn to the result it sends after the exit.
double bare_pipe_lines_per_second(std::size_t lines) {
    int in = -1, out = -1;
    const auto start = Clock::now();
    const pid_t pid = spawn_piped({"seq", "1", std::to_string(lines)}, in, out);
    ::close(in);
    std::size_t seen = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(out, buffer, sizeof buffer);
        if (n <= 0) break;
        seen += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
    }
    ::close(out);
    ::waitpid(pid, nullptr, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (seen != lines) throw std::runtime_error("the bare pipe lost lines");
    return static_cast<double>(lines) / seconds;
}

// lldb-vscode-15 driven over its pipes by this program.
class DirectAdapter {
public:
    explicit DirectAdapter(const std::string& program) {
        pid_ = spawn_piped({"lldb-vscode-15"}, in_, out_);
        call("initialize",
             bj::object{{"adapterID", "lldb"}, {"linesStartAt1", true}, {"columnsStartAt1", true}});
        send("launch", bj::object{{"program", program}, {"stopOnEntry", false}});
        if (!wait_for([](const bj::value& m) { return event_is(m, "initialized"); }))
            throw std::runtime_error("lldb-vscode sent no \"initialized\"");
        call("configurationDone", bj::object{});
    }
    ~DirectAdapter() {
        send("disconnect", bj::object{{"terminateDebuggee", true}});
        ::close(in_);
        ::close(out_);
        ::waitpid(pid_, nullptr, 0);
    }

    static bool event_is(const bj::value& m, std::string_view name) {
        const auto& o = m.as_object();
        return o.contains("event") && o.at("event").as_string() == name;
    }

    std::int64_t send(std::string_view command, bj::object arguments) {
        bj::object request{
            {"seq", ++seq_}, {"type", "request"}, {"command", command}, {"arguments", std::move(arguments)}};
        const std::string framed =
            quarn::server::debug::encode_dap_message(Value(bj::value(std::move(request))));
        for (std::size_t done = 0; done < framed.size();) {
            const ssize_t n = ::write(in_, framed.data() + done, framed.size() - done);
            if (n <= 0) throw std::runtime_error("lldb-vscode's input closed");
            done += static_cast<std::size_t>(n);
        }
        return seq_;
    }
    bj::value call(std::string_view command, bj::object arguments) {
        const auto seq = send(command, std::move(arguments));
        auto response = wait_for([seq](const bj::value& m) {
            const auto& o = m.as_object();
            return o.contains("request_seq") && o.at("request_seq").as_int64() == seq;
        });
        if (!response) throw std::runtime_error("lldb-vscode did not answer " + std::string(command));
        return std::move(*response);
    }
    // The first message `match` accepts; nothing if none came within `timeout`.
    std::optional<bj::value> wait_for(const std::function<bool(const bj::value&)>& match,
                                      std::chrono::milliseconds timeout = kPatience) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            auto next = reader_.next();
            if (next.kind == quarn::server::debug::DapReader::Next::Kind::Message) {
                if (match(next.message.get())) return next.message.get();
                continue;
            }
            if (next.kind != quarn::server::debug::DapReader::Next::Kind::NeedMore)
                throw std::runtime_error("lldb-vscode's output ended");
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd readable{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) == 0)
                return std::nullopt;
            char buffer[65536];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) throw std::runtime_error("lldb-vscode's output closed");
            reader_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        }
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::int64_t seq_ = 0;
    quarn::server::debug::DapReader reader_;
};

// ---- through the server -------------------------------------------------------------------------------

// DebugStart over a request connection, through the Python request client of the tests. One helper runs
// for the whole benchmark and is idle while output is timed: a launch name written to it sends one
// DebugStart, and it prints the answer as one line.
class Launcher {
public:
    Launcher(const QuarnBench& bench, const Settings& settings, quarn::core::SessionId session) {
        const auto& server = bench.server();
        pid_ = spawn_piped({"python3", settings.script, std::to_string(server.port()), server.secret(),
                            *bench.primary_ack().auth_token, session.to_string()},
                           in_, out_);
    }
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;
    ~Launcher() {
        ::close(in_);  // the helper ends at the end of its input
        ::close(out_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    void start(const std::string& name) {
        const std::string line = name + "\n";
        if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("the DebugStart helper has gone");
        std::string answer;
        char c = 0;
        while (::read(out_, &c, 1) == 1 && c != '\n')
            answer.push_back(c);
        if (answer.find("\"success\": true") == std::string::npos)
            throw std::runtime_error("DebugStart failed: " + answer);
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
};

proto::Message wait_primary(QuarnBench& bench, std::string_view what) {
    auto message = bench.wait_primary(kPatience);
    if (!message) throw std::runtime_error("no " + std::string(what) + " within the time allowed");
    return std::move(*message);
}

const bj::value* dap_of(const proto::Message& m) {
    const auto* dap = m.get_if<proto::DebugDap>();
    return dap ? &dap->message.get() : nullptr;
}

bool dap_event(const proto::Message& m, std::string_view name) {
    const auto* v = dap_of(m);
    return v && v->is_object() && v->as_object().contains("event") &&
           v->as_object().at("event").as_string() == name;
}

// The CPU time all threads of a process have run, in milliseconds (their schedstat run times).
double process_cpu_ms(pid_t pid) {
    std::uint64_t ns = 0;
    std::error_code ignored;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::uint64_t run = 0;
        if (std::ifstream(task.path() / "schedstat") >> run) ns += run;
    }
    return static_cast<double>(ns) / 1e6;
}

void print_row(const char* what, double value, const char* unit) {
    std::printf("%-58s %14.3f %s\n", what, value, unit);
}

}  // namespace

// Sends `pause` until "stopped" comes: `send_pause` sends one, `stopped` waits up to the time given.
void pause_until_stopped(const std::function<void()>& send_pause,
                         const std::function<bool(std::chrono::milliseconds)>& stopped) {
    for (int attempt = 0; attempt < 60; ++attempt) {
        if (attempt > 0) std::fprintf(stderr, "[pause] no \"stopped\" yet: sending pause again\n");
        send_pause();
        if (stopped(kPauseRetry)) return;
    }
    throw std::runtime_error("the debuggee never stopped");
}

int main(int argc, char** argv) {
    Settings settings;
    quarn::bench::take_flags(
        argc, argv,
        {{"--server=", [&](const std::string& v) { settings.server = v; }},
         {"--lines=", [&](const std::string& v) { settings.lines = std::stoul(v); }},
         {"--round-trips=", [&](const std::string& v) { settings.round_trips = std::stoul(v); }},
         {"--rounds=",
          [&](const std::string& v) { settings.rounds = std::max<std::size_t>(1, std::stoul(v)); }},
         {"--launch-only", [&](const std::string&) { settings.launch_only = true; }}});
    const fs::path folder = work_dir("debug-bench");
    const fs::path project = folder / "project";
    fs::create_directories(project / ".quarn");
    std::ofstream(project / "prog.c") << kProgram;
    run_capture("gcc -g -O0 -o '" + (project / "prog").string() + "' '" + (project / "prog.c").string() +
                "' 2>&1");
    std::ofstream(project / ".quarn" / "launch.json")
        << R"({"launch":[{"name":"seq","command":"seq","args":["1",")" << settings.lines
        << R"("]},{"name":"dbg","type":"lldb","program":"${workspaceFolder}/prog"}]})";

    QuarnBench bench(settings.server, folder, {24, 80});
    const fs::path adapter = bench.server().home() / ".ostrelterminal/extensions/codelldb/adapter/codelldb";
    fs::create_directories(adapter.parent_path());
    std::ofstream(adapter) << "#!/bin/sh\nexec lldb-vscode-15 \"$@\"\n";
    fs::permissions(adapter, fs::perms::owner_all);
    proto::CreateSession create;
    create.shell = "/bin/sh";
    create.cwd = project.string();
    create.size = {24, 80};
    const auto session = bench.run(bench.create_session(std::move(create)));
    Launcher launcher(bench, settings, session);

    // ---- launch output ----
    std::fprintf(stderr, "[phase] launch output\n");
    // The anchor and the launch alternate, so that both meet the same load; the figures are medians.
    std::vector<double> bares, throughs, ratios, server_cpu, client_cpu;
    std::size_t messages = 0;
    for (std::size_t round = 0; round < settings.rounds; ++round) {
        const double bare = bare_pipe_lines_per_second(settings.lines);
        // A message carries the lines of one read of the child's pipe: lines are counted by their line
        // feeds.
        std::size_t lines = 0;
        messages = 0;
        Clock::time_point first;
        bench.watch_primary([&](const proto::Message& m) {
            if (const auto* out = m.get_if<proto::DebugOutput>(); out && out->launch_name == "seq") {
                if (messages++ == 0) first = Clock::now();
                lines += static_cast<std::size_t>(std::count(out->data.begin(), out->data.end(), '\n'));
            }
            return m.is<proto::DebugStartResult>();
        });
        const double server_before = process_cpu_ms(bench.server().pid());
        const double client_before = process_cpu_ms(::getpid());
        launcher.start("seq");
        wait_primary(bench, "DebugStartResult");
        const double seconds = std::chrono::duration<double>(Clock::now() - first).count();
        server_cpu.push_back(process_cpu_ms(bench.server().pid()) - server_before);
        client_cpu.push_back(process_cpu_ms(::getpid()) - client_before);
        // The echo, every line and the exit line.
        if (lines != settings.lines + 2) throw std::runtime_error("launch output lost lines");
        const double through = static_cast<double>(settings.lines) / seconds;
        bares.push_back(bare);
        throughs.push_back(through);
        ratios.push_back(through / bare);
    }
    const auto print_launch = [&] {
        print_row("seq through a launch to a client, median (target >= 100000)", percentile(throughs, 0.5),
                  "lines/s");
        print_row("messages it took (last round)", static_cast<double>(messages), "");
        print_row("seq run on a bare pipe, median", percentile(bares, 0.5), "lines/s");
        print_row("ratio launch / bare pipe, median of rounds (target >= 0.5)", percentile(ratios, 0.5), "");
        print_row("rounds", static_cast<double>(ratios.size()), "");
        print_row("server CPU per launch, median (the child not counted)", percentile(server_cpu, 0.5), "ms");
        print_row("client CPU per launch, median", percentile(client_cpu, 0.5), "ms");
    };
    if (settings.launch_only) {
        std::printf("\n== debug_bench (%zu lines)\n", settings.lines);
        print_launch();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return 0;
    }

    // ---- DAP round trip while stopped ----
    std::fprintf(stderr, "[phase] dap start\n");
    bench.watch_primary([](const proto::Message& m) { return dap_event(m, "initialized"); });
    launcher.start("dbg");
    wait_primary(bench, "\"initialized\"");
    std::int64_t seq = 1000;
    const auto send_dap = [&](std::string_view command, bj::object arguments) {
        bj::object request{
            {"seq", ++seq}, {"type", "request"}, {"command", command}, {"arguments", std::move(arguments)}};
        bench.send_primary(
            proto::DebugDap{session, std::string("dbg"), Value(bj::value(std::move(request)))});
    };
    const auto dap_request = [&](std::string_view command, bj::object arguments) {
        const auto mine = seq + 1;
        bench.watch_primary([mine](const proto::Message& m) {
            const auto* v = dap_of(m);
            return v && v->is_object() && v->as_object().contains("request_seq") &&
                   v->as_object().at("request_seq").as_int64() == mine;
        });
        send_dap(command, std::move(arguments));
        return wait_primary(bench, "response to " + std::string(command));
    };
    std::int64_t thread = 0;
    while (thread == 0) {
        const auto threads =
            dap_of(dap_request("threads", {}))->as_object().at("body").as_object().at("threads").as_array();
        if (!threads.empty()) thread = threads[0].as_object().at("id").as_int64();
    }
    bench.watch_primary([](const proto::Message& m) { return dap_event(m, "stopped"); });
    pause_until_stopped(
        [&] {
            send_dap("pause", {{"threadId", thread}});
        },
        [&](std::chrono::milliseconds wait) { return bench.wait_primary(wait).has_value(); });
    std::vector<double> through_server;
    std::fprintf(stderr, "[phase] stopped\n");
    for (std::size_t i = 0; i < settings.round_trips; ++i) {
        const auto start = Clock::now();
        dap_request("threads", {});
        through_server.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    dap_request("disconnect", {{"terminateDebuggee", true}});

    std::vector<double> direct;
    std::fprintf(stderr, "[phase] direct\n");
    {
        DirectAdapter lldb((project / "prog").string());
        std::int64_t direct_thread = 0;
        while (direct_thread == 0) {
            const auto threads =
                lldb.call("threads", {}).as_object().at("body").as_object().at("threads").as_array();
            if (!threads.empty()) direct_thread = threads[0].as_object().at("id").as_int64();
        }
        pause_until_stopped(
            [&] {
                lldb.send("pause", {{"threadId", direct_thread}});
            },
            [&](std::chrono::milliseconds wait) {
                return lldb
                    .wait_for([](const bj::value& m) { return DirectAdapter::event_is(m, "stopped"); }, wait)
                    .has_value();
            });
        for (std::size_t i = 0; i < settings.round_trips; ++i) {
            const auto start = Clock::now();
            lldb.call("threads", {});
            direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
    std::fprintf(stderr, "[phase] done\n");
    std::printf("\n== debug_bench (%zu round trips, %zu lines)\n", settings.round_trips, settings.lines);
    print_row("threads round trip through quarn-server, median", percentile(through_server, 0.5), "ms");
    print_row("threads round trip through quarn-server, p99", percentile(through_server, 0.99), "ms");
    print_row("threads round trip straight to lldb-vscode-15, median", percentile(direct, 0.5), "ms");
    print_row("threads round trip straight to lldb-vscode-15, p99", percentile(direct, 0.99), "ms");
    print_row("overhead, median (target <= 1 ms)", percentile(through_server, 0.5) - percentile(direct, 0.5),
              "ms");
    print_row("overhead, p99 (target <= 5 ms)", percentile(through_server, 0.99) - percentile(direct, 0.99),
              "ms");
    print_launch();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
