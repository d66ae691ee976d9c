#include "common/ws/codec.hpp"

#include <fmt/format.h>

namespace quarn::common::ws {

namespace protocol = core::protocol;

namespace {

CodecError failed(std::string message) {
    return CodecError{CodecError::Kind::Failed, std::move(message), 0};
}

expected<void, CodecError> encrypt_into(SharedCrypto& shared, std::uint8_t tag,
                                        std::span<const std::uint8_t> body, std::vector<WsFrame>& out) {
    std::vector<Bytes> frames;
    {
        std::lock_guard lock(shared.mutex);
        auto encrypted = shared.crypto.encrypt_frame(tag, body);
        if (!encrypted) return unexpected(failed(encrypted.error().message));
        frames = std::move(*encrypted);
    }
    for (auto& frame : frames)
        out.push_back(WsFrame::binary(std::move(frame)));
    return {};
}

}  // namespace

expected<std::vector<WsFrame>, CodecError> encode_websocket_messages(
    protocol::Message message, const std::shared_ptr<SharedCrypto>& crypto, bool allow_binary) {
    std::vector<WsFrame> out;
    std::optional<std::vector<protocol::FrameBytes>> binary;
    if (allow_binary) binary = protocol::to_transport_binary_frames(message);
    if (binary) {
        for (auto& frame : *binary) {
            if (crypto) {
                if (auto ok = encrypt_into(*crypto, kPlainBinary, frame, out); !ok)
                    return unexpected(ok.error());
            } else {
                out.push_back(WsFrame::binary(std::move(frame)));
            }
        }
    } else {
        auto text = message.to_text();
        if (!text) return unexpected(failed(text.error().message));
        if (crypto) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(text->data());
            if (auto ok = encrypt_into(*crypto, kPlainJson, std::span(p, text->size()), out); !ok)
                return unexpected(ok.error());
        } else {
            out.push_back(WsFrame::text(*text));
        }
    }
    for (const auto& frame : out) {
        const std::size_t n = frame.data.size();
        if (n > kMaxFrameBytes)
            return unexpected(
                CodecError{CodecError::Kind::TooLarge, fmt::format("Message too large: {} bytes", n), n});
    }
    return out;
}

expected<std::optional<protocol::Message>, CodecError> decode_websocket_binary_frame(
    std::span<const std::uint8_t> bytes, const std::shared_ptr<SharedCrypto>& crypto,
    protocol::TransportBinaryFrameDecoder& decoder) {
    auto decode_binary =
        [&decoder](
            std::span<const std::uint8_t> frame) -> expected<std::optional<protocol::Message>, CodecError> {
        auto decoded = decoder.decode_message_frame(frame);
        if (!decoded) return unexpected(failed(decoded.error().message));
        return std::move(*decoded);
    };

    if (!core::crypto::is_encrypted_message_frame(bytes)) {
        if (crypto)
            return unexpected(CodecError{CodecError::Kind::UnencryptedAfterNegotiation,
                                         "Received unencrypted binary frame after encryption was negotiated",
                                         0});
        return decode_binary(bytes);
    }
    if (!crypto)
        return unexpected(CodecError{CodecError::Kind::EncryptedBeforeNegotiation,
                                     "Received encrypted frame before encryption was negotiated", 0});

    std::optional<Bytes> plaintext;
    {
        std::lock_guard lock(crypto->mutex);
        auto decrypted = crypto->crypto.decrypt_frame(bytes);
        if (!decrypted) return unexpected(failed(decrypted.error().message));
        plaintext = std::move(*decrypted);
    }
    if (!plaintext) return std::optional<protocol::Message>();
    if (plaintext->empty()) return unexpected(failed("Encrypted frame payload is empty"));
    const std::uint8_t tag = (*plaintext)[0];
    const auto body = std::span<const std::uint8_t>(*plaintext).subspan(1);
    expected<std::optional<protocol::Message>, CodecError> result =
        unexpected(failed(fmt::format("Unknown encrypted transport tag {}", tag)));
    if (tag == kPlainJson) {
        auto message = protocol::Message::deserialize(body);
        if (message)
            result = std::optional<protocol::Message>(std::move(*message));
        else
            result = unexpected(failed(message.error().message));
    } else if (tag == kPlainBinary) {
        result = decode_binary(body);
    }
    {
        // The decoded message owns what it needs; the buffer receives the next plaintext.
        std::lock_guard lock(crypto->mutex);
        crypto->crypto.recycle(std::move(*plaintext));
    }
    return result;
}

}  // namespace quarn::common::ws
