#pragma once
// Live transcription for the Web UI: the browser's WebSocket on the configuration port relayed to the
// speech companion's own live endpoint, so that the browser never holds the companion's address or
// token. Messages pass whole and unchanged: text and binary from the browser, text from the companion.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/async/async.hpp"
#include "common/ws/websocket.hpp"
#include "core/expected.hpp"
#include "server/web/http.hpp"

namespace quarn::server::voice {
class AsrSupervisor;
struct SupervisedEndpoint;
}  // namespace quarn::server::voice

namespace quarn::server::web::live_ws {

// The one path upgrades are served on.
inline constexpr std::string_view kLivePath = "/api/voice/transcribe/live";

struct LiveLimits {
    std::size_t max_message = std::size_t{1} << 20;                        // each way
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);  // companion connect and handshake
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);    // no message either way

    // The defaults, with the idle time from QUARN_LIVE_TRANSCRIPTION_IDLE_SECONDS when set.
    static LiveLimits from_environment();
};

// Runs the whole connection: the upgrade answer, the companion connection and the relay, on a loop of
// the session's own. An upgrade without "Sec-WebSocket-Key" is closed without a byte.
Async<void> handle_upgrade(boost::asio::ip::tcp::socket socket, const HttpRequest& request,
                           std::shared_ptr<voice::AsrSupervisor> supervisor, LiveLimits limits = {});

// Relays between the accepted browser socket and the companion at `endpoint` until either ends; without
// an endpoint the browser is told why and closed.
Async<void> bridge_session(std::shared_ptr<common::ws::WebSocket> browser,
                           expected<voice::SupervisedEndpoint, std::string> endpoint,
                           const LiveLimits& limits);

// The error message the browser shows like the companion's own: {"message":...,"type":"error"}.
std::string error_message(std::string_view text);

// The server side of the upgrade over the plain TCP socket (live_ws_beast.cpp): answers 101 and wraps
// the stream, reading messages of at most `max_message` bytes.
Async<expected<std::shared_ptr<common::ws::WebSocket>, std::string>> accept_browser(
    boost::asio::ip::tcp::socket socket, const HttpRequest& request, std::size_t max_message);

}  // namespace quarn::server::web::live_ws
