// Feeds a connection's received binary frames to the shared frame decoder (compact binary frames and
// "VTX1" chunks, as a peer sends them before or without encryption). The input is a sequence of frames,
// each a 16-bit little-endian length and its bytes. Beyond not crashing: every decoded message encodes
// again and decodes back to itself.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/ws/codec.hpp"
#include "core/protocol/messages.hpp"

namespace ws = quarn::common::ws;
namespace protocol = quarn::core::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    protocol::TransportBinaryFrameDecoder decoder(1 << 20);
    std::span<const std::uint8_t> rest(data, size);
    while (rest.size() >= 2) {
        const std::size_t n = std::min<std::size_t>(rest[0] | (rest[1] << 8), rest.size() - 2);
        const auto frame = rest.subspan(2, n);
        rest = rest.subspan(2 + n);
        auto decoded = ws::decode_websocket_binary_frame(frame, nullptr, decoder);
        if (!decoded || !*decoded) continue;
        const protocol::Message& message = **decoded;
        auto frames = ws::encode_websocket_messages(message, nullptr, true);
        if (!frames) continue;  // too large to send again: nothing to compare
        protocol::TransportBinaryFrameDecoder again;
        std::optional<protocol::Message> back;
        for (const auto& f : *frames) {
            if (f.kind == ws::FrameKind::Text) {
                auto parsed = protocol::Message::deserialize(f.data);
                if (!parsed) std::abort();
                back = std::move(*parsed);
                continue;
            }
            auto r = ws::decode_websocket_binary_frame(f.data, nullptr, again);
            if (!r) std::abort();
            if (*r) back = std::move(**r);
        }
        if (!back || !(*back == message)) std::abort();
    }
    return 0;
}
