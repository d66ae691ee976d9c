// A connection's received binary frames once encryption is negotiated, through the shared frame codec.
// The input is a sequence of steps, each an op byte and a frame (a 16-bit little-endian length and its
// bytes):
//   op % 3 == 0  the frame arrives as the peer sent it (forged or plain);
//   op % 3 == 1  the genuine peer encrypts the frame as a plaintext (type byte, then its body), so the
//                type byte and the decoders behind it see any bytes that pass authentication;
//   op % 3 == 2  the genuine peer sends an output message of (frame + 1) * 64 bytes: several chunks
//                and, above one Noise message, several fragments.
// Beyond not crashing: a plain frame after negotiation and an encrypted one before it are refused as
// such; a forged frame is refused and leaves the receiving state as it was; whatever decodes, encrypted and decoded again (binary
// when op & 4, else JSON), comes back equal.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "../support/frame_steps.hpp"
#include "common/ws/codec.hpp"
#include "core/crypto/message_crypto.hpp"
#include "core/protocol/messages.hpp"

namespace ws = quarn::common::ws;
namespace crypto = quarn::core::crypto;
namespace protocol = quarn::core::protocol;
using Input = quarn::fuzz::FrameInput;
using quarn::fuzz::fixed_handshake_side;

namespace {

// Both ends of a completed handshake with fixed keys, so found inputs replay.
struct Pair {
    std::shared_ptr<ws::SharedCrypto> peer, us;
};

Pair handshake() {
    auto initiator = fixed_handshake_side(crypto::Role::Initiator, 1);
    auto responder = fixed_handshake_side(crypto::Role::Responder, 7);
    for (int step = 0; step < 3; ++step) {
        auto& writer = step == 1 ? responder : initiator;
        auto& reader = step == 1 ? initiator : responder;
        auto frame = writer.write_frame();
        if (!frame || !reader.read_frame(*frame)) std::abort();
    }
    auto peer = std::move(initiator).into_transport();
    auto us = std::move(responder).into_transport();
    if (!peer || !us) std::abort();
    return {std::make_shared<ws::SharedCrypto>(std::move(*peer)),
            std::make_shared<ws::SharedCrypto>(std::move(*us))};
}

std::vector<crypto::Bytes> encrypt(ws::SharedCrypto& shared, std::span<const std::uint8_t> plaintext) {
    std::lock_guard lock(shared.mutex);
    auto frames = shared.crypto.encrypt_frame(plaintext);
    if (!frames) std::abort();
    return std::move(*frames);
}

// The genuine peer sends `message`; it must arrive whole and equal, on the last frame only.
void round_trip(const Pair& pair, const protocol::Message& message, bool binary) {
    auto frames = ws::encode_websocket_messages(message, pair.peer, binary);
    if (!frames) {
        if (frames.error().kind != ws::CodecError::Kind::TooLarge) std::abort();
        return;
    }
    protocol::TransportBinaryFrameDecoder decoder;
    for (std::size_t i = 0; i < frames->size(); ++i) {
        const auto& frame = (*frames)[i];
        if (frame.kind != ws::FrameKind::Binary) std::abort();  // encrypted frames are binary
        auto decoded = ws::decode_websocket_binary_frame(frame.data, pair.us, decoder);
        if (!decoded) std::abort();
        if (decoded->has_value() != (i + 1 == frames->size())) std::abort();
        if (*decoded && !(**decoded == message)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Pair pair = handshake();
    protocol::TransportBinaryFrameDecoder decoder(1 << 20);
    protocol::TransportBinaryFrameDecoder plain_decoder(1 << 20);
    Input in{std::span(data, size)};
    while (auto op = in.byte()) {
        auto frame = in.frame();
        if (!frame) break;
        const bool binary = (*op & 4) != 0;
        switch (*op % 3) {
            case 0: {
                // Refused whatever it holds: plain after negotiation, or failing authentication (a
                // forged fragment is not even kept).
                auto decoded = ws::decode_websocket_binary_frame(*frame, pair.us, decoder);
                if (decoded) std::abort();
                const bool encrypted = crypto::is_encrypted_message_frame(*frame);
                if (!encrypted && decoded.error().kind != ws::CodecError::Kind::UnencryptedAfterNegotiation)
                    std::abort();
                // The same frame before negotiation.
                auto before = ws::decode_websocket_binary_frame(*frame, nullptr, plain_decoder);
                if (encrypted &&
                    (before || before.error().kind != ws::CodecError::Kind::EncryptedBeforeNegotiation))
                    std::abort();
                // A refused frame closes a real connection; the receiving state must still follow the
                // genuine peer, which the next steps check.
                break;
            }
            case 1: {
                std::optional<protocol::Message> message;
                const auto frames = encrypt(*pair.peer, *frame);
                for (std::size_t i = 0; i < frames.size(); ++i) {
                    auto decoded = ws::decode_websocket_binary_frame(frames[i], pair.us, decoder);
                    if (decoded && *decoded) {
                        if (i + 1 != frames.size()) std::abort();
                        message = std::move(**decoded);
                    }
                }
                if (message) round_trip(pair, *message, binary);
                break;
            }
            default: {
                std::vector<std::uint8_t> bytes;
                bytes.reserve((frame->size() + 1) * 64);
                for (int i = 0; i < 64; ++i) {
                    bytes.push_back(static_cast<std::uint8_t>(i));
                    bytes.insert(bytes.end(), frame->begin(), frame->end());
                }
                round_trip(pair,
                           protocol::Output{quarn::core::SessionId{}, 7, std::move(bytes)},
                           binary);
                break;
            }
        }
    }
    return 0;
}
