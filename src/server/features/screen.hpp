#pragma once
// The client requests for screens: listing the capturable sources, starting a stream (a one-minute
// token granted at the screen server, answered with its UDP port) and stopping it. A request names the
// server that owns the screen by `server_id`: absent or this server's own means the local screen
// server; another names a shared server behind the relay. The first started stream of a connection
// also starts its statistics forwarder.

#include <memory>
#include <string>
#include <string_view>

#include "common/async/async.hpp"
#include "core/protocol/message.hpp"
#include "server/connection/services.hpp"

namespace quarn::server::connection {
class Connection;
}
namespace quarn::server::screen {
class ScreenServerSupervisor;
}

namespace quarn::server::features {

// ListScreenSources, StartScreenStream and StopScreenStream; anything else is logged and dropped.
// Every failure goes into the reply's `error`; fails only when the reply cannot be queued.
Async<connection::Status> handle_screen_message(
    const std::shared_ptr<screen::ScreenServerSupervisor>& supervisor, connection::Connection& connection,
    core::protocol::Message message);

// Starts the connection's statistics forwarder unless it has one; returns at once.
void ensure_screen_stats_forwarder(const std::shared_ptr<screen::ScreenServerSupervisor>& supervisor,
                                   connection::Connection& connection);

connection::FeatureHandler screen_feature_handler(std::shared_ptr<screen::ScreenServerSupervisor> supervisor);

}  // namespace quarn::server::features
