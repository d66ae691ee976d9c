#pragma once
// Protocol messages to WebSocket frames and back, for both sides: the JSON text form or the compact
// binary form, and the connection's Noise encryption once negotiated. Encrypted plaintexts carry a type
// byte: 1 for JSON text, 2 for one compact binary frame or "VTX1" chunk. Errors come as kinds; each side
// words them for its own logs and peers.

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/ws/websocket.hpp"
#include "core/crypto/message_crypto.hpp"
#include "core/expected.hpp"
#include "core/protocol/chunk.hpp"
#include "core/protocol/message.hpp"

namespace quarn::common::ws {

// The encryption state of one connection, shared by its reader (decrypting) and writer (encrypting);
// the lock is held for one frame at a time, never across an await.
struct SharedCrypto {
    explicit SharedCrypto(core::crypto::MessageCrypto c) : crypto(std::move(c)) {}
    std::mutex mutex;
    core::crypto::MessageCrypto crypto;
};

inline constexpr std::uint8_t kPlainJson = 1;
inline constexpr std::uint8_t kPlainBinary = 2;

struct CodecError {
    enum class Kind {
        TooLarge,                     // an encoded frame above kMaxFrameBytes; `size` is its length
        UnencryptedAfterNegotiation,  // a plain binary frame on an encrypted connection
        EncryptedBeforeNegotiation,   // an encrypted frame on a connection without a cipher
        Failed,                       // serialising, encrypting, decrypting or decoding; see `message`
    };
    Kind kind = Kind::Failed;
    std::string message;
    std::size_t size = 0;
};

// The frames that carry one message, in order. Binary frames are used only when `allow_binary` and the
// message has a compact form. Any frame above kMaxFrameBytes fails the whole message (TooLarge).
expected<std::vector<WsFrame>, CodecError> encode_websocket_messages(
    core::protocol::Message message, const std::shared_ptr<SharedCrypto>& crypto, bool allow_binary);

// The frames of one Output made of `run`: Output messages of one session whose data follow each
// other, from the first one's offset on. The data is read where the messages hold it (they may share
// it with other connections' messages), sealed straight into the frames when `crypto` is set. Each
// message must hold an Output.
expected<std::vector<WsFrame>, CodecError> encode_websocket_output_run(
    std::span<const core::protocol::Message> run, const std::shared_ptr<SharedCrypto>& crypto,
    bool allow_binary);

// One received binary frame: the message, nothing while fragments or chunks are missing, or an error.
expected<std::optional<core::protocol::Message>, CodecError> decode_websocket_binary_frame(
    std::span<const std::uint8_t> bytes, const std::shared_ptr<SharedCrypto>& crypto,
    core::protocol::TransportBinaryFrameDecoder& decoder);

}  // namespace quarn::common::ws
