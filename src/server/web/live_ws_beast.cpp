// The browser side of live transcription: the one file of the configuration port that instantiates a
// Beast WebSocket stream (server role, over the accepted plain TCP socket).

#include <boost/asio/strand.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <limits>

#include "common/async/spawn_on.hpp"
#include "common/ws/beast_websocket.hpp"
#include "server/web/live_ws.hpp"

namespace quarn::server::web::live_ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace detail = common::ws::beast_detail;
using tcp = asio::ip::tcp;

namespace {

using State = detail::State<tcp::socket>;

Async<boost::system::error_code> accept_on_strand(std::shared_ptr<State> state,
                                                  http::request<http::empty_body> upgrade) {
    boost::system::error_code ec;
    co_await state->ws.async_accept(upgrade, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

}  // namespace

Async<expected<std::shared_ptr<common::ws::WebSocket>, std::string>> accept_browser(
    tcp::socket socket, const HttpRequest& request, std::size_t max_message) {
    http::request<http::empty_body> upgrade;
    upgrade.version(11);
    upgrade.method_string(request.method);
    upgrade.target(request.target);
    for (const auto& [name, value] : request.headers)
        upgrade.set(name, value);

    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    common::PeerAddress peer;
    std::optional<common::PeerAddress> local;
    if (const auto remote = socket.remote_endpoint(ec); !ec) peer = detail::address_of(remote);
    if (const auto here = socket.local_endpoint(ec); !ec) local = detail::address_of(here);
    detail::Strand strand = asio::make_strand(socket.get_executor());
    auto state = std::make_shared<State>(strand, std::move(socket), peer, local);

    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = std::chrono::seconds(10);  // also bounds a polite close
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    state->ws.set_option(limits);
    state->ws.read_message_max(max_message);
    state->ws.auto_fragment(false);

    auto accepting = common::async::spawn_on(strand, accept_on_strand(state, std::move(upgrade)));
    ec = co_await std::move(accepting);
    if (ec) {
        detail::close_socket(*state);
        co_return unexpected(ec.message());
    }
    // The session's loop has one thread: a message read is relayed at once, whatever its size.
    co_return detail::start(state, 4, std::numeric_limits<std::size_t>::max());
}

}  // namespace quarn::server::web::live_ws
