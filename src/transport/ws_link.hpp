#pragma once
// A request connection over an encrypted WebSocket, both sides: every binary message carries the
// transport type byte 3 and one "VRQ1" frame as the plaintext of the connection's message encryption.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/ws/codec.hpp"
#include "common/ws/websocket.hpp"
#include "core/expected.hpp"
#include "transport/frame.hpp"
#include "transport/outbound.hpp"

namespace quarn::transport {

inline constexpr std::uint8_t kRequestTransportTag = 3;

// The writer of a request connection: the only code that writes to its socket. It takes the frames of
// the outbound multiplexer (control frames first, then data within the peer's credits), puts the type
// byte in front of each, encrypts it and sends it as one binary message. Runs until every command
// sender is gone and nothing is left to send (success), or a frame cannot be encoded, encrypted or sent
// (that error).
boost::asio::awaitable<quarn::expected<void, std::string>> run_request_writer(
    OutboundMultiplexer multiplexer, std::shared_ptr<common::ws::WebSocket> socket,
    std::shared_ptr<common::ws::SharedCrypto> crypto);

// One received binary message: its frame, nothing while fragments of the plaintext are missing, or why
// it is refused ("unencrypted frame on encrypted request connection", "empty encrypted request frame",
// "unexpected encrypted request transport tag {n}", a decryption or frame error).
quarn::expected<std::optional<RequestFrame>, std::string> decode_request_message(
    std::span<const std::uint8_t> data, common::ws::SharedCrypto& crypto);

// The credit of a window update frame; nothing when its payload is not 4 bytes.
std::optional<std::uint32_t> window_update_credit(const RequestFrame& frame);

// Window updates a reader collects over one turn (the frames it found ready), one per message: the
// writer then sends a frame per message and turn instead of one per chunk.
class CreditBatch {
public:
    // A window update frame (what InboundMultiplexer gives as FrameToSend).
    void add(const RequestFrame& update);
    bool empty() const noexcept { return pending_.empty(); }
    // The collected updates, summed per message, in the order first seen.
    std::vector<RequestFrame> take();

private:
    struct Pending {
        RequestId request_id;
        std::uint32_t message_sequence = 0;
        std::uint64_t credit = 0;
    };
    std::vector<Pending> pending_;
};

}  // namespace quarn::transport
