// The server side of the WebSocket upgrade over an accepted TLS stream.

#include <boost/beast/websocket/ssl.hpp>

#include "common/async/async.hpp"
#include "common/ws/beast_websocket.hpp"
#include "server/connection/limits.hpp"
#include "server/connection/websocket.hpp"
#include "server/runtime/net_asio.hpp"

namespace quarn::server::connection {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace detail = common::ws::beast_detail;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

using runtime::SslStream;
using State = detail::State<SslStream>;

Async<error_code> accept_on_strand(std::shared_ptr<State> s) {
    error_code ec;
    co_await s->ws.async_accept(asio::redirect_error(use_awaitable, ec));
    co_return ec;
}

}  // namespace

Async<expected<std::shared_ptr<WebSocket>, UpgradeError>> accept_websocket(
    runtime::TlsStream stream, std::chrono::milliseconds timeout) {
    auto& impl = stream.impl();
    std::optional<runtime::PeerAddress> local;
    {
        error_code ec;
        const auto endpoint = impl.stream.lowest_layer().local_endpoint(ec);
        if (!ec) local = runtime::peer_address_of(endpoint);
    }
    detail::Strand strand = asio::make_strand(impl.stream.get_executor());
    auto state =
        std::make_shared<State>(std::move(strand), std::move(impl.stream), impl.peer, std::move(local));

    websocket::stream_base::timeout limits{};
    // Bounds the opening and the closing handshakes only; idle peers are the connection's business.
    limits.handshake_timeout = timeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    state->ws.set_option(limits);
    state->ws.read_message_max(kPreLoginMessageBytes);
    state->ws.auto_fragment(false);

    const error_code ec = co_await asio::co_spawn(state->strand, accept_on_strand(state), use_awaitable);
    if (ec) {
        detail::close_socket(*state);
        co_return unexpected(UpgradeError{ec == beast::error::timeout, ec.message()});
    }
    // The handshake timeout now bounds only a polite close.
    limits.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kCloseTimeout);
    state->ws.set_option(limits);

    co_return detail::start(std::move(state), 16);
}

}  // namespace quarn::server::connection
