// Launches and debugging through quarn-server, each beside its anchor measured in the same run:
//
//  - the round trip of a DAP `threads` request while the debuggee is stopped: sent as DebugDap on a
//    primary connection until the adapter's response comes back as DebugDap, against the same request
//    written straight to lldb-vscode-15 over its pipes by this program (median and p99, and the overhead);
//  - `seq 1 1000000` as a launch command, from the first DebugOutput to the DebugStartResult on a primary
//    connection, against the same command drained from a bare pipe (lines per second, and the ratio).
//
//   debug_bench [--server=PATH] [--lines=N] [--round-trips=N]
//
// The server is the quarn-server binary of this build, in a private home whose CodeLLDB adapter is a
// wrapper around lldb-vscode-15. DebugStart is a request-connection message: the Python request client of
// the tests sends it (start_launch.py).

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
#include "support/raw_client.hpp"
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
};

constexpr std::string_view kProgram = R"(#include <unistd.h>
volatile int done = 0;
int main(void) {
    while (!done)
        usleep(1000);
    return 0;
}
)";

double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(samples.size() * p))];
}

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

// `seq 1 N` drained from a bare pipe, counting lines: lines per second.
double bare_pipe_lines_per_second(std::size_t lines) {
    int in = -1, out = -1;
    const pid_t pid = spawn_piped({"seq", "1", std::to_string(lines)}, in, out);
    ::close(in);
    const auto start = Clock::now();
    std::size_t seen = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(out, buffer, sizeof buffer);
        if (n <= 0) break;
        seen += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(out);
    ::waitpid(pid, nullptr, 0);
    if (seen != lines) throw std::runtime_error("the bare pipe lost lines");
    return static_cast<double>(lines) / seconds;
}

// lldb-vscode-15 driven over its pipes by this program.
class DirectAdapter {
public:
    explicit DirectAdapter(const std::string& program) {
        pid_ = spawn_piped({"lldb-vscode-15"}, in_, out_);
        call("initialize", bj::object{{"adapterID", "lldb"}, {"linesStartAt1", true}, {"columnsStartAt1", true}});
        send("launch", bj::object{{"program", program}, {"stopOnEntry", false}});
        wait_for([](const bj::value& m) { return event_is(m, "initialized"); });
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
        bj::object request{{"seq", ++seq_}, {"type", "request"}, {"command", command},
                           {"arguments", std::move(arguments)}};
        const std::string framed = quarn::server::debug::encode_dap_message(Value(bj::value(std::move(request))));
        for (std::size_t done = 0; done < framed.size();) {
            const ssize_t n = ::write(in_, framed.data() + done, framed.size() - done);
            if (n <= 0) throw std::runtime_error("lldb-vscode's input closed");
            done += static_cast<std::size_t>(n);
        }
        return seq_;
    }
    bj::value call(std::string_view command, bj::object arguments) {
        const auto seq = send(command, std::move(arguments));
        return wait_for([seq](const bj::value& m) {
            const auto& o = m.as_object();
            return o.contains("request_seq") && o.at("request_seq").as_int64() == seq;
        });
    }
    bj::value wait_for(const std::function<bool(const bj::value&)>& match) {
        for (;;) {
            auto next = reader_.next();
            if (next.kind == quarn::server::debug::DapReader::Next::Kind::Message) {
                if (match(next.message.get())) return next.message.get();
                continue;
            }
            if (next.kind != quarn::server::debug::DapReader::Next::Kind::NeedMore)
                throw std::runtime_error("lldb-vscode's output ended");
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

class Bench {
public:
    Bench(const Settings& settings, const fs::path& folder)
        : settings_(settings), server_(settings.server, folder), tls_(ssl::context::tls_client) {
        tls_.set_verify_mode(ssl::verify_none);
        guard_.emplace(io_.get_executor());
        thread_ = std::thread([this] { io_.run(); });
        primary_ = run(Client::connect(tls_, server_.port(), server_.secret(), hello_of(quarn::core::ConnectionKind::Primary)));
    }
    ~Bench() {
        asio::post(io_, [this] { primary_->abort(); });
        guard_.reset();
        thread_.join();
    }

    const ServerProcess& server() const { return server_; }

    template <class T>
    T run(awaitable<T> work) {
        return asio::co_spawn(io_, std::move(work), asio::use_future).get();
    }

    // The next message on the primary that `match` accepts.
    proto::Message next(const std::function<bool(const proto::Message&)>& match) {
        // A future needs a default-constructible value.
        auto found = run([this, &match]() -> awaitable<std::optional<proto::Message>> {
            for (;;) {
                auto message = co_await primary_->receive();
                if (match(message)) co_return std::optional<proto::Message>(std::move(message));
            }
        }());
        return std::move(*found);
    }

    void send(proto::Message message) {
        run([this, message = std::move(message)]() mutable -> awaitable<void> {
            co_await primary_->send(std::move(message));
        }());
    }

    quarn::core::SessionId create_session(const fs::path& cwd) {
        proto::CreateSession create;
        create.shell = "/bin/sh";
        create.cwd = cwd.string();
        create.size = {24, 80};
        send(std::move(create));
        return next([](const proto::Message& m) { return m.is<proto::SessionCreated>(); })
            .get<proto::SessionCreated>()
            .session_id;
    }

    void start_launch(quarn::core::SessionId session, const std::string& name) {
        const std::string answer = run_capture("python3 '" + settings_.script + "' " + std::to_string(server_.port()) +
                                               " '" + server_.secret() + "' '" + *primary_->ack().auth_token + "' " +
                                               session.to_string() + " '" + name + "'");
        if (answer.find("\"success\": true") == std::string::npos)
            throw std::runtime_error("DebugStart failed: " + answer);
    }

private:
    const Settings& settings_;
    ServerProcess server_;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::thread thread_;
    ssl::context tls_;
    std::unique_ptr<Client> primary_;
};

const bj::value* dap_of(const proto::Message& m) {
    const auto* dap = m.get_if<proto::DebugDap>();
    return dap ? &dap->message.get() : nullptr;
}

bool dap_event(const proto::Message& m, std::string_view name) {
    const auto* v = dap_of(m);
    return v && v->is_object() && v->as_object().contains("event") && v->as_object().at("event").as_string() == name;
}

void print_row(const char* what, double value, const char* unit) {
    std::printf("%-58s %14.3f %s\n", what, value, unit);
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg.starts_with("--server=")) settings.server = std::string(arg.substr(9));
        if (arg.starts_with("--lines=")) settings.lines = std::stoul(std::string(arg.substr(8)));
        if (arg.starts_with("--round-trips=")) settings.round_trips = std::stoul(std::string(arg.substr(14)));
    }
    const fs::path folder = work_dir("debug-bench");
    const fs::path project = folder / "project";
    fs::create_directories(project / ".quarn");
    std::ofstream(project / "prog.c") << kProgram;
    run_capture("gcc -g -O0 -o '" + (project / "prog").string() + "' '" + (project / "prog.c").string() + "' 2>&1");
    std::ofstream(project / ".quarn" / "launch.json")
        << R"({"launch":[{"name":"seq","command":"seq","args":["1",")" << settings.lines
        << R"("]},{"name":"dbg","type":"lldb","program":"${workspaceFolder}/prog"}]})";

    Bench bench(settings, folder);
    const fs::path adapter = bench.server().home() / ".ostrelterminal/extensions/codelldb/adapter/codelldb";
    fs::create_directories(adapter.parent_path());
    std::ofstream(adapter) << "#!/bin/sh\nexec lldb-vscode-15 \"$@\"\n";
    fs::permissions(adapter, fs::perms::owner_all);
    const auto session = bench.create_session(project);

    // ---- launch output ----
    std::fprintf(stderr, "[phase] launch output\n");
    const double bare = bare_pipe_lines_per_second(settings.lines);
    bench.start_launch(session, "seq");
    std::size_t outputs = 0;
    Clock::time_point first;
    bench.next([&](const proto::Message& m) {
        if (const auto* out = m.get_if<proto::DebugOutput>(); out && out->launch_name == "seq") {
            if (outputs++ == 0) first = Clock::now();
        }
        return m.is<proto::DebugStartResult>();
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - first).count();
    // The echo, every line and the exit line.
    if (outputs != settings.lines + 2) throw std::runtime_error("launch output lost lines");
    const double through = static_cast<double>(settings.lines) / seconds;

    // ---- DAP round trip while stopped ----
    std::fprintf(stderr, "[phase] dap start\n");
    bench.start_launch(session, "dbg");
    bench.next([](const proto::Message& m) { return dap_event(m, "initialized"); });
    std::int64_t seq = 1000;
    const auto dap_request = [&](std::string_view command, bj::object arguments) {
        bj::object request{{"seq", ++seq}, {"type", "request"}, {"command", command}, {"arguments", std::move(arguments)}};
        bench.send(proto::DebugDap{session, std::string("dbg"), Value(bj::value(std::move(request)))});
        const auto mine = seq;
        return bench.next([mine](const proto::Message& m) {
            const auto* v = dap_of(m);
            return v && v->is_object() && v->as_object().contains("request_seq") &&
                   v->as_object().at("request_seq").as_int64() == mine;
        });
    };
    std::int64_t thread = 0;
    while (thread == 0) {
        const auto threads = dap_of(dap_request("threads", {}))->as_object().at("body").as_object().at("threads").as_array();
        if (!threads.empty()) thread = threads[0].as_object().at("id").as_int64();
    }
    // "stopped" may come before the pause response: wait for the event only.
    bj::object pause{{"seq", ++seq}, {"type", "request"}, {"command", "pause"},
                     {"arguments", bj::object{{"threadId", thread}}}};
    bench.send(proto::DebugDap{session, std::string("dbg"), Value(bj::value(std::move(pause)))});
    bench.next([](const proto::Message& m) { return dap_event(m, "stopped"); });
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
            const auto threads = lldb.call("threads", {}).as_object().at("body").as_object().at("threads").as_array();
            if (!threads.empty()) direct_thread = threads[0].as_object().at("id").as_int64();
        }
        lldb.send("pause", {{"threadId", direct_thread}});
        lldb.wait_for([](const bj::value& m) { return DirectAdapter::event_is(m, "stopped"); });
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
    print_row("overhead, median (target <= 1 ms)", percentile(through_server, 0.5) - percentile(direct, 0.5), "ms");
    print_row("overhead, p99 (target <= 5 ms)", percentile(through_server, 0.99) - percentile(direct, 0.99), "ms");
    print_row("seq through a launch to a client (target >= 100000)", through, "lines/s");
    print_row("seq drained from a bare pipe", bare, "lines/s");
    print_row("ratio launch / bare pipe", through / bare, "");
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
