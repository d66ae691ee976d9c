// The client side of TCP, TLS and the WebSocket upgrade: the one file that instantiates Beast for
// outgoing connections, over TLS and over plain TCP.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "common/async/spawn_on.hpp"
#include "common/corked_socket.hpp"
#include "common/ws/beast_websocket.hpp"
#include "common/ws/client_log.hpp"
#include "common/ws/client_tls.hpp"

namespace quarn::common::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace detail = beast_detail;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using SslStream = asio::ssl::stream<common::CorkedSocket>;

namespace {

// Runs `on_expiry` on the caller's executor when `timeout` passes before the guard is dropped; the
// caller's operations then fail because `on_expiry` closed what they wait on.
class Watchdog {
public:
    template <class F>
    Watchdog(const asio::any_io_executor& ex, std::chrono::milliseconds timeout, F on_expiry)
        : timer_(ex, timeout), fired_(std::make_shared<bool>(false)) {
        timer_.async_wait([fired = fired_, f = std::move(on_expiry)](const error_code& ec) {
            if (ec) return;
            *fired = true;
            f();
        });
    }
    ~Watchdog() { timer_.cancel(); }
    bool fired() const { return *fired_; }

private:
    asio::steady_timer timer_;
    std::shared_ptr<bool> fired_;
};

struct Target {
    std::string host;       // as written in the URL, brackets kept
    std::string bare_host;  // without brackets
    std::uint16_t port = 0;
    std::string path;  // path and query, "/" when empty
};

expected<Target, std::string> parse_target(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed)
        return unexpected(fmt::format("Invalid WebSocket URL {}: {}", url, parsed.error().message()));
    const auto& u = *parsed;
    Target t;
    t.host = std::string(u.encoded_host_and_port().substr(0, u.encoded_host().size()));
    t.bare_host = std::string(u.encoded_host_address());
    if (t.host.empty()) return unexpected(fmt::format("No host in URL {}", url));
    if (u.has_port() && !u.port().empty()) {
        t.port = u.port_number();
    } else if (u.scheme() == "wss") {
        t.port = 443;
    } else if (u.scheme() == "ws") {
        t.port = 80;
    } else {
        return unexpected(fmt::format("No port in URL {}", url));
    }
    t.path = std::string(u.encoded_target());
    if (t.path.empty()) t.path = "/";
    return t;
}

// One attempt: resolve and connect, bounded by `timeout`.
awaitable<expected<tcp::socket, std::pair<bool, std::string>>> connect_once(
    const Target& t, std::chrono::milliseconds timeout) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    tcp::socket socket(ex);
    Watchdog watchdog(ex, timeout, [&] {
        resolver.cancel();
        error_code ignored;
        socket.close(ignored);
    });
    error_code ec;
    auto endpoints = co_await resolver.async_resolve(t.bare_host, std::to_string(t.port),
                                                     asio::redirect_error(use_awaitable, ec));
    if (!ec) co_await asio::async_connect(socket, endpoints, asio::redirect_error(use_awaitable, ec));
    if (watchdog.fired()) co_return unexpected(std::pair<bool, std::string>(true, ""));
    if (ec) co_return unexpected(std::pair<bool, std::string>(false, ec.message()));
    co_return std::move(socket);
}

awaitable<expected<tcp::socket, std::string>> connect_tcp(const Target& t, const ConnectLimits& limits) {
    const std::string address = t.host + ":" + std::to_string(t.port);
    const int attempts = std::max(limits.tcp_attempts, 1);
    for (int attempt = 1;; ++attempt) {
        auto socket = co_await connect_once(t, limits.tcp_attempt_timeout);
        if (socket) co_return std::move(*socket);
        auto [timed_out, cause] = std::move(socket.error());
        if (timed_out)
            co_return unexpected(fmt::format("TCP connect to {} timed out after {}s", address,
                                             seconds_text(limits.tcp_attempt_timeout)));
        if (attempt >= attempts)
            co_return unexpected(
                fmt::format("TCP connect to {} failed after {} attempts: {}", address, attempts, cause));
        client_log()->warn("TCP connect to {} failed (attempt {}/{}), retrying in {}ms", address, attempt,
                           attempts, limits.tcp_retry_delay.count());
        asio::steady_timer wait(co_await asio::this_coro::executor, limits.tcp_retry_delay);
        co_await wait.async_wait(use_awaitable);
    }
}

template <class NextLayer>
void set_stream_options(websocket::stream<NextLayer>& ws, std::chrono::milliseconds upgrade_timeout) {
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = upgrade_timeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    // One byte over the limit, so the reader names the size of what it refuses.
    ws.read_message_max(kMaxFrameBytes + 1);
    ws.auto_fragment(false);
    // Masking goes through this buffer: at the default 4 KiB a bulk message leaves as 4 KiB TLS records.
    ws.write_buffer_bytes(65536);
}

template <class NextLayer>
void after_upgrade(websocket::stream<NextLayer>& ws) {
    websocket::stream_base::timeout limits{};
    // Now bounds a polite close only.
    limits.handshake_timeout = std::chrono::seconds(5);
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
}

// Extra request headers of the upgrade (an Authorization header for a service that wants one).
template <class NextLayer>
void add_headers(websocket::stream<NextLayer>& ws, const UpgradeHeaders& headers) {
    if (headers.empty()) return;
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
        for (const auto& [name, value] : headers)
            request.set(name, value);
    }));
}

awaitable<expected<ConnectedWebSocket, std::string>> connect_on_strand(detail::Strand strand, std::string url,
                                                                       std::optional<TlsConnector> connector,
                                                                       ConnectLimits limits,
                                                                       UpgradeHeaders headers) {
    auto target = parse_target(url);
    if (!target) co_return unexpected(target.error());
    auto socket = co_await connect_tcp(*target, limits);
    if (!socket) co_return unexpected(socket.error());
    {
        error_code ec;
        socket->set_option(tcp::no_delay(true), ec);
        if (ec) co_return unexpected(ec.message());
    }
    common::PeerAddress peer;
    std::optional<common::PeerAddress> local;
    {
        error_code ec;
        const auto remote = socket->remote_endpoint(ec);
        if (!ec) peer = detail::address_of(remote);
        const auto here = socket->local_endpoint(ec);
        if (!ec) local = detail::address_of(here);
    }
    const std::string host_header = target->host + ":" + std::to_string(target->port);
    auto failed = [&](const std::string& cause) {
        return unexpected(fmt::format("TLS/WebSocket upgrade for {} failed: {}", url, cause));
    };
    auto timed_out = [&] {
        return unexpected(fmt::format("TLS/WebSocket upgrade for {} timed out after {}s", url,
                                      seconds_text(limits.upgrade_timeout)));
    };

    if (!connector) {
        auto state = std::make_shared<detail::State<tcp::socket>>(strand, std::move(*socket), peer, local);
        set_stream_options(state->ws, limits.upgrade_timeout);
        add_headers(state->ws, headers);
        Watchdog watchdog(strand, limits.upgrade_timeout, [state] { detail::close_socket(*state); });
        error_code ec;
        co_await state->ws.async_handshake(host_header, target->path,
                                           asio::redirect_error(use_awaitable, ec));
        if (watchdog.fired()) co_return timed_out();
        if (ec) co_return failed(ec.message());
        after_upgrade(state->ws);
        co_return ConnectedWebSocket{detail::start(state, limits.incoming_capacity, limits.hand_over_bytes),
                                     std::nullopt};
    }

    SSL_CTX_up_ref(connector->config->native_handle());
    asio::ssl::context context(connector->config->native_handle());
    auto state = std::make_shared<detail::State<SslStream>>(
        strand, SslStream(common::CorkedSocket(std::move(*socket)), context), peer, local);
    auto identity = std::make_shared<PeerIdentity>();
    SSL* ssl = state->ws.next_layer().native_handle();
    if (auto prepared = prepare_tls_connection(*connector, ssl, target->bare_host, identity.get()); !prepared)
        co_return failed(prepared.error());
    set_stream_options(state->ws, limits.upgrade_timeout);
    add_headers(state->ws, headers);
    Watchdog watchdog(strand, limits.upgrade_timeout, [state] { detail::close_socket(*state); });
    error_code ec;
    co_await state->ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                    asio::redirect_error(use_awaitable, ec));
    // The check is over: a later verification (none is expected) would find no state and fail closed.
    finish_tls_connection(ssl);
    if (!identity->refusal.empty()) {
        detail::close_socket(*state);
        co_return unexpected(identity->refusal);
    }
    if (!ec && !watchdog.fired())
        co_await state->ws.async_handshake(host_header, target->path,
                                           asio::redirect_error(use_awaitable, ec));
    if (watchdog.fired()) co_return timed_out();
    if (ec) {
        detail::close_socket(*state);
        co_return failed(ec.message());
    }
    after_upgrade(state->ws);
    std::optional<std::string> key;
    if (connector->mode == TrustMode::FirstUse) key = identity->key;
    co_return ConnectedWebSocket{detail::start(state, limits.incoming_capacity, limits.hand_over_bytes),
                                 std::move(key)};
}

}  // namespace

awaitable<expected<ConnectedWebSocket, std::string>> connect_websocket(asio::any_io_executor executor,
                                                                       std::string url,
                                                                       std::optional<TlsConnector> connector,
                                                                       ConnectLimits limits,
                                                                       UpgradeHeaders headers) {
    detail::Strand strand = asio::make_strand(executor);
    auto connecting =
        common::async::spawn_on(strand, connect_on_strand(strand, std::move(url), std::move(connector),
                                                          std::move(limits), std::move(headers)));
    co_return co_await std::move(connecting);
}

}  // namespace quarn::common::ws
