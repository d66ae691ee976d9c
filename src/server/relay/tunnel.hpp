#pragma once
// Transparent tunnels: a client of the hub whose terminal or request connection is for a shared server is
// introduced there with a relayed capability, and from then on its WebSocket frames are copied both ways
// unread; the rest of its handshake, message encryption included, runs end to end with the shared server.

#include <memory>
#include <string>

#include "common/async/async.hpp"
#include "common/async/watch.hpp"
#include "core/expected.hpp"
#include "core/protocol/handshake_messages.hpp"
#include "core/protocol/message.hpp"
#include "server/connection/services.hpp"

namespace quarn::common::ws {
class WebSocket;
}

namespace quarn::server::relay {

class RelayManager;

enum class TunnelKind { Terminal, Request };

// The Hello sent to the shared server in the client's name: the client's versions and abilities, the
// target and the capability; no secret and no token.
core::protocol::Hello introducing_hello(const core::protocol::Hello& client, TunnelKind kind,
                                        std::string capability);

// Copies Text and Binary frames between the two sockets, one frame in flight per direction, until either
// side closes (its Close is passed on as a close of the other side) or ends, or the client's primary
// closes. Pings are answered per hop. Nothing on an orderly end, else why it failed.
Async<expected<void, std::string>> pump_tunnel(common::ws::WebSocket& client, common::ws::WebSocket& shared,
                                               common::async::WatchReceiver<bool> primary_alive,
                                               TunnelKind kind);

using TunnelResult = connection::RelayFeature::TunnelResult;

Async<TunnelResult> proxy_remote_terminal(std::shared_ptr<RelayManager> relay, common::ws::WebSocket& client,
                                          core::protocol::Message hello,
                                          common::async::WatchReceiver<bool> primary_alive);
Async<TunnelResult> proxy_remote_request(std::shared_ptr<RelayManager> relay, common::ws::WebSocket& client,
                                         core::protocol::Message hello,
                                         common::async::WatchReceiver<bool> primary_alive);

}  // namespace quarn::server::relay
