#include "server/connection/codec.hpp"

#include <fmt/format.h>

#include "server/connection/limits.hpp"

namespace quarn::server::connection {

namespace protocol = core::protocol;

namespace {

expected<void, std::string> encrypt_into(SharedCrypto& shared, std::uint8_t tag,
                                         std::span<const std::uint8_t> body, std::vector<WsFrame>& out) {
    Bytes plaintext;
    plaintext.reserve(body.size() + 1);
    plaintext.push_back(tag);
    plaintext.insert(plaintext.end(), body.begin(), body.end());
    std::vector<Bytes> frames;
    {
        std::lock_guard lock(shared.mutex);
        auto encrypted = shared.crypto.encrypt_frame(plaintext);
        if (!encrypted) return unexpected(encrypted.error().message);
        frames = std::move(*encrypted);
    }
    for (auto& frame : frames)
        out.push_back(WsFrame::binary(std::move(frame)));
    return {};
}

}  // namespace

expected<std::vector<WsFrame>, std::string> encode_websocket_messages(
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
        if (!text) return unexpected(text.error().message);
        if (crypto) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(text->data());
            if (auto ok = encrypt_into(*crypto, kPlainJson, std::span(p, text->size()), out); !ok)
                return unexpected(ok.error());
        } else {
            out.push_back(WsFrame::text(*text));
        }
    }
    for (const auto& frame : out)
        if (frame.data.size() > kMaxFrameBytes)
            return unexpected(fmt::format("Message too large for transport: {} bytes", frame.data.size()));
    return out;
}

expected<std::optional<protocol::Message>, std::string> decode_websocket_binary_frame(
    std::span<const std::uint8_t> bytes, const std::shared_ptr<SharedCrypto>& crypto,
    protocol::TransportBinaryFrameDecoder& decoder) {
    auto decode_binary =
        [&decoder](
            std::span<const std::uint8_t> frame) -> expected<std::optional<protocol::Message>, std::string> {
        auto decoded = decoder.decode_message_frame(frame);
        if (!decoded) return unexpected(decoded.error().message);
        return std::move(*decoded);
    };

    if (!core::crypto::is_encrypted_message_frame(bytes)) {
        if (crypto)
            return unexpected(
                std::string("Received unencrypted binary frame after encryption was negotiated"));
        return decode_binary(bytes);
    }
    if (!crypto) return unexpected(std::string("Received encrypted frame before encryption was negotiated"));

    std::optional<Bytes> plaintext;
    {
        std::lock_guard lock(crypto->mutex);
        auto decrypted = crypto->crypto.decrypt_frame(bytes);
        if (!decrypted) return unexpected(decrypted.error().message);
        plaintext = std::move(*decrypted);
    }
    if (!plaintext) return std::optional<protocol::Message>();
    if (plaintext->empty()) return unexpected(std::string("Encrypted frame payload is empty"));
    const std::uint8_t tag = (*plaintext)[0];
    const auto body = std::span<const std::uint8_t>(*plaintext).subspan(1);
    if (tag == kPlainJson) {
        auto message = protocol::Message::deserialize(body);
        if (!message) return unexpected(message.error().message);
        return std::optional<protocol::Message>(std::move(*message));
    }
    if (tag == kPlainBinary) return decode_binary(body);
    return unexpected(fmt::format("Unknown encrypted transport tag {}", tag));
}

}  // namespace quarn::server::connection
