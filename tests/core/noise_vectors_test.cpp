// The Noise layer must reproduce, byte for byte, test vectors that independent implementations
// computed: handshake messages with fixed keys, prologue and payloads, the handshake hash, and the
// transport messages after the split (here wrapped as "VNE1" frames by MessageCrypto).

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <string>

#include "core/crypto/message_crypto.hpp"
#include "core/crypto/noise.hpp"

namespace crypto = quarn::core::crypto;

namespace {

crypto::Bytes unhex(std::string_view hex) {
    crypto::Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

crypto::Key32 key(std::string_view hex) {
    const auto bytes = unhex(hex);
    crypto::Key32 k{};
    std::copy(bytes.begin(), bytes.end(), k.begin());
    return k;
}

boost::json::array load_vectors() {
    std::ifstream in(std::string(QUARN_TESTDATA_DIR) + "/noise-xx-25519-chachapoly-blake2s.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return boost::json::parse(ss.str()).at("vectors").as_array();
}

std::string str(const boost::json::value& v) {
    return std::string(v.as_string());
}

}  // namespace

TEST(NoiseVectors, ReproducesPublishedMessagesByteForByte) {
    const auto vectors = load_vectors();
    ASSERT_GE(vectors.size(), 2u);
    for (std::size_t n = 0; n < vectors.size(); ++n) {
        SCOPED_TRACE("vector " + std::to_string(n));
        const auto& v = vectors[n].as_object();
        ASSERT_EQ(str(v.at("protocol_name")), crypto::kNoiseProtocolName);

        auto init = crypto::NoiseHandshake::create({.role = crypto::Role::Initiator,
                                                    .prologue = unhex(str(v.at("init_prologue"))),
                                                    .static_private = key(str(v.at("init_static"))),
                                                    .ephemeral_private = key(str(v.at("init_ephemeral")))});
        auto resp = crypto::NoiseHandshake::create({.role = crypto::Role::Responder,
                                                    .prologue = unhex(str(v.at("resp_prologue"))),
                                                    .static_private = key(str(v.at("resp_static"))),
                                                    .ephemeral_private = key(str(v.at("resp_ephemeral")))});
        ASSERT_TRUE(init && resp);

        const auto& messages = v.at("messages").as_array();
        ASSERT_GT(messages.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE("handshake message " + std::to_string(i));
            auto& writer = i % 2 == 0 ? *init : *resp;
            auto& reader = i % 2 == 0 ? *resp : *init;
            const auto payload = unhex(str(messages[i].at("payload")));
            const auto expected = unhex(str(messages[i].at("ciphertext")));
            auto written = writer.write_message(payload);
            ASSERT_TRUE(written) << written.error().message;
            EXPECT_EQ(*written, expected);
            auto read = reader.read_message(expected);
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_EQ(*read, payload);
        }
        ASSERT_TRUE(init->is_finished() && resp->is_finished());
        EXPECT_EQ(init->handshake_hash(), resp->handshake_hash());
        if (v.contains("handshake_hash")) {
            EXPECT_EQ(init->handshake_hash(), key(str(v.at("handshake_hash"))));
        }
        EXPECT_EQ(*resp->remote_static(), init->local_static_public());
        EXPECT_EQ(*init->remote_static(), resp->local_static_public());

        auto init_ciphers = std::move(*init).into_transport();
        auto resp_ciphers = std::move(*resp).into_transport();
        ASSERT_TRUE(init_ciphers && resp_ciphers);
        crypto::MessageCrypto initiator(std::move(*init_ciphers), true);
        crypto::MessageCrypto responder(std::move(*resp_ciphers), false);

        // Transport messages alternate, starting with the responder.
        for (std::size_t i = 3; i < messages.size(); ++i) {
            SCOPED_TRACE("transport message " + std::to_string(i));
            const bool from_responder = (i - 3) % 2 == 0;
            auto& sender = from_responder ? responder : initiator;
            auto& receiver = from_responder ? initiator : responder;
            const auto payload = unhex(str(messages[i].at("payload")));
            crypto::Bytes expected = {'V', 'N', 'E', '1'};
            const auto ciphertext = unhex(str(messages[i].at("ciphertext")));
            expected.insert(expected.end(), ciphertext.begin(), ciphertext.end());

            auto frames = sender.encrypt_frame(payload);
            ASSERT_TRUE(frames);
            ASSERT_EQ(frames->size(), 1u);
            EXPECT_EQ(frames->front(), expected);
            auto plain = receiver.decrypt_frame(expected);
            ASSERT_TRUE(plain) << plain.error().message;
            ASSERT_TRUE(plain->has_value());
            EXPECT_EQ(**plain, payload);
        }
    }
}
