#pragma once
// The client listeners ([::] IPv6-only and 0.0.0.0 on the client port) with their accept loops, and
// the loopback listeners of the Web UI port.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/async.hpp"
#include "core/expected.hpp"
#include "server/runtime/tcp.hpp"

namespace quarn::server::runtime {

// One or two bound, listening sockets in binding order, each with its address text ("[::]:7878",
// "0.0.0.0:7878"). Dropping it closes them.
class ServerListeners {
public:
    struct Impl;
    // Tries the candidates in order; each failure is logged as WARN "Failed to bind {address}: {error}"
    // and recorded as "{address} ({error})". Nothing bound: the recorded texts.
    static expected<ServerListeners, std::vector<std::string>> bind(
        const boost::asio::any_io_executor& executor, std::uint16_t port);
    ServerListeners(ServerListeners&&) noexcept;
    ServerListeners& operator=(ServerListeners&&) noexcept;
    ~ServerListeners();

    const std::vector<std::string>& addresses() const;
    // The port actually bound (the requested one, or the system's choice for 0).
    std::uint16_t port() const;

private:
    explicit ServerListeners(std::unique_ptr<Impl> impl);
    friend class AcceptLoops;
    std::unique_ptr<Impl> impl_;
};

// Delay before the next accept after `consecutive_errors` failed accepts in a row: 10 ms doubling up
// to 1 s, so a full descriptor table does not spin the loop.
std::chrono::milliseconds accept_backoff(unsigned consecutive_errors);

// One accept loop per listener, each handing every accepted stream to `on_connection` and never
// waiting for what the connection does. Accept errors are logged as ERROR "Failed to accept
// connection: {error}" and retried after accept_backoff(). stop() (or the destructor) ends the loops
// and closes the listeners; connections already handed over are not touched.
class AcceptLoops {
public:
    using OnConnection = std::function<void(TcpConnection)>;
    AcceptLoops(ServerListeners listeners, OnConnection on_connection);
    AcceptLoops(const AcceptLoops&) = delete;
    AcceptLoops& operator=(const AcceptLoops&) = delete;
    ~AcceptLoops();

    Async<void> stop();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A listening socket handed to a service that runs its own accept loop.
struct BoundListener {
    int fd = -1;          // owned by whoever takes it; closed by ~LoopbackListeners unless released
    std::string address;  // "[::1]:8780", "127.0.0.1:8780"
};

// The Web UI's listeners on [::1] and 127.0.0.1 at `port`. An address that is not available (no IPv6
// loopback) is skipped; any other failure is the error, an address in use by another program with the
// way on (port_in_use_text). Nothing bound: "unable to bind config server listener". Never half of the
// loopback: sign-in addresses name "localhost", and a ticket that reached the other program through
// 127.0.0.1 would let it in on [::1].
expected<std::vector<BoundListener>, std::string> bind_loopback_listeners(std::uint16_t port);

// What to do when another program holds one of the server's ports: "Port 7878 is in use by another
// program; set "relay_port" in /home/me/.ostrelterminal/server.json (or the PORT environment
// variable) to a free port". `variable` may be empty.
std::string port_in_use_text(std::uint16_t port, std::string_view setting, std::string_view variable);

}  // namespace quarn::server::runtime
