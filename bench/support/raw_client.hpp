#pragma once
// The benchmarks' raw client of quarn-server, the anchor the application's connection is measured
// against: quarn-server of the build in a private home, and a Beast WebSocket over TLS that speaks the
// protocol by hand (Hello, the proof, Noise, compact frames), all on one I/O thread. Beast and Asio's
// SSL stream are instantiated once, in raw_client.cpp (the library quarn_bench_support).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/protocol/messages.hpp"

namespace quarn::bench::raw {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace proto = quarn::core::protocol;
namespace fs = std::filesystem;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- quarn-server in a private home -------------------------------------------------------------------

// A port that is free on 0.0.0.0 and on [::] at the moment of the call.
std::uint16_t free_port();

std::string random_secret();

class ServerProcess {
public:
    // `program` started with its home, and its log, in `dir`; `extra_env` holds NAME=value entries,
    // `server_fields` JSON members added to the "server" settings (`"name": "Lab", ...`) and `settings`
    // members beside "server".
    ServerProcess(const std::string& program, const fs::path& dir, std::vector<std::string> extra_env = {},
                  const std::string& server_fields = {}, const std::string& settings = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& secret() const { return secret_; }
    const fs::path& home() const { return home_; }
    const fs::path& log() const { return log_; }
    pid_t pid() const { return pid_; }

private:
    fs::path home_;
    fs::path log_;
    std::string secret_;
    std::uint16_t port_;
    pid_t pid_ = -1;
};

// ---- the client: a Beast WebSocket over TLS speaking the protocol -------------------------------------

// One client connection after its handshake. All of it runs on the benchmark's one I/O thread.
class Client {
public:
    // Connects and runs the handshake: Hello, the proof, Noise as initiator, HelloAck.
    static awaitable<std::unique_ptr<Client>> connect(ssl::context& tls, std::uint16_t port,
                                                      std::string secret, proto::Hello hello);
    ~Client();

    const proto::HelloAck& ack() const { return ack_; }

    awaitable<void> send(proto::Message message);
    // The next protocol message (pings are answered inside the read).
    awaitable<proto::Message> receive();
    awaitable<void> close();
    // Ends the TCP connection at once (the other side of a pending read sees it fail).
    void abort();

private:
    struct Connection;
    explicit Client(std::unique_ptr<Connection> connection);

    std::unique_ptr<Connection> connection_;
    proto::HelloAck ack_;
};

proto::Hello hello_of(quarn::core::ConnectionKind kind);

// The server, one I/O thread for the clients, and a primary connection kept alive by a reader that
// answers the server's pings.
class QuarnBench {
public:
    // `server_fields` and `settings` as ServerProcess takes them.
    QuarnBench(const std::string& server_program, const fs::path& dir, quarn::core::TerminalSize size,
               std::vector<std::string> server_env = {}, const std::string& server_fields = {},
               const std::string& settings = {});
    ~QuarnBench();

    const ServerProcess& server() const { return server_; }
    const proto::HelloAck& primary_ack() const { return primary_->ack(); }

    template <class T>
    T run(awaitable<T> work) {
        return asio::co_spawn(io_, std::move(work), asio::use_future).get();
    }

    void send_primary(proto::Message message);

    // From now on the primary's reader shows every message to `match` (on the I/O thread) until it
    // accepts one, which `wait_primary` then returns. Set it before sending what it waits for.
    void watch_primary(std::function<bool(const proto::Message&)> match);
    // The message the watch accepted, or nothing after `timeout` (the watch stays set).
    std::optional<proto::Message> wait_primary(std::chrono::milliseconds timeout);

    // The id of a session made by `create`.
    awaitable<quarn::core::SessionId> create_session(proto::CreateSession create);

    // A /bin/sh session and a Terminal connection that streams it, with the prompt settled.
    struct Attached {
        quarn::core::SessionId session;
        std::unique_ptr<Client> terminal;
        std::uint64_t next_offset = 0;
    };

    // `server_id` names a shared server of this hub to create the session on.
    awaitable<Attached> attach(std::optional<std::string> server_id = std::nullopt);
    awaitable<void> detach(Attached attached);

    static awaitable<void> type(Attached& attached, std::string_view keys);
    // Output until `needle` has been seen; the bytes read. Offsets must follow each other.
    static awaitable<std::uint64_t> read_until(Attached& attached, std::string_view needle);
    // The next Output that carries data.
    static awaitable<void> next_output(Attached& attached);

private:
    awaitable<void> drain_primary();

    ServerProcess server_;
    quarn::core::TerminalSize size_;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::thread thread_;
    ssl::context tls_;
    std::unique_ptr<Client> primary_;
    std::optional<quarn::core::SessionId> created_;
    std::mutex watch_mutex_;
    std::condition_variable watch_changed_;
    std::function<bool(const proto::Message&)> match_;
    std::optional<proto::Message> matched_;
    bool primary_ended_ = false;
};

}  // namespace quarn::bench::raw
