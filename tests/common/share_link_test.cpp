#include "common/share_link.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace quarn::common::share_link {
namespace {

const ShareNonce kNonce = {1, 2, 3, 4, 5, 6, 7, 8};

TEST(ShareLinkCipher, MatchesThePublishedXteaVectorOnOneBlockWithAZeroChain) {
    // With a zero IV the first CBC block is the plain block cipher: the published XTEA test vector
    // (key 00..0f, plaintext "ABCDEFGH", 32 cycles) must come out, followed by the padding block.
    ShareKey key{};
    for (std::uint8_t i = 0; i < 16; ++i)
        key[i] = i;
    const auto cipher = scramble("ABCDEFGH", ShareNonce{}, key);
    ASSERT_EQ(cipher.size(), 16u);
    EXPECT_EQ(encode_hex(std::span(cipher).first(8)), "497df3d072612cb5");
}

TEST(ShareLinkCipher, PadsToWholeBlocksWithAFullBlockWhenAligned) {
    const ShareKey key = default_share_key();
    for (std::size_t n = 0; n <= 17; ++n) {
        const std::string plain(n, 'x');
        const auto cipher = scramble(plain, kNonce, key);
        EXPECT_EQ(cipher.size(), (n / 8 + 1) * 8) << n;
        EXPECT_EQ(unscramble(cipher, kNonce, key), plain) << n;
    }
}

TEST(ShareLinkCipher, DefaultKeyIsTheSharedFifteenCharactersAndAZero) {
    const ShareKey key = default_share_key();
    EXPECT_EQ(std::string(key.begin(), key.begin() + 15), "PlumeGateSeal07");
    EXPECT_EQ(key[15], 0);
    EXPECT_EQ(be_word(key, 0), 0x506C756Du);  // "Plum", big-endian
    std::array<std::uint8_t, 4> out{};
    write_be_word(0x01020304u, out, 0);
    EXPECT_EQ(out, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

TEST(ShareLink, PayloadKeepsItsKeyOrderAndAnAlignedPayloadGetsAFullPaddingBlock) {
    SharePayload payload{"n", "h", 1, "0123456789", std::nullopt};
    EXPECT_EQ(
        share_payload_json(payload),
        R"({"type":"ostrel-terminal-server","name":"n","host":"h","port":1,"secret_key":"0123456789"})");
    while (share_payload_json(payload).size() % 8 != 0)
        payload.secret_key += 'k';
    const std::size_t blocks = share_payload_json(payload).size() / 8 + 1;
    const std::string link = encode_share_link(payload, default_share_key(), kNonce);
    ASSERT_TRUE(link.starts_with("kelshare1:0102030405060708:"));
    EXPECT_EQ(link.size(), std::string("kelshare1:0102030405060708:").size() + blocks * 16);
    EXPECT_EQ(scramble(std::string(48, 'p'), kNonce, default_share_key()).size(), 56u);
}

TEST(ShareLink, FreshNoncesGiveDifferentLinksThatReadBackAlike) {
    const SharePayload payload{"Studio Mac", "fd00::2", 7878, "abcdefghijkl", std::nullopt};
    const std::string a = encode_share_link(payload, default_share_key());
    const std::string b = encode_share_link(payload, default_share_key());
    EXPECT_NE(a, b);
    for (const auto& link : {a, b}) {
        const auto read = decode_share_link("  " + link + "\n", default_share_key());
        ASSERT_TRUE(read);
        EXPECT_EQ(read->address, "wss://[fd00::2]:7878");
        EXPECT_EQ(read->secret_key, "abcdefghijkl");
        EXPECT_EQ(read->ca_pem, "");
    }
    const SharePayload web{"s", "example.net", 443, "", std::string("-----BEGIN CERTIFICATE-----\n")};
    const auto read = decode_share_link(encode_share_link(web, default_share_key()), default_share_key());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->address, "wss://example.net:443");
    EXPECT_EQ(read->ca_pem, "-----BEGIN CERTIFICATE-----\n");
}

TEST(ShareLink, ReaderRefusesWhatIsNotALinkOfThisKey) {
    const ShareKey key = default_share_key();
    auto link_of = [&](const std::string& json) {
        return "kelshare1:" + encode_hex(kNonce) + ":" + encode_hex(scramble(json, kNonce, key));
    };
    const std::string good = link_of(R"({"host":"h","port":1})");
    ASSERT_TRUE(decode_share_link(good, key));
    EXPECT_TRUE(decode_share_link(good + ":extra", key)) << "pieces after the second are ignored";

    ShareKey other = key;
    other[0] ^= 1;
    std::string tampered = good;
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    const std::string body = good.substr(std::string("kelshare1:").size());
    const struct {
        const char* what;
        std::string text;
        ShareKey key;
    } cases[] = {
        {"other prefix", "kelshare2:" + body, key},
        {"no ciphertext", "kelshare1:" + encode_hex(kNonce), key},
        {"short nonce", "kelshare1:01020304:" + body.substr(17), key},
        {"ciphertext not whole blocks", good.substr(0, good.size() - 2), key},
        {"empty ciphertext", "kelshare1:" + encode_hex(kNonce) + ":", key},
        {"not hex", "kelshare1:zz02030405060708:" + body.substr(17), key},
        {"other key", good, other},
        {"tampered last block", tampered, key},
        {"empty host", link_of(R"({"host":"","port":1})"), key},
        {"port zero", link_of(R"({"host":"h","port":0})"), key},
        {"port text", link_of(R"({"host":"h","port":"1"})"), key},
        {"not json", link_of("host"), key},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(decode_share_link(c.text, c.key)) << c.what;
}

TEST(ShareLink, KeySettingComesFromTheEnvironmentWhenSetAndValid) {
    ::unsetenv(kShareKeyVariable);
    EXPECT_EQ(share_key_setting().value(), default_share_key());
    ::setenv(kShareKeyVariable, "000102030405060708090a0b0c0d0e0f", 1);
    ShareKey expected{};
    for (std::uint8_t i = 0; i < 16; ++i)
        expected[i] = i;
    EXPECT_EQ(share_key_setting().value(), expected);
    ::setenv(kShareKeyVariable, "0001", 1);
    ASSERT_FALSE(share_key_setting());
    EXPECT_EQ(share_key_setting().error(),
              "QUARN_SHARE_LINK_KEY must hold 32 hexadecimal digits (16 bytes).");
}

TEST(QrSecret, ScramblesTheKeyAloneAndLeavesAnEmptyKeyEmpty) {
    const std::string secret = encode_qr_secret("abcdefghijkl", default_share_key());
    ASSERT_TRUE(secret.starts_with("kelqr1:"));
    EXPECT_EQ(decode_qr_secret(secret, default_share_key()), "abcdefghijkl");
    EXPECT_EQ(encode_qr_secret("", default_share_key()), "");
}

}  // namespace
}  // namespace quarn::common::share_link
