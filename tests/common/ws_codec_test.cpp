// Messages to WebSocket frames and back: JSON or compact binary, with and without Noise encryption.

#include <gtest/gtest.h>

#include "common/ws/codec.hpp"
#include "core/crypto/message_crypto.hpp"
#include "core/protocol/messages.hpp"

namespace ws = quarn::common::ws;
namespace proto = quarn::core::protocol;
namespace crypto = quarn::core::crypto;

namespace {

// Both ends of a completed Noise handshake.
std::pair<std::shared_ptr<ws::SharedCrypto>, std::shared_ptr<ws::SharedCrypto>> crypto_pair() {
    auto initiator = crypto::MessageCryptoHandshake::initiator();
    auto responder = crypto::MessageCryptoHandshake::responder();
    EXPECT_TRUE(responder->read_frame(*initiator->write_frame()));
    EXPECT_TRUE(initiator->read_frame(*responder->write_frame()));
    EXPECT_TRUE(responder->read_frame(*initiator->write_frame()));
    return {std::make_shared<ws::SharedCrypto>(*std::move(*initiator).into_transport()),
            std::make_shared<ws::SharedCrypto>(*std::move(*responder).into_transport())};
}

proto::Message output(std::size_t n) {
    return proto::Output{quarn::core::SessionId::new_random(), 7, std::vector<std::uint8_t>(n, 'x')};
}

TEST(WsCodec, BinaryOnlyWhenTheClientAcceptsItAndTheMessageHasAForm) {
    auto as_binary = ws::encode_websocket_messages(output(10), nullptr, true);
    ASSERT_TRUE(as_binary);
    ASSERT_EQ(as_binary->size(), 1u);
    EXPECT_EQ(as_binary->front().kind, ws::FrameKind::Binary);

    auto as_text = ws::encode_websocket_messages(output(10), nullptr, false);
    ASSERT_EQ(as_text->size(), 1u);
    EXPECT_EQ(as_text->front().kind, ws::FrameKind::Text);

    auto pong = ws::encode_websocket_messages(proto::Pong{}, nullptr, true);
    EXPECT_EQ(pong->front().kind, ws::FrameKind::Text);
}

TEST(WsCodec, EncryptedRoundTripsIncludingChunksAndFragments) {
    auto [client, server] = crypto_pair();
    quarn::core::protocol::TransportBinaryFrameDecoder decoder;
    for (const bool binary : {true, false}) {
        for (const std::size_t size : {std::size_t{5}, std::size_t{300'000}}) {
            const auto message = output(size);
            auto frames = ws::encode_websocket_messages(message, server, binary);
            ASSERT_TRUE(frames);
            if (size > 100'000) EXPECT_GT(frames->size(), 1u);
            std::optional<proto::Message> decoded;
            for (std::size_t i = 0; i < frames->size(); ++i) {
                EXPECT_EQ((*frames)[i].kind, ws::FrameKind::Binary);
                auto result = ws::decode_websocket_binary_frame((*frames)[i].data, client, decoder);
                ASSERT_TRUE(result) << result.error().message;
                // Nothing until the last fragment or chunk.
                EXPECT_EQ(result->has_value(), i + 1 == frames->size());
                if (*result) decoded = std::move(**result);
            }
            ASSERT_TRUE(decoded);
            EXPECT_EQ(*decoded, message);
        }
    }
}

TEST(WsCodec, FrameSizeLimit) {
    // {"Error":{"code":"ServerError","message":"..."}} around a message of n bytes.
    const std::size_t overhead =
        proto::Message(proto::Error{quarn::core::ErrorCode::ServerError, ""}).to_text()->size();
    auto sized = [&](std::size_t total) {
        return proto::Message(
            proto::Error{quarn::core::ErrorCode::ServerError, std::string(total - overhead, 'a')});
    };
    auto at_limit = ws::encode_websocket_messages(sized(ws::kMaxFrameBytes), nullptr, false);
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->front().data.size(), ws::kMaxFrameBytes);
    auto over = ws::encode_websocket_messages(sized(ws::kMaxFrameBytes + 1), nullptr, false);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, ws::CodecError::Kind::TooLarge);
    EXPECT_EQ(over.error().size, ws::kMaxFrameBytes + 1);
    EXPECT_EQ(over.error().message, "Message too large: 10485761 bytes");
}

TEST(WsCodec, RefusedFrames) {
    auto [client, server] = crypto_pair();
    auto [other_client, unused] = crypto_pair();
    quarn::core::protocol::TransportBinaryFrameDecoder decoder;
    auto encrypted = ws::encode_websocket_messages(proto::Pong{}, other_client, true);
    auto plain_binary = ws::encode_websocket_messages(output(3), nullptr, true);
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
        std::shared_ptr<ws::SharedCrypto> crypto;
        ws::CodecError::Kind kind;
        std::string error;
    };
    const std::vector<Case> cases = {
        {encrypted->front().data, nullptr, ws::CodecError::Kind::EncryptedBeforeNegotiation,
         "Received encrypted frame before encryption was negotiated"},
        {plain_binary->front().data, server, ws::CodecError::Kind::UnencryptedAfterNegotiation,
         "Received unencrypted binary frame after encryption was negotiated"},
        {tag3, server, ws::CodecError::Kind::Failed, "Unknown encrypted transport tag 3"},
        {empty, server, ws::CodecError::Kind::Failed, "Encrypted frame payload is empty"},
    };
    for (const auto& c : cases) {
        auto result = ws::decode_websocket_binary_frame(c.bytes, c.crypto, decoder);
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_EQ(result.error().message, c.error);
    }
}

}  // namespace
