#include "transport/ws_link.hpp"

#include <fmt/format.h>

#include "core/crypto/message_crypto.hpp"

namespace quarn::transport {

namespace ws = common::ws;

boost::asio::awaitable<quarn::expected<void, std::string>> run_request_writer(
    OutboundMultiplexer multiplexer, std::shared_ptr<ws::WebSocket> socket,
    std::shared_ptr<ws::SharedCrypto> crypto) {
    using Status = quarn::expected<void, std::string>;
    std::vector<std::uint8_t> plaintext;
    plaintext.reserve(kMaxFrameBytes + 1);
    for (;;) {
        auto next = co_await multiplexer.next_frame();
        if (!next) co_return quarn::unexpected(next.error().message());
        if (!*next) co_return Status{};
        plaintext.clear();
        plaintext.push_back(kRequestTransportTag);
        if (auto encoded = (*next)->encode_into(plaintext); !encoded)
            co_return quarn::unexpected(encoded.error().message());
        std::vector<ws::Bytes> frames;
        {
            std::lock_guard lock(crypto->mutex);
            auto encrypted = crypto->crypto.encrypt_frame(plaintext);
            if (!encrypted) co_return quarn::unexpected(encrypted.error().message);
            frames = std::move(*encrypted);
        }
        for (auto& frame : frames) {
            ws::WsFrame message = ws::WsFrame::binary(std::move(frame));
            auto sent = co_await socket->send(std::move(message));
            if (!sent) co_return quarn::unexpected(sent.error());
        }
    }
}

quarn::expected<std::optional<RequestFrame>, std::string> decode_request_message(
    std::span<const std::uint8_t> data, ws::SharedCrypto& crypto) {
    if (!core::crypto::is_encrypted_message_frame(data))
        return quarn::unexpected(std::string("unencrypted frame on encrypted request connection"));
    std::optional<ws::Bytes> plaintext;
    {
        std::lock_guard lock(crypto.mutex);
        auto decrypted = crypto.crypto.decrypt_frame(data);
        if (!decrypted) return quarn::unexpected(decrypted.error().message);
        plaintext = std::move(*decrypted);
    }
    if (!plaintext) return std::optional<RequestFrame>();  // a fragment of a longer plaintext
    if (plaintext->empty()) return quarn::unexpected(std::string("empty encrypted request frame"));
    if ((*plaintext)[0] != kRequestTransportTag)
        return quarn::unexpected(
            fmt::format("unexpected encrypted request transport tag {}", (*plaintext)[0]));
    auto frame = RequestFrame::decode(std::span<const std::uint8_t>(*plaintext).subspan(1));
    if (!frame) return quarn::unexpected(frame.error().message());
    return std::optional<RequestFrame>(std::move(*frame));
}

std::optional<std::uint32_t> window_update_credit(const RequestFrame& frame) {
    if (frame.payload.size() != 4) return std::nullopt;
    return static_cast<std::uint32_t>(frame.payload[0]) | static_cast<std::uint32_t>(frame.payload[1]) << 8 |
           static_cast<std::uint32_t>(frame.payload[2]) << 16 |
           static_cast<std::uint32_t>(frame.payload[3]) << 24;
}

}  // namespace quarn::transport
