#pragma once
// The socket side of the addon bridge ("/addon/bridge"): a daemon's first text frame names the addon it
// serves (hello, answered by a welcome); from then on its responses complete the requests the hub sent
// it, and its pings get pongs. A writer task drains the connection's queue into the socket.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/async.hpp"
#include "server/mcp/bridge_hub.hpp"

namespace quarn::common::ws {
class WebSocket;
}

namespace quarn::server::mcp {

// How long a new connection may take to say hello.
inline constexpr std::chrono::milliseconds kBridgeHelloWait{10'000};

// The addon id of a valid hello ({"type":"hello","addon":<string>}), else nothing.
std::optional<std::string> read_hello(std::string_view text);

std::string welcome_text(std::string_view addon_id);

enum class BridgeFrame { Delivered, Unmatched, Pong, Ignored, InvalidJson };

// One text frame of a registered daemon: a response completes its request (if still waiting on this
// connection), a ping queues a pong, invalid JSON and anything else are logged and passed over.
BridgeFrame handle_bridge_frame(AddonBridgeHub& hub, BridgeConnection& connection, std::string_view text);

// The task of one upgraded connection, until it ends.
Async<void> handle_socket(std::shared_ptr<common::ws::WebSocket> socket);
Async<void> handle_socket(AddonBridgeHub& hub, std::shared_ptr<common::ws::WebSocket> socket,
                          std::chrono::milliseconds hello_wait);

}  // namespace quarn::server::mcp
