#include "server/port_forward/tunnel.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <span>

#include "common/async/select.hpp"
#include "common/async/timer.hpp"
#include "common/async/watch.hpp"
#include "common/logging.hpp"
#include "server/port_forward/proxied_peers.hpp"
#include "server/runtime/listeners.hpp"
#include "server/runtime/tcp.hpp"
#include "server/runtime/tcp_socket.hpp"

namespace quarn::server::port_forward::tunnel {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr int kBacklog = 1024;
// Connecting to the target has no limit of its own beyond the system's.
constexpr auto kNoLimit = std::chrono::milliseconds::max();

// Looked up at each use: forwards log rarely, and a test's capture replaces the named loggers.
std::shared_ptr<spdlog::logger> log() {
    return common::logger_for("quarn_server::port_forward::tunnel");
}

expected<tcp::acceptor, error_code> listen_on(const asio::any_io_executor& executor,
                                              const tcp::endpoint& endpoint) {
    tcp::acceptor acceptor(executor);
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) runtime::set_close_on_exec(acceptor.native_handle());
    if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.non_blocking(true, ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(kBacklog, ec);
    if (ec) {
        error_code ignored;
        acceptor.close(ignored);
        return unexpected(ec);
    }
    return acceptor;
}

}  // namespace

// ---- Listeners --------------------------------------------------------------------------------------

struct ProxyListeners::Impl {
    std::vector<tcp::acceptor> acceptors;
};

ProxyListeners::ProxyListeners(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ProxyListeners::ProxyListeners(ProxyListeners&&) noexcept = default;
ProxyListeners& ProxyListeners::operator=(ProxyListeners&&) noexcept = default;
ProxyListeners::~ProxyListeners() = default;

std::size_t ProxyListeners::count() const {
    return impl_->acceptors.size();
}

expected<ProxyListeners, std::string> ProxyListeners::bind(const asio::any_io_executor& executor,
                                                           std::uint16_t port) {
    auto impl = std::make_unique<Impl>();
    std::optional<std::string> last_error;
    for (const auto& address :
         {asio::ip::address(asio::ip::address_v6::any()), asio::ip::address(asio::ip::address_v4::any())}) {
        const tcp::endpoint endpoint(address, port);
        auto acceptor = listen_on(executor, endpoint);
        if (!acceptor) {
            const std::string shown =
                address.is_v6() ? fmt::format("[::]:{}", port) : fmt::format("0.0.0.0:{}", port);
            log()->debug("Failed to bind port forward listener on {}: {}", shown, acceptor.error().message());
            last_error = acceptor.error().message();
            // IPv4 clients are the common ones: a port whose IPv4 address is held (by another program,
            // or by closed connections of a stopped forward) is not taken with IPv6 alone.
            if (address.is_v4() && acceptor.error() == asio::error::address_in_use) {
                impl->acceptors.clear();
                break;
            }
            continue;
        }
        impl->acceptors.push_back(std::move(*acceptor));
    }
    if (impl->acceptors.empty()) return unexpected(last_error.value_or("unknown bind failure"));
    return ProxyListeners(std::move(impl));
}

bool is_plain_loopback(const common::PeerAddress& peer) {
    error_code ec;
    const auto address = asio::ip::make_address(peer.ip, ec);
    if (ec) return false;
    if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
    return address.to_v6() == asio::ip::address_v6::loopback();
}

// ---- Connection tasks -----------------------------------------------------------------------------

std::uint64_t ConnectionTasks::reserve() {
    std::lock_guard lock(mutex_);
    const auto id = next_++;
    tasks_.emplace(id, std::nullopt);
    return id;
}

void ConnectionTasks::adopt(std::uint64_t id, common::async::TaskHandle<void> task) {
    std::lock_guard lock(mutex_);
    // A task that has already ended released its entry; its handle is dropped.
    if (auto it = tasks_.find(id); it != tasks_.end()) it->second = std::move(task);
}

void ConnectionTasks::release(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    tasks_.erase(id);
}

std::size_t ConnectionTasks::size() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

Async<void> ConnectionTasks::abort_all() {
    std::vector<common::async::TaskHandle<void>> handles;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, task] : tasks_)
            if (task) handles.push_back(*task);
        tasks_.clear();
    }
    for (auto& task : handles)
        task.abort();
    for (auto& task : handles)
        (void)co_await task.join();
}

// ---- Copying ----------------------------------------------------------------------------------------

namespace {

// Marks activity on every write that went through: the side of the forward's clients.
template <class Stream>
class ActivityStream {
public:
    ActivityStream(Stream& stream, PortForwardActivity& activity) : stream_(stream), activity_(activity) {}
    Async<expected<std::size_t, std::string>> read_some(std::span<std::uint8_t> buffer) {
        return stream_.read_some(buffer);
    }
    Async<expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) {
        auto written = co_await stream_.write_all(bytes);
        if (written && !bytes.empty()) activity_.mark_activity();
        co_return written;
    }
    void shutdown_send() { stream_.shutdown_send(); }

private:
    Stream& stream_;
    PortForwardActivity& activity_;
};

// One direction: copies until the reader ends, then shuts the writer's sending side and waits for the
// other direction. An I/O error ends it at once (and the caller's select cancels the other direction).
template <class Reader, class Writer>
Async<expected<void, std::string>> copy_one_way(Reader& from, Writer& to,
                                                common::async::WatchSender<bool>& mine,
                                                common::async::WatchReceiver<bool> other) {
    std::array<std::uint8_t, kCopyBufferBytes> buffer;
    for (;;) {
        auto read = co_await from.read_some(buffer);
        if (!read) co_return unexpected(std::move(read.error()));
        if (*read == 0) break;
        auto written = co_await to.write_all(std::span<const std::uint8_t>(buffer.data(), *read));
        if (!written) co_return unexpected(std::move(written.error()));
    }
    to.shutdown_send();
    mine.send(true);
    while (!*other.borrow_and_update())
        if (!co_await other.changed()) break;
    co_return expected<void, std::string>{};
}

// Both directions until both have ended, or the first error.
template <class Client, class Service>
Async<expected<void, std::string>> copy_both_ways(Client& client, Service& service) {
    auto up = common::async::make_watch(false);
    auto down = common::async::make_watch(false);
    auto outcome = co_await common::async::select(copy_one_way(client, service, up.first, down.second),
                                                  copy_one_way(service, client, down.first, up.second));
    co_return std::visit([](auto& result) { return std::move(result); }, outcome);
}

std::string handshake_error(const runtime::TlsHandshakeFailure& failure) {
    if (failure.kind == runtime::TlsHandshakeFailure::Kind::TimedOut) return "handshake timed out";
    return failure.message;
}

// The open connections of every forward of the process.
std::atomic<std::uint32_t>& all_connections() {
    static std::atomic<std::uint32_t> count{0};
    return count;
}

// A connection task's place: counted while it lives, and its entry released when it ends.
class ConnectionSlot {
public:
    ConnectionSlot(const ForwardShared& shared, std::uint64_t id)
        : counted_(shared.connections), tasks_(shared.tasks), id_(id) {
        all_connections().fetch_add(1);
    }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ~ConnectionSlot() {
        all_connections().fetch_sub(1);
        tasks_->release(id_);
    }

private:
    ActiveConnectionCounter counted_;
    std::shared_ptr<ConnectionTasks> tasks_;
    std::uint64_t id_;
};

// The target sees the connection come from its local end: marked before anything passes through it, so
// that the target never takes it for one of the owner's own.
ProxiedPeerMark mark_of(const runtime::TcpConnection& connection) {
    if (auto local = connection.local()) return ProxiedPeerMark(std::move(*local));
    return {};
}

// ---- Local forwards -------------------------------------------------------------------------------

Async<expected<void, PortForwardError>> relay_local(runtime::TcpConnection client,
                                                    const ForwardShared& shared,
                                                    const runtime::ServerTlsConfig& acceptor) {
    auto secured = co_await runtime::accept_tls(std::move(client), acceptor, kHandshakeTimeout);
    if (!secured) co_return unexpected(PortForwardError::tls(handshake_error(secured.error())));
    auto service = co_await runtime::connect_tcp(shared.target, kNoLimit);
    if (!service) {
        co_await secured->shutdown(std::chrono::milliseconds(0));
        co_return unexpected(PortForwardError::io(service.error()));
    }
    const ProxiedPeerMark mark = mark_of(*service);
    (void)service->set_nodelay();
    ActivityStream marked(*secured, *shared.activity);
    auto copied = co_await copy_both_ways(marked, *service);
    service->close();
    co_await secured->shutdown(std::chrono::milliseconds(0));
    if (!copied) co_return unexpected(PortForwardError::io(copied.error()));
    co_return expected<void, PortForwardError>{};
}

Async<void> proxy_connection(runtime::TcpConnection client, ForwardShared shared,
                             std::shared_ptr<const runtime::ServerTlsConfig> acceptor, std::uint64_t id) {
    const ConnectionSlot slot(shared, id);
    const std::string peer = client.peer().to_string();
    (void)client.set_nodelay();
    auto relayed = co_await relay_local(std::move(client), shared, *acceptor);
    if (!relayed)
        log()->warn("Port forward connection {} -> {} failed: {}", peer, shared.target.to_string(),
                    relayed.error().to_string());
}

// ---- Relayed forwards -----------------------------------------------------------------------------

Async<expected<void, PortForwardError>> relay_raw(runtime::TcpConnection& client,
                                                  const ForwardShared& shared) {
    auto target = co_await runtime::connect_tcp(shared.target, kNoLimit);
    if (!target) co_return unexpected(PortForwardError::io(target.error()));
    const ProxiedPeerMark mark = mark_of(*target);
    (void)target->set_nodelay();
    ActivityStream marked(client, *shared.activity);
    auto copied = co_await copy_both_ways(marked, *target);
    target->close();
    if (!copied) co_return unexpected(PortForwardError::io(copied.error()));
    co_return expected<void, PortForwardError>{};
}

Async<expected<void, PortForwardError>> relay_wrapped(runtime::TcpConnection& client,
                                                      const ForwardShared& shared,
                                                      const common::ClientTlsConfig& origination) {
    auto target = co_await runtime::connect_tcp(shared.target, kNoLimit);
    if (!target) co_return unexpected(PortForwardError::io(target.error()));
    const ProxiedPeerMark mark = mark_of(*target);
    (void)target->set_nodelay();
    auto secured =
        co_await runtime::connect_tls(std::move(*target), origination, "localhost", kHandshakeTimeout);
    if (!secured) co_return unexpected(PortForwardError::tls(handshake_error(secured.error())));
    ActivityStream marked(client, *shared.activity);
    auto copied = co_await copy_both_ways(marked, *secured);
    co_await secured->shutdown(std::chrono::milliseconds(0));
    if (!copied) co_return unexpected(PortForwardError::io(copied.error()));
    co_return expected<void, PortForwardError>{};
}

Async<expected<void, PortForwardError>> relay_passthrough(runtime::TcpConnection& client,
                                                          const ForwardShared& shared,
                                                          const common::ClientTlsConfig& origination) {
    if (!is_plain_loopback(client.peer())) co_return co_await relay_raw(client, shared);
    std::uint8_t first = 0;
    auto peeked = co_await client.peek(std::span<std::uint8_t>(&first, 1));
    if (!peeked) co_return unexpected(PortForwardError::io(peeked.error()));
    if (*peeked == 0) co_return expected<void, PortForwardError>{};
    constexpr std::uint8_t kTlsHandshakeRecord = 0x16;
    if (first == kTlsHandshakeRecord) co_return co_await relay_raw(client, shared);
    co_return co_await relay_wrapped(client, shared, origination);
}

Async<void> passthrough_connection(runtime::TcpConnection client, ForwardShared shared,
                                   std::shared_ptr<const common::ClientTlsConfig> origination,
                                   std::uint64_t id) {
    const ConnectionSlot slot(shared, id);
    (void)client.set_nodelay();
    auto relayed = co_await relay_passthrough(client, shared, *origination);
    client.close();
    if (!relayed)
        log()->warn("Relayed port forward connection {} -> {} failed: {}", client.peer().to_string(),
                    shared.target.to_string(), relayed.error().to_string());
}

// ---- Accept loops ---------------------------------------------------------------------------------

// Accepts on one listener until aborted, handing each connection to `start`.
template <class Start>
Async<void> accept_on(tcp::acceptor& acceptor, const char* failure, const ForwardShared& shared,
                      Start start) {
    unsigned consecutive_errors = 0;
    for (;;) {
        error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            log()->warn(fmt::runtime(failure), shared.target.to_string(), ec.message());
            // A full descriptor table fails every accept at once: pause rather than spin.
            co_await common::async::sleep_for(runtime::accept_backoff(++consecutive_errors));
            continue;
        }
        consecutive_errors = 0;
        // Each connection holds two descriptors: past the caps a new one is closed unserved, so that
        // idle connections cannot fill the process's descriptor table.
        if (shared.connections->load() >= kMaxConnectionsPerForward ||
            all_connections().load() >= kMaxForwardedConnections) {
            log()->debug("Port forward for upstream {} closed a connection: {} open, {} in all",
                         shared.target.to_string(), shared.connections->load(), all_connections().load());
            error_code ignored;
            socket.close(ignored);
            continue;
        }
        const std::uint64_t id = shared.tasks->reserve();
        shared.tasks->adopt(
            id,
            common::async::spawn(shared.executor, start(runtime::adopt_tcp_socket(std::move(socket)), id)));
    }
}

template <class Start>
Async<void> accept_loop(ProxyListeners listeners, ForwardShared shared, const char* failure, Start start) {
    auto& acceptors = listeners.impl().acceptors;
    if (acceptors.size() == 1) {
        co_await accept_on(acceptors[0], failure, shared, start);
    } else {
        // Each listener accepts on its own branch, so a connection accepted by one is never dropped
        // because the other won a race.
        (void)co_await common::async::select(accept_on(acceptors[0], failure, shared, start),
                                             accept_on(acceptors[1], failure, shared, start));
    }
}

}  // namespace

Async<void> run_proxy_loop(ProxyListeners listeners, ForwardShared shared,
                           std::shared_ptr<const runtime::ServerTlsConfig> acceptor) {
    auto start = [shared, acceptor](runtime::TcpConnection connection, std::uint64_t id) {
        return proxy_connection(std::move(connection), shared, acceptor, id);
    };
    co_await accept_loop(std::move(listeners), shared,
                         "Port forward listener for upstream {} failed to accept: {}", start);
}

Async<void> run_passthrough_proxy_loop(ProxyListeners listeners, ForwardShared shared,
                                       std::shared_ptr<const common::ClientTlsConfig> origination) {
    auto start = [shared, origination](runtime::TcpConnection connection, std::uint64_t id) {
        return passthrough_connection(std::move(connection), shared, origination, id);
    };
    co_await accept_loop(std::move(listeners), shared,
                         "Relayed port forward listener for upstream {} failed to accept: {}", start);
}

}  // namespace quarn::server::port_forward::tunnel
