#pragma once
// The shared message codec (common/ws/codec.hpp) as the server uses it, with the server's wording.

#include <string>

#include "common/ws/codec.hpp"
#include "server/connection/websocket.hpp"

namespace quarn::server::connection {

using common::ws::decode_websocket_binary_frame;
using common::ws::encode_websocket_messages;
using common::ws::encode_websocket_output_run;
using common::ws::kPlainBinary;
using common::ws::kPlainJson;
using common::ws::SharedCrypto;

// The server's text of a codec error: a frame above kMaxFrameBytes is "Message too large for
// transport: {n} bytes"; every other error is its own message.
std::string codec_error_text(const common::ws::CodecError& error);

}  // namespace quarn::server::connection
