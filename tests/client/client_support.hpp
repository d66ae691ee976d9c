#pragma once
// Helpers of the client connection tests: the real quarn-server in a temporary home, a runtime with the
// client-event channel, and a TCP proxy that can cut or slow one connection.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/connection/streaming_client.hpp"
#include "common/async/runtime.hpp"
#include "common/test_deadline.hpp"
#include "core/protocol/messages.hpp"
#include "server/process_fixtures/support.hpp"

namespace quarn::test {

namespace cc = client::connection;
namespace ws = common::ws;
namespace proto = core::protocol;
using namespace std::chrono_literals;

struct ServerOptions {
    std::string secret = "correct-horse-42";
    bool trust_local_peers = false;
    std::vector<std::string> env;
};

// quarn-server of this build in a private home (kept by the caller when restarting on the same home).
class RealServer {
public:
    // `port` 0 picks a free one.
    explicit RealServer(const std::filesystem::path& home, ServerOptions options = {}, std::uint16_t port = 0)
        : home_(home), port_(port) {
        const auto folder = home / ".ostrelterminal";
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(home, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        std::ofstream(folder / "server.json")
            << R"({"server": {"secret_key": ")" << options.secret << R"(", "trust_local_peers": )"
            << (options.trust_local_peers ? "true" : "false") << R"(, "log_to_file": false}})";
        std::vector<std::string> env = {"SHELL=/bin/sh", "SPDLOG_LEVEL=info"};
        env.insert(env.end(), options.env.begin(), options.env.end());
        ready_ = start_listening(process_, home, port_, env);
    }

    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& host = "127.0.0.1") const {
        return "wss://" + host + ":" + std::to_string(port_);
    }
    std::filesystem::path cert_dir() const { return cert_folder(home_); }
    std::string root_pem() const { return read_text(cert_dir() / "root-ca.pem"); }
    std::optional<std::string> wait_for(const std::string& needle,
                                        std::chrono::milliseconds limit = ::quarn::test::kDeadline) {
        return process_->wait_for(needle, limit);
    }

private:
    std::filesystem::path home_;
    std::uint16_t port_;
    std::optional<ServerProcess> process_;
    bool ready_ = false;
};

// A runtime for the client and the test's end of its event channel.
class Harness {
public:
    Harness() : runtime_(common::async::Runtime::Options{2, {}}) {
        auto [tx, rx] = common::async::make_channel<cc::ClientEvent>(cc::kClientEventCapacity);
        events_ = std::move(tx);
        receiver_ = std::move(rx);
    }
    ~Harness() {
        for (auto& client : clients_)
            client.close_all_terminal_sessions();
        runtime_.shutdown();
    }

    common::async::Runtime& runtime() { return runtime_; }
    cc::ClientEventSender events() const { return events_; }

    cc::ConnectParams params(const std::string& url, ws::TlsOptions tls = {},
                             std::string key = "correct-horse-42", std::uint64_t epoch = 1) {
        cc::ConnectParams p;
        p.executor = runtime_.executor();
        p.url = url;
        p.tls = std::move(tls);
        p.secret_key = std::move(key);
        p.events = events_;
        p.epoch = epoch;
        return p;
    }

    expected<cc::StreamingClient, std::string> connect(cc::ConnectParams p) {
        auto client = runtime_.block_on(cc::StreamingClient::connect(std::move(p)));
        if (client) clients_.push_back(*client);
        return client;
    }
    expected<cc::StreamingClient, std::string> connect(const std::string& url, ws::TlsOptions tls = {},
                                                       std::string key = "correct-horse-42") {
        return connect(params(url, std::move(tls), std::move(key)));
    }

    template <class T>
    T run(boost::asio::awaitable<T> body) {
        return runtime_.block_on(std::move(body));
    }

    // The next event that `match` accepts; the others are kept in `seen`.
    std::optional<cc::ClientEvent> wait_event(const std::function<bool(const cc::ClientEvent&)>& match,
                                              std::chrono::milliseconds limit = ::quarn::test::kDeadline) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= 0s) return std::nullopt;
            auto event = receiver_.receive_blocking_for(left);
            if (!event) return std::nullopt;
            seen.push_back(*event);
            if (match(*event)) return std::move(*event);
        }
    }

    template <class T>
    std::optional<T> wait_message(std::chrono::milliseconds limit = ::quarn::test::kDeadline,
                                  const std::function<bool(const T&)>& match = nullptr) {
        auto event = wait_event(
            [&](const cc::ClientEvent& e) {
                const auto* m = std::get_if<cc::streaming::Message>(&e.message);
                if (!m || !m->message.template is<T>()) return false;
                return !match || match(m->message.template get<T>());
            },
            limit);
        if (!event) return std::nullopt;
        return std::get<cc::streaming::Message>(event->message).message.template get<T>();
    }

    // Events that arrive within `window`, kept in `seen` too.
    std::vector<cc::ClientEvent> drain(std::chrono::milliseconds window) {
        std::vector<cc::ClientEvent> out;
        wait_event(
            [&](const cc::ClientEvent& e) {
                out.push_back(e);
                return false;
            },
            window);
        return out;
    }

    // The events already queued, without waiting (after the producer has ended).
    std::vector<cc::ClientEvent> ready() {
        std::vector<cc::ClientEvent> out;
        while (auto event = receiver_.try_receive()) {
            seen.push_back(*event);
            out.push_back(std::move(*event));
        }
        return out;
    }

    template <class T>
    static std::size_t count(const std::vector<cc::ClientEvent>& events) {
        std::size_t n = 0;
        for (const auto& e : events)
            if (std::holds_alternative<T>(e.message)) ++n;
        return n;
    }

    std::vector<cc::ClientEvent> seen;

private:
    common::async::Runtime runtime_;
    cc::ClientEventSender events_;
    cc::ClientEventReceiver receiver_;
    std::vector<cc::StreamingClient> clients_;
};

// Creates a /bin/sh session through the primary connection and returns its id.
inline std::optional<core::SessionId> create_session(Harness& h, const cc::StreamingClient& client) {
    proto::CreateSession create;
    create.shell = "/bin/sh";
    create.size = core::TerminalSize{24, 80};
    if (!client.send_message(create)) return std::nullopt;
    auto created = h.wait_message<proto::SessionCreated>();
    if (!created) return std::nullopt;
    return created->session_id;
}

// Waits until the client's request connection answers: a listing of "/" in a new session.
inline bool request_connection_answers(Harness& h, const cc::StreamingClient& client) {
    auto session = create_session(h, client);
    if (!session || !client.send_message(proto::ListPathContent{*session, "/"})) return false;
    return h.wait_message<proto::PathContentList>().has_value();
}

// A TCP relay from a local port to 127.0.0.1:`target` that can cut a connection or hold back what the
// server sends on it. Connections are numbered from 0 in the order they arrive.
class TcpProxy {
public:
    explicit TcpProxy(std::uint16_t target) : target_(target) {
        listener_ = bind_port(AF_INET, 0, true);
        port_ = port_of(listener_);
        thread_ = std::thread([this] { run(); });
    }
    ~TcpProxy() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
        for (auto& c : connections_) {
            ::close(c.client);
            ::close(c.server);
        }
    }

    std::uint16_t port() const { return port_; }
    std::string url() const { return "wss://127.0.0.1:" + std::to_string(port_); }
    std::size_t connection_count() const { return accepted_.load(); }
    // Waits until `n` connections have been passed on.
    bool wait_connections(std::size_t n, std::chrono::milliseconds limit = ::quarn::test::kDeadline) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (accepted_.load() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // When each connection arrived, also those the server was not there to take.
    std::vector<std::chrono::steady_clock::time_point> accept_times() {
        std::lock_guard lock(times_mutex_);
        return times_;
    }
    // Closes both ends of connection `index` (once it exists).
    void cut(std::size_t index) { cut_.push_back(index); }
    // Holds back what the server sends on connection `index` until released.
    void hold(std::size_t index) { held_ = index; }
    void release() { held_ = SIZE_MAX; }

private:
    struct Pair {
        int client = -1;
        int server = -1;
        bool open = true;
    };

    void run() {
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (std::size_t i = 0; i < connections_.size(); ++i) {
                const auto& c = connections_[i];
                fds.push_back({c.open ? c.client : -1, POLLIN, 0});
                fds.push_back({c.open && held_.load() != i ? c.server : -1, POLLIN, 0});
            }
            const std::size_t polled = connections_.size();
            ::poll(fds.data(), fds.size(), 20);
            for (const std::size_t index : cut_.take())
                if (index < connections_.size()) close_pair(connections_[index]);
            if (fds[0].revents & POLLIN) accept_one();
            for (std::size_t i = 0; i < polled; ++i) {
                auto& c = connections_[i];
                if (!c.open) continue;
                if (fds[1 + 2 * i].revents) pump(c, c.client, c.server);
                if (c.open && fds[2 + 2 * i].revents) pump(c, c.server, c.client);
            }
        }
    }
    void accept_one() {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        {
            std::lock_guard lock(times_mutex_);
            times_.push_back(std::chrono::steady_clock::now());
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(target_);
        if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(client);
            ::close(server);
            return;
        }
        connections_.push_back({client, server, true});
        ++accepted_;
    }
    void pump(Pair& c, int from, int to) {
        char buf[65536];
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0 || !write_all(to, buf, static_cast<std::size_t>(n))) close_pair(c);
    }
    static bool write_all(int fd, const char* p, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);  // a peer gone is no SIGPIPE
            if (w <= 0) return false;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
    static void close_pair(Pair& c) {
        if (!c.open) return;
        ::shutdown(c.client, SHUT_RDWR);
        ::shutdown(c.server, SHUT_RDWR);
        c.open = false;
    }

    struct CutList {
        std::mutex mutex;
        std::vector<std::size_t> items;
        void push_back(std::size_t i) {
            std::lock_guard lock(mutex);
            items.push_back(i);
        }
        std::vector<std::size_t> take() {
            std::lock_guard lock(mutex);
            return std::exchange(items, {});
        }
    };

    std::uint16_t target_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> accepted_{0};
    std::atomic<std::size_t> held_{SIZE_MAX};
    CutList cut_;
    std::vector<Pair> connections_;
    std::mutex times_mutex_;
    std::vector<std::chrono::steady_clock::time_point> times_;
};

}  // namespace quarn::test
