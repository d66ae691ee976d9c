#include "server/connection/request_writer.hpp"

#include "server/connection/codec.hpp"
#include "server/connection/websocket.hpp"

namespace quarn::server::connection {

Async<Status> run_request_writer(transport::OutboundMultiplexer multiplexer,
                                 std::shared_ptr<WebSocket> socket, std::shared_ptr<SharedCrypto> crypto) {
    std::vector<std::uint8_t> plaintext;
    plaintext.reserve(transport::kMaxFrameBytes + 1);
    for (;;) {
        auto next = co_await multiplexer.next_frame();
        if (!next) co_return unexpected(next.error().message());
        if (!*next) co_return Status{};
        plaintext.clear();
        plaintext.push_back(kRequestTransportTag);
        if (auto encoded = (*next)->encode_into(plaintext); !encoded)
            co_return unexpected(encoded.error().message());
        std::vector<Bytes> frames;
        {
            std::lock_guard lock(crypto->mutex);
            auto encrypted = crypto->crypto.encrypt_frame(plaintext);
            if (!encrypted) co_return unexpected(encrypted.error().message);
            frames = std::move(*encrypted);
        }
        for (auto& frame : frames) {
            WsFrame message = WsFrame::binary(std::move(frame));
            auto sent = co_await socket->send(std::move(message));
            if (!sent) co_return unexpected(sent.error());
        }
    }
}

}  // namespace quarn::server::connection
