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

// A run of contiguous Output leaves as one Output from the first one's offset, whichever form it takes;
// the sizes put chunk boundaries inside and between the messages' data.
TEST(WsCodec, AnOutputRunArrivesAsOneOutput) {
    const auto id = quarn::core::SessionId::new_random();
    const std::vector<std::vector<std::size_t>> runs = {
        {5}, {3, 4, 5}, {61440 - 28, 1}, {40000, 40000, 1, 70000}, {300000, 65536}};
    for (const auto& sizes : runs) {
        std::vector<proto::Message> run;
        std::vector<proto::Message> held;  // the originals the run shares
        std::vector<std::uint8_t> joined;
        std::uint64_t offset = 1000;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            std::vector<std::uint8_t> data(sizes[i]);
            for (std::size_t j = 0; j < data.size(); ++j)
                data[j] = static_cast<std::uint8_t>(j * 13 + i);
            joined.insert(joined.end(), data.begin(), data.end());
            proto::Message message = proto::Output{id, offset, std::move(data)};
            offset += sizes[i];
            // A sharer keeps the payload read-only: the run must not copy or change it.
            run.push_back(message.share());
            held.push_back(std::move(message));
        }
        const proto::Message expected = proto::Output{id, 1000, joined};
        for (const bool encrypted : {true, false}) {
            for (const bool binary : {true, false}) {
                SCOPED_TRACE(testing::Message()
                             << sizes.size() << " messages, " << joined.size() << " bytes, encrypted "
                             << encrypted << ", binary " << binary);
                auto [client, server] = crypto_pair();
                auto frames = ws::encode_websocket_output_run(run, encrypted ? server : nullptr, binary);
                ASSERT_TRUE(frames) << frames.error().message;
                proto::TransportBinaryFrameDecoder decoder;
                std::optional<proto::Message> decoded;
                for (std::size_t i = 0; i < frames->size(); ++i) {
                    const auto& frame = (*frames)[i];
                    std::optional<proto::Message> message;
                    if (frame.kind == ws::FrameKind::Text) {
                        auto text = proto::Message::deserialize(frame.data);
                        ASSERT_TRUE(text);
                        message = std::move(*text);
                    } else {
                        auto result = ws::decode_websocket_binary_frame(
                            frame.data, encrypted ? client : nullptr, decoder);
                        ASSERT_TRUE(result) << result.error().message;
                        if (*result) message = std::move(**result);
                    }
                    EXPECT_EQ(message.has_value(), i + 1 == frames->size());
                    if (message) decoded = std::move(*message);
                }
                ASSERT_TRUE(decoded);
                EXPECT_EQ(*decoded, expected);
                EXPECT_TRUE(run.front().shared() && run.back().shared());
            }
        }
    }
}

}  // namespace
