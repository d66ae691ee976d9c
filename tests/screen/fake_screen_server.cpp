// A stand-in for quarn-screen-server that speaks the control protocol through the protocol library:
// Hello, scripted results per command, statistics events, delays, malformed frames and sudden closes.
// Started by quarn-server (installed as ~/.ostrelterminal/bin/quarn-screen-server) or by a test.
//
// Environment:
//   QUARN_FAKE_SCREEN_SCRIPT  a file of script lines (below); none means defaults throughout
//   QUARN_FAKE_SCREEN_LOG     a file the fake appends to: "start <args> stdin=<pipe|other>", one
//                             "cmd <body>" per request, "exit <why>"
// Script lines (a command is named by its wire tag, e.g. list_sources):
//   udp_port N | session N         values of the Hello
//   hello normal|none|event        none: accept and say nothing; event: an event before the Hello
//   listen_delay_ms N | no_listen  create the socket late, or never
//   stdout_bytes N                 write N bytes of log lines to stdout before listening
//   sources <json array>           the source catalogue
//   reply <cmd> <json object>      the result for that command ({"result": ...} without the id)
//   delay <cmd> <ms>               answer that command after a pause (other requests go on meanwhile)
//   status_after <cmd> <ms> <json entry>  after answering, replace the catalogue entry of that spec
//   close_on <cmd> | malformed_on <cmd>  close the connection, or send a frame that is not JSON
//   unknown_id_on <cmd>            send a response with an id nobody asked for first
//   deaf_after <cmd>               stop reading that connection, then answer: its next write fails
//   stats_every_ms N               after the first grant, a statistics event to every connection
//   ignore_shutdown                answer shutdown but stay, and outlive the stdin pipe

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "screen_ctl/endpoint.hpp"
#include "screen_ctl/frame.hpp"

namespace sc = quarn::screen_ctl;
using namespace std::chrono_literals;

namespace {

struct Script {
    std::uint16_t udp_port = 47000;
    std::uint64_t session = 4242;
    std::string hello = "normal";
    int listen_delay_ms = 0;
    bool no_listen = false;
    std::size_t stdout_bytes = 0;
    std::map<std::string, std::string> replies;
    std::map<std::string, int> delays;
    struct StatusChange {
        int ms;
        std::string entry;
    };
    std::multimap<std::string, StatusChange> status_after;
    std::vector<std::string> close_on, malformed_on, unknown_id_on, deaf_after;
    int stats_every_ms = 0;
    bool ignore_shutdown = false;
};

Script g_script;
std::mutex g_log_mutex;
std::string g_log_path;
std::mutex g_state_mutex;
std::vector<sc::SourceEntry> g_sources;
std::atomic<bool> g_granted{false};
std::string g_socket_path;

void log_line(const std::string& line) {
    if (g_log_path.empty()) return;
    std::lock_guard lock(g_log_mutex);
    std::ofstream out(g_log_path, std::ios::app);
    out << line << '\n';
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

[[noreturn]] void finish(const std::string& why) {
    log_line("exit " + why);
    if (!g_socket_path.empty()) ::unlink(g_socket_path.c_str());
    std::fflush(stdout);
    ::_exit(0);
}

// Entries from a JSON array, read through the library's own reader of a sources result.
std::vector<sc::SourceEntry> parse_entries(const std::string& array) {
    auto frame = sc::decode_frame(R"({"id":0,"result":"sources","entries":)" + array + "}");
    if (!frame) {
        std::fprintf(stderr, "fake: bad sources %s: %s\n", array.c_str(), frame.error().c_str());
        std::exit(2);
    }
    return std::get<sc::result::Sources>(std::get<sc::Response>(*frame).result).entries;
}

void read_script(const char* path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        std::string rest;
        auto tail = [&] {
            std::getline(words >> std::ws, rest);
            return rest;
        };
        if (key == "udp_port")
            words >> g_script.udp_port;
        else if (key == "session")
            words >> g_script.session;
        else if (key == "hello")
            words >> g_script.hello;
        else if (key == "listen_delay_ms")
            words >> g_script.listen_delay_ms;
        else if (key == "no_listen")
            g_script.no_listen = true;
        else if (key == "stdout_bytes")
            words >> g_script.stdout_bytes;
        else if (key == "sources")
            g_sources = parse_entries(tail());
        else if (key == "reply") {
            std::string cmd;
            words >> cmd;
            g_script.replies[cmd] = tail();
        } else if (key == "delay") {
            std::string cmd;
            int ms = 0;
            words >> cmd >> ms;
            g_script.delays[cmd] = ms;
        } else if (key == "status_after") {
            std::string cmd;
            int ms = 0;
            words >> cmd >> ms;
            g_script.status_after.emplace(cmd, Script::StatusChange{ms, tail()});
        } else if (key == "close_on")
            g_script.close_on.push_back(tail());
        else if (key == "malformed_on")
            g_script.malformed_on.push_back(tail());
        else if (key == "unknown_id_on")
            g_script.unknown_id_on.push_back(tail());
        else if (key == "deaf_after")
            g_script.deaf_after.push_back(tail());
        else if (key == "stats_every_ms")
            words >> g_script.stats_every_ms;
        else if (key == "ignore_shutdown")
            g_script.ignore_shutdown = true;
    }
}

std::string framed(const std::string& body) {
    std::string out(4, '\0');
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return out + body;
}

// One accepted connection; writes from several threads go out whole.
struct Peer {
    int fd;
    std::mutex mutex;
    bool closed = false;
    bool send(const std::string& body) {
        std::lock_guard lock(mutex);
        if (closed) return false;
        const std::string bytes = framed(body);
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    void close() {
        std::lock_guard lock(mutex);
        if (!closed) ::shutdown(fd, SHUT_RDWR);
        closed = true;
    }
};

std::mutex g_peers_mutex;
std::vector<std::shared_ptr<Peer>> g_peers;

std::string encode(const sc::Frame& frame) {
    auto body = sc::encode_frame(frame);
    if (!body) {
        std::fprintf(stderr, "fake: cannot encode: %s\n", body.error().c_str());
        std::exit(2);
    }
    return *body;
}

std::string default_reply(const std::string& name, const sc::Cmd& cmd) {
    sc::ResponsePayload result = sc::result::Ok{};
    if (name == "list_sources") {
        std::lock_guard lock(g_state_mutex);
        result = sc::result::Sources{g_sources};
    } else if (name == "grant_token") {
        result = sc::result::GrantResult{true};
    } else if (name == "set_config") {
        result = sc::result::ConfigApplied{};
    } else if (name == "set_stream_config") {
        const auto& c = std::get<sc::cmd::SetStreamConfig>(cmd);
        result = sc::result::StreamConfig{c.encoder.value_or("auto"), c.fps, c.max_resolution, c.bitrate_kbps,
                                          c.virtual_display};
    } else if (name == "get_clipboard") {
        result = sc::result::Clipboard{"fake clipboard"};
    } else if (name == "get_encoders") {
        result = sc::result::Encoders{{}, "auto", 60, {}, {}, {}, {}};
    } else if (name == "get_input_status") {
        result = sc::InputStatusInfo{true, true, "fake", {}};
    }
    // The body of a response without its id: the id goes in front below.
    std::string body = encode(sc::Frame(sc::Response{0, std::move(result)}));
    return "{" + body.substr(body.find(',') + 1);
}

void answer(const std::shared_ptr<Peer>& peer, std::uint64_t id, const std::string& name,
            const sc::Cmd& cmd) {
    if (contains(g_script.unknown_id_on, name))
        peer->send(encode(sc::Frame(sc::Response{id + 1000, sc::result::Ok{}})));
    auto scripted = g_script.replies.find(name);
    const std::string result =
        scripted != g_script.replies.end() ? scripted->second : default_reply(name, cmd);
    peer->send("{\"id\":" + std::to_string(id) + "," + result.substr(1));
    if (name == "grant_token") g_granted = true;
    auto [first, last] = g_script.status_after.equal_range(name);
    for (auto it = first; it != last; ++it) {
        std::thread([change = it->second] {
            std::this_thread::sleep_for(std::chrono::milliseconds(change.ms));
            auto entries = parse_entries("[" + change.entry + "]");
            std::lock_guard lock(g_state_mutex);
            for (auto& entry : g_sources)
                if (entry.spec == entries[0].spec) entry = entries[0];
        }).detach();
    }
    if (name == "shutdown" && !g_script.ignore_shutdown) finish("shutdown command");
}

std::string command_name(const std::string& body) {
    const std::string key = "\"cmd\":\"";
    const auto at = body.find(key);
    if (at == std::string::npos) return {};
    const auto end = body.find('"', at + key.size());
    return body.substr(at + key.size(), end - at - key.size());
}

void serve(std::shared_ptr<Peer> peer) {
    if (g_script.hello == "event") peer->send(encode(sc::Frame(sc::Event(sc::event::StreamStopped{1}))));
    if (g_script.hello != "none") {
        sc::Hello hello{
            1,       "fake-1.0", static_cast<std::uint32_t>(::getpid()), g_script.session, g_script.udp_port,
            {"fake"}};
        peer->send(encode(sc::Frame(hello)));
    }
    sc::FdStream stream(peer->fd);
    for (;;) {
        // The raw body for the log and the command's tag; the library's reader for the rest.
        std::array<std::byte, 4> prefix{};
        std::size_t got = 0;
        while (got < 4) {
            auto n = stream.read_some(std::span(prefix).subspan(got));
            if (!n || *n == 0) return peer->close();
            got += *n;
        }
        const std::uint32_t length =
            static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
            static_cast<std::uint32_t>(prefix[2]) << 16 | static_cast<std::uint32_t>(prefix[3]) << 24;
        std::string body(length, '\0');
        got = 0;
        while (got < length) {
            auto n = stream.read_some(std::as_writable_bytes(std::span(body)).subspan(got));
            if (!n || *n == 0) return peer->close();
            got += *n;
        }
        log_line("cmd " + body);
        auto frame = sc::decode_frame(body);
        if (!frame || !std::holds_alternative<sc::Request>(*frame)) continue;
        const auto& request = std::get<sc::Request>(*frame);
        const std::string name = command_name(body);
        if (contains(g_script.close_on, name)) return peer->close();
        if (contains(g_script.deaf_after, name)) {
            // Read side first: once the answer is in, the client's next request meets a broken pipe.
            ::shutdown(peer->fd, SHUT_RD);
            answer(peer, request.id, name, request.cmd);
            for (;;)
                std::this_thread::sleep_for(std::chrono::hours(1));
        }
        if (contains(g_script.malformed_on, name)) {
            peer->send("this is not json");
            continue;
        }
        auto delay = g_script.delays.find(name);
        if (delay != g_script.delays.end()) {
            std::thread([peer, id = request.id, name, cmd = request.cmd, ms = delay->second] {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                answer(peer, id, name, cmd);
            }).detach();
        } else {
            answer(peer, request.id, name, request.cmd);
        }
    }
}

void send_stats() {
    std::uint64_t frames = 0;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(g_script.stats_every_ms));
        if (!g_granted) continue;
        frames += 30;
        sc::Stats stats{frames, frames, 1500, 2.5, frames, 1, 0.75, {"fake-client"}};
        const std::string body = encode(sc::Frame(sc::Event(stats)));
        std::lock_guard lock(g_peers_mutex);
        for (auto& peer : g_peers)
            peer->send(body);
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (const char* log = std::getenv("QUARN_FAKE_SCREEN_LOG")) g_log_path = log;
    if (const char* script = std::getenv("QUARN_FAKE_SCREEN_SCRIPT")) read_script(script);
    std::string args;
    for (int i = 1; i < argc; ++i)
        args += (i > 1 ? " " : "") + std::string(argv[i]);
    struct stat in {};
    const bool stdin_pipe = ::fstat(0, &in) == 0 && S_ISFIFO(in.st_mode);
    log_line("start " + args + " stdin=" + (stdin_pipe ? "pipe" : "other"));

    // The lifetime pipe: its end is the end of this run.
    if (stdin_pipe && !g_script.ignore_shutdown) {
        std::thread([] {
            char byte;
            while (::read(0, &byte, 1) > 0) {
            }
            finish("stdin closed");
        }).detach();
    }

    if (g_script.stdout_bytes > 0) {
        const std::string line(127, 'x');
        for (std::size_t written = 0; written < g_script.stdout_bytes; written += 128)
            std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        log_line("stdout written");
    }
    if (g_script.no_listen) {
        for (;;)
            std::this_thread::sleep_for(1h);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(g_script.listen_delay_ms));

    g_socket_path = sc::endpoint();
    const auto address = sc::socket_address(g_socket_path);
    if (!address) {
        std::fprintf(stderr, "fake: %s\n", address.error().c_str());
        return 2;
    }
    ::unlink(g_socket_path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 ||
        ::listen(listener, 64) != 0) {
        std::fprintf(stderr, "fake: cannot listen on %s: %s\n", g_socket_path.c_str(), std::strerror(errno));
        return 2;
    }
    log_line("listening " + g_socket_path);
    if (g_script.stats_every_ms > 0) std::thread(send_stats).detach();
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto peer = std::make_shared<Peer>();
        peer->fd = fd;
        {
            std::lock_guard lock(g_peers_mutex);
            g_peers.push_back(peer);
        }
        std::thread(serve, peer).detach();
    }
}
