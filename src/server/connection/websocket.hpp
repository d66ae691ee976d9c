#pragma once
// The server's WebSocket: the shared plain interface (common/ws) and the upgrade of an accepted TLS
// stream. The Beast stream behind it lives in websocket_beast.cpp only.

#include <chrono>
#include <memory>
#include <string>

#include "common/async/async.hpp"
#include "common/ws/websocket.hpp"
#include "core/expected.hpp"
#include "server/runtime/tcp.hpp"

namespace quarn::server::connection {

using common::ws::Bytes;
using common::ws::frame_kind_name;
using common::ws::FrameKind;
using common::ws::WebSocket;
using common::ws::WsFrame;
using common::ws::WsRead;
using common::ws::WsReadError;

struct UpgradeError {
    bool timed_out = false;
    std::string message;
};

// The server side of the WebSocket upgrade on an accepted TLS stream, within `timeout`. Received
// messages may be up to kPreLoginMessageBytes until the handshake raises the limit to kMaxFrameBytes + 1
// (so that the connection's own size check decides).
Async<expected<std::shared_ptr<WebSocket>, UpgradeError>> accept_websocket(runtime::TlsStream stream,
                                                                           std::chrono::milliseconds timeout);

}  // namespace quarn::server::connection
