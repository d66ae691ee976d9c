#include "common/ws/websocket.hpp"

namespace quarn::common::ws {

const char* frame_kind_name(FrameKind kind) {
    switch (kind) {
        case FrameKind::Text:
            return "Text";
        case FrameKind::Binary:
            return "Binary";
        case FrameKind::Ping:
            return "Ping";
        case FrameKind::Pong:
            return "Pong";
        case FrameKind::Close:
            return "Close";
    }
    return "Frame";
}

Async<expected<void, std::string>> WebSocket::send_all(std::vector<WsFrame> frames) {
    for (auto& frame : frames) {
        auto sent = co_await send(std::move(frame));
        if (!sent) co_return sent;
    }
    co_return expected<void, std::string>{};
}

}  // namespace quarn::common::ws
