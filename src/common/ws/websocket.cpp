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

}  // namespace quarn::common::ws
