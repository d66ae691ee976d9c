// Messages to WebSocket frames and back: JSON or compact binary, with and without Noise encryption.

#include <gtest/gtest.h>

#include "core/crypto/message_crypto.hpp"
#include "core/protocol/messages.hpp"
#include "server/connection/codec.hpp"
#include "server/connection/limits.hpp"

namespace conn = quarn::server::connection;
namespace proto = quarn::core::protocol;
namespace crypto = quarn::core::crypto;

namespace {

// Both ends of a completed Noise handshake.
std::pair<std::shared_ptr<conn::SharedCrypto>, std::shared_ptr<conn::SharedCrypto>> crypto_pair() {
    auto initiator = crypto::MessageCryptoHandshake::initiator();
    auto responder = crypto::MessageCryptoHandshake::responder();
    EXPECT_TRUE(responder->read_frame(*initiator->write_frame()));
    EXPECT_TRUE(initiator->read_frame(*responder->write_frame()));
    EXPECT_TRUE(responder->read_frame(*initiator->write_frame()));
    return {std::make_shared<conn::SharedCrypto>(*std::move(*initiator).into_transport()),
            std::make_shared<conn::SharedCrypto>(*std::move(*responder).into_transport())};
}

proto::Message output(std::size_t n) {
    return proto::Output{quarn::core::SessionId::new_random(), 7, std::vector<std::uint8_t>(n, 'x')};
}

TEST(ConnectionCodec, BinaryOnlyWhenTheClientAcceptsItAndTheMessageHasAForm) {
    auto as_binary = conn::encode_websocket_messages(output(10), nullptr, true);
    ASSERT_TRUE(as_binary);
    ASSERT_EQ(as_binary->size(), 1u);
    EXPECT_EQ(as_binary->front().kind, conn::FrameKind::Binary);

    auto as_text = conn::encode_websocket_messages(output(10), nullptr, false);
    ASSERT_EQ(as_text->size(), 1u);
    EXPECT_EQ(as_text->front().kind, conn::FrameKind::Text);

    auto pong = conn::encode_websocket_messages(proto::Pong{}, nullptr, true);
    EXPECT_EQ(pong->front().kind, conn::FrameKind::Text);
}

TEST(ConnectionCodec, EncryptedRoundTripsIncludingChunksAndFragments) {
    auto [client, server] = crypto_pair();
    quarn::core::protocol::TransportBinaryFrameDecoder decoder;
    for (const bool binary : {true, false}) {
        for (const std::size_t size : {std::size_t{5}, std::size_t{300'000}}) {
            const auto message = output(size);
            auto frames = conn::encode_websocket_messages(message, server, binary);
            ASSERT_TRUE(frames);
            if (size > 100'000) EXPECT_GT(frames->size(), 1u);
            std::optional<proto::Message> decoded;
            for (std::size_t i = 0; i < frames->size(); ++i) {
                EXPECT_EQ((*frames)[i].kind, conn::FrameKind::Binary);
                auto result = conn::decode_websocket_binary_frame((*frames)[i].data, client, decoder);
                ASSERT_TRUE(result) << result.error();
                // Nothing until the last fragment or chunk.
                EXPECT_EQ(result->has_value(), i + 1 == frames->size());
                if (*result) decoded = std::move(**result);
            }
            ASSERT_TRUE(decoded);
            EXPECT_EQ(*decoded, message);
        }
    }
}

TEST(ConnectionCodec, FrameSizeLimit) {
    // {"Error":{"code":"ServerError","message":"..."}} around a message of n bytes.
    const std::size_t overhead =
        proto::Message(proto::Error{quarn::core::ErrorCode::ServerError, ""}).to_text()->size();
    auto sized = [&](std::size_t total) {
        return proto::Message(
            proto::Error{quarn::core::ErrorCode::ServerError, std::string(total - overhead, 'a')});
    };
    auto at_limit = conn::encode_websocket_messages(sized(conn::kMaxFrameBytes), nullptr, false);
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->front().data.size(), conn::kMaxFrameBytes);
    auto over = conn::encode_websocket_messages(sized(conn::kMaxFrameBytes + 1), nullptr, false);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "Message too large for transport: 10485761 bytes");
}

TEST(ConnectionCodec, RefusedFrames) {
    auto [client, server] = crypto_pair();
    auto [other_client, unused] = crypto_pair();
    quarn::core::protocol::TransportBinaryFrameDecoder decoder;
    auto encrypted = conn::encode_websocket_messages(proto::Pong{}, other_client, true);
    auto plain_binary = conn::encode_websocket_messages(output(3), nullptr, true);
    auto tag3 = [&] {
        std::lock_guard lock(client->mutex);
        return client->crypto.encrypt_frame(std::vector<std::uint8_t>{3, 'x'})->front();
    }();
    auto empty = [&] {
        std::lock_guard lock(client->mutex);
        return client->crypto.encrypt_frame(std::vector<std::uint8_t>{})->front();
    }();

    struct Case {
        std::vector<std::uint8_t> bytes;
        std::shared_ptr<conn::SharedCrypto> crypto;
        std::string error;
    };
    const std::vector<Case> cases = {
        {encrypted->front().data, nullptr, "Received encrypted frame before encryption was negotiated"},
        {plain_binary->front().data, server,
         "Received unencrypted binary frame after encryption was negotiated"},
        {tag3, server, "Unknown encrypted transport tag 3"},
        {empty, server, "Encrypted frame payload is empty"},
    };
    for (const auto& c : cases) {
        auto result = conn::decode_websocket_binary_frame(c.bytes, c.crypto, decoder);
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error(), c.error);
    }
}

}  // namespace
