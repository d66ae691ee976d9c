#include "server/runtime/listeners.hpp"

#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "common/async/async.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "server/config/store.hpp"
#include "server/runtime/env.hpp"
#include "server/runtime/net_asio.hpp"

namespace quarn::server::runtime {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

struct Candidate {
    tcp::endpoint endpoint;
    bool v6_only;
};

std::string address_text(const tcp::endpoint& endpoint) {
    return peer_address_of(endpoint).to_string();
}

// A listening socket bound to the endpoint, or the failing step's error text.
expected<int, int> bind_socket(const tcp::endpoint& endpoint, bool v6_only, int backlog) {
    const int family = endpoint.address().is_v6() ? AF_INET6 : AF_INET;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return unexpected(errno);
    auto fail = [fd] {
        const int error = errno;
        ::close(fd);
        return unexpected(error);
    };
    const int on = 1;
    // The two client listeners must never conflict on a dual-stack host.
    if (v6_only && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) return fail();
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail();
    if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) return fail();
    if (::listen(fd, backlog) != 0) return fail();
    return fd;
}

std::uint16_t bound_port(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

}  // namespace

// ---- ServerListeners ------------------------------------------------------------------------------

struct ServerListeners::Impl {
    std::vector<tcp::acceptor> acceptors;
    std::vector<std::string> addresses;
    std::uint16_t port = 0;
};

ServerListeners::ServerListeners(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerListeners::ServerListeners(ServerListeners&&) noexcept = default;
ServerListeners& ServerListeners::operator=(ServerListeners&&) noexcept = default;
ServerListeners::~ServerListeners() = default;

const std::vector<std::string>& ServerListeners::addresses() const {
    return impl_->addresses;
}

std::uint16_t ServerListeners::port() const {
    return impl_->port;
}

expected<ServerListeners, std::vector<std::string>> ServerListeners::bind(
    const asio::any_io_executor& executor, std::uint16_t port) {
    auto impl = std::make_unique<Impl>();
    std::vector<std::string> errors;
    const Candidate candidates[] = {{tcp::endpoint(asio::ip::address_v6::any(), port), true},
                                    {tcp::endpoint(asio::ip::address_v4::any(), port), false}};
    for (const auto& candidate : candidates) {
        tcp::endpoint endpoint = candidate.endpoint;
        // A port chosen by the system for the first listener is used for the second one too.
        if (port == 0 && impl->port != 0) endpoint.port(impl->port);
        const std::string address = address_text(endpoint);
        auto fd = bind_socket(endpoint, candidate.v6_only, 1024);
        error_code ec;
        if (fd) {
            tcp::acceptor acceptor(executor);
            acceptor.assign(endpoint.protocol(), *fd, ec);
            if (!ec) {
                if (impl->port == 0) impl->port = bound_port(*fd);
                impl->acceptors.push_back(std::move(acceptor));
                impl->addresses.push_back(address_text(tcp::endpoint(endpoint.address(), impl->port)));
                continue;
            }
            ::close(*fd);
        } else {
            ec = error_code(fd.error(), boost::system::system_category());
        }
        const std::string error = std::strerror(ec.value());
        server_log()->warn("Failed to bind {}: {}", address, error);
        errors.push_back(address + " (" + error + ")");
    }
    if (impl->acceptors.empty()) return unexpected(std::move(errors));
    // One family is served, but another program has the port on the other: the clients that come that
    // way (localhost's 127.0.0.1 among them) reach that program, not this server.
    for (const auto& error : errors) {
        if (error.ends_with("(" + std::string(std::strerror(EADDRINUSE)) + ")"))
            server_log()->warn("{}; until then clients that reach {} get that program",
                               port_in_use_text(impl->port, "relay_port", "PORT"),
                               error.substr(0, error.find(' ')));
    }
    return ServerListeners(std::move(impl));
}

std::chrono::milliseconds accept_backoff(unsigned consecutive_errors) {
    if (consecutive_errors == 0) return std::chrono::milliseconds(0);
    const unsigned shift = std::min(consecutive_errors - 1, 7u);
    return std::min(std::chrono::milliseconds(10 << shift), std::chrono::milliseconds(1000));
}

// ---- AcceptLoops ----------------------------------------------------------------------------------

struct AcceptLoops::State {
    ServerListeners listeners;
    OnConnection on_connection;
    std::vector<common::async::TaskHandle<void>> tasks;
};

namespace {

Async<void> accept_loop(std::shared_ptr<AcceptLoops::OnConnection> on_connection, tcp::acceptor& acceptor) {
    unsigned consecutive_errors = 0;
    unsigned accepted_in_a_row = 0;
    for (;;) {
        error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            server_log()->error("Failed to accept connection: {}", ec.message());
            ++consecutive_errors;
            co_await common::async::sleep_for(accept_backoff(consecutive_errors));
            continue;
        }
        consecutive_errors = 0;
        error_code peer_ec;
        const auto remote = socket.remote_endpoint(peer_ec);
        if (peer_ec) continue;  // the peer is already gone
        (*on_connection)(TcpConnection(std::make_unique<TcpConnection::Impl>(
            TcpConnection::Impl{std::move(socket), peer_address_of(remote)})));
        // A flood of ready connections must not keep this worker from the other tasks.
        if (++accepted_in_a_row % 64 == 0)
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
}

}  // namespace

AcceptLoops::AcceptLoops(ServerListeners listeners, OnConnection on_connection)
    : state_(std::make_shared<State>(State{std::move(listeners), std::move(on_connection), {}})) {
    auto callback = std::make_shared<OnConnection>(state_->on_connection);
    for (auto& acceptor : state_->listeners.impl_->acceptors) {
        auto state = state_;
        auto* acceptor_ptr = &acceptor;
        auto body = [state, callback, acceptor_ptr]() -> Async<void> {
            co_await accept_loop(callback, *acceptor_ptr);
        };
        state_->tasks.push_back(common::async::spawn(acceptor.get_executor(), std::move(body)));
    }
}

AcceptLoops::~AcceptLoops() {
    for (auto& task : state_->tasks)
        task.abort();
}

Async<void> AcceptLoops::stop() {
    auto state = state_;
    for (auto& task : state->tasks)
        task.abort();
    for (auto& task : state->tasks)
        co_await task.join();
    for (auto& acceptor : state->listeners.impl_->acceptors) {
        error_code ec;
        acceptor.close(ec);
    }
}

// ---- Loopback listeners ---------------------------------------------------------------------------

std::string port_in_use_text(std::uint16_t port, std::string_view setting, std::string_view variable) {
    auto file = config::config_file_path();
    const std::string where = file ? file->string() : std::string("~/.ostrelterminal/server.json");
    std::string text = "Port " + std::to_string(port) + " is in use by another program; set \"" +
                       std::string(setting) + "\" in " + where;
    if (!variable.empty()) text += " (or the " + std::string(variable) + " environment variable)";
    return text + " to a free port";
}

expected<std::vector<BoundListener>, std::string> bind_loopback_listeners(std::uint16_t port) {
    std::vector<BoundListener> bound;
    auto failed = [&](const tcp::endpoint& endpoint, int error) {
        for (auto& listener : bound)
            ::close(listener.fd);
        const std::string text = address_text(endpoint) + ": " + std::strerror(error);
        if (error != EADDRINUSE) return unexpected(text);
        return unexpected(port_in_use_text(port, "config_port", "CONFIG_PORT") + " (" + text + ")");
    };
    const tcp::endpoint v6(asio::ip::address_v6::loopback(), port);
    if (auto fd = bind_socket(v6, true, 256)) {
        bound.push_back({*fd, address_text(v6)});
    } else if (fd.error() != EADDRNOTAVAIL && fd.error() != EAFNOSUPPORT) {
        return failed(v6, fd.error());
    }
    const tcp::endpoint v4(asio::ip::address_v4::loopback(), port);
    if (auto fd = bind_socket(v4, false, 256)) {
        bound.push_back({*fd, address_text(v4)});
    } else if (fd.error() != EADDRNOTAVAIL) {
        return failed(v4, fd.error());
    }
    if (bound.empty()) return unexpected(std::string("unable to bind config server listener"));
    return bound;
}

}  // namespace quarn::server::runtime
