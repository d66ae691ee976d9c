// Packet protection of the media transport: the primitives against their RFC vectors, and every
// derivation and envelope against the independent Python viewer (tests/screen/viewer.py).

#include "screen/common/crypto.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "screen/common/packet.hpp"

namespace cc = quarn::core::crypto;
namespace sc = quarn::screen::common::crypto;
namespace pk = quarn::screen::common::packet;

namespace {

cc::Bytes hex(std::string_view text) {
    cc::Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}
std::string to_hex(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view text) {
    std::array<std::uint8_t, N> out{};
    const auto bytes = hex(text);
    EXPECT_EQ(bytes.size(), N);
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

TEST(ScreenCrypto, ChaCha20Poly1305MatchesRfc8439) {
    cc::Key32 key{};
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<std::uint8_t>(0x80 + i);
    const auto nonce = arr<12>("070000004041424344454647");
    const auto ad = hex("50515253c0c1c2c3c4c5c6c7");
    const std::string text =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen "
        "would be it.";
    const cc::Bytes plain(text.begin(), text.end());
    const std::string expected =
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71"
        "de0a9e0"
        "60b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9"
        "de576d2"
        "6586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691";
    cc::Aead aead(key);
    cc::Bytes sealed(plain.size() + 16);
    ASSERT_TRUE(aead.seal(nonce, ad, plain, sealed));
    EXPECT_EQ(to_hex(sealed), expected);

    cc::Bytes opened(plain.size());
    ASSERT_TRUE(aead.open(nonce, ad, sealed, opened));
    EXPECT_EQ(opened, plain);
    // Any flipped bit of ciphertext, tag or associated data fails, and no plaintext is left behind.
    for (std::size_t bit : {std::size_t{0}, std::size_t{8 * 50 + 3}, 8 * (sealed.size() - 1) + 7}) {
        auto bad = sealed;
        bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        cc::Bytes out(plain.size(), 0xaa);
        EXPECT_FALSE(aead.open(nonce, ad, bad, out));
        EXPECT_EQ(out, cc::Bytes(plain.size(), 0));
    }
    auto bad_ad = ad;
    bad_ad[0] ^= 1;
    EXPECT_FALSE(aead.open(nonce, bad_ad, sealed, opened));
    EXPECT_FALSE(aead.open(nonce, ad, std::span(sealed).first(15), opened));
}

TEST(ScreenCrypto, X25519MatchesRfc7748) {
    struct Case {
        const char* scalar;
        const char* u;
        const char* out;
    };
    const Case cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
        // Alice and Bob of section 6.1, both ways.
        {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
        {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
    };
    for (const auto& c : cases) {
        auto shared = cc::x25519(arr<32>(c.scalar), arr<32>(c.u));
        ASSERT_TRUE(shared.has_value());
        EXPECT_EQ(to_hex(*shared), c.out);
    }
    auto alice =
        cc::x25519_public_key(arr<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    ASSERT_TRUE(alice.has_value());
    EXPECT_EQ(to_hex(*alice), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    // A low-order point gives an all-zero secret, which is refused.
    EXPECT_FALSE(cc::x25519(cc::random_key32(), cc::Key32{}).has_value());
}

TEST(ScreenCrypto, HkdfSha256MatchesRfc5869) {
    std::array<std::uint8_t, 42> okm{};
    const cc::Bytes ikm(22, 0x0b);
    ASSERT_TRUE(sc::hkdf_sha256(hex("000102030405060708090a0b0c"), ikm, hex("f0f1f2f3f4f5f6f7f8f9"), okm));
    EXPECT_EQ(to_hex(okm),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // Test case 3: empty salt and info.
    ASSERT_TRUE(sc::hkdf_sha256({}, ikm, {}, okm));
    EXPECT_EQ(to_hex(okm),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(ScreenCrypto, NonceIsTheHeaderFieldsXoredWithTheBase) {
    sc::Nonce12 base{};
    for (int i = 0; i < 12; ++i)
        base[i] = static_cast<std::uint8_t>(0x10 * i + 1);
    const auto n = sc::v7_nonce(0xab, 0x1234, 0x0102030405060708ull, base);
    const auto block = hex("ab3412080706050403020100");
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(n[i], block[i] ^ base[i]) << i;
}

std::string run_viewer(const std::string& input) {
    const auto dir = std::filesystem::temp_directory_path();
    const auto in_path = dir / ("screen-vectors-" + std::to_string(::getpid()) + ".txt");
    std::ofstream(in_path) << input;
    const std::string cmd =
        "python3 " + std::string(QUARN_SOURCE_DIR) + "/tests/screen/viewer.py vectors < " + in_path.string();
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
            out.append(buf, n);
        EXPECT_EQ(::pclose(p), 0) << out;
    }
    std::filesystem::remove(in_path);
    return out;
}

TEST(ScreenCrypto, HandshakeAndEnvelopesAgreeWithThePythonViewer) {
    const auto token = arr<16>("00112233445566778899aabbccddeeff");
    const auto viewer_private = arr<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const auto server_private = arr<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const auto hs1_body = hex("06efbeadde030100046d61696e");
    const auto hs2_body = hex("06785634120280bb03");
    const auto payload = hex("0102030405");
    const std::uint32_t cid = 0xdeadbeef;
    const std::uint64_t pn = pk::kSequencedBit | 77;

    const auto viewer_public = *cc::x25519_public_key(viewer_private);
    const auto server_public = *cc::x25519_public_key(server_private);
    const auto hs1 = sc::hs1_seal(token, viewer_public, hs1_body);
    ASSERT_EQ(hs1.size(), 32 + hs1_body.size() + 16);
    EXPECT_EQ(sc::hs1_try_open(token, hs1), hs1_body);
    auto other = token;
    other[0] ^= 1;
    EXPECT_FALSE(sc::hs1_try_open(other, hs1));
    EXPECT_FALSE(sc::hs1_try_open(token, std::span(hs1).first(47)));

    const auto shared = *cc::x25519(server_private, viewer_public);
    const auto box = *sc::hs2_box(shared, token, server_public);
    const auto hs2 = sc::hs2_seal(box, server_public, hs2_body);
    EXPECT_EQ(sc::hs2_open(box, hs2), hs2_body);
    const auto keys = *sc::session_keys(hs1, hs2, shared, token);
    cc::Key32 v2s{}, s2v{};
    std::copy_n(keys.begin(), 32, v2s.begin());
    std::copy_n(keys.begin() + 32, 32, s2v.begin());
    const auto bases = *sc::packet_number_bases(v2s, s2v);
    EXPECT_EQ(bases.video_pn_base >> 59, 0u);
    EXPECT_EQ(bases.seq_pn_base >> 59, 0u);

    sc::CipherState server(keys, sc::Side::Server);
    const auto server_plain =
        pk::build_inner_packet({6, 0, 0, 0, 3}, hex("000000000000000000000000e8030000"));
    const auto server_envelope = server.seal_envelope(0x01020304, bases.epoch, bases.stream_tag_mask,
                                                      bases.seq_pn_base | pk::kSequencedBit, server_plain);
    ASSERT_EQ(server_envelope.size(), server_plain.size() + 31);

    std::ostringstream in;
    in << "token " << to_hex(token) << "\nviewer_private " << to_hex(viewer_private) << "\nserver_private "
       << to_hex(server_private) << "\nhs1_body " << to_hex(hs1_body) << "\nhs2_body " << to_hex(hs2_body)
       << "\ncid efbeadde\npn 4d00000000000080\npayload " << to_hex(payload) << "\nserver_envelope "
       << to_hex(server_envelope) << "\n";
    std::map<std::string, cc::Bytes> py;
    std::istringstream lines(run_viewer(in.str()));
    for (std::string name, value; lines >> name >> value;)
        py[name] = hex(value);

    EXPECT_EQ(py["hs1"], hs1);
    EXPECT_EQ(py["hs2"], hs2);
    EXPECT_EQ(py["keys"], cc::Bytes(keys.begin(), keys.end()));
    cc::Bytes pn_bytes(19);
    for (int i = 0; i < 8; ++i) {
        pn_bytes[i] = static_cast<std::uint8_t>(bases.video_pn_base >> (8 * i));
        pn_bytes[8 + i] = static_cast<std::uint8_t>(bases.seq_pn_base >> (8 * i));
    }
    pn_bytes[16] = bases.epoch;
    pn_bytes[17] = static_cast<std::uint8_t>(bases.stream_tag_mask);
    pn_bytes[18] = static_cast<std::uint8_t>(bases.stream_tag_mask >> 8);
    EXPECT_EQ(py["pn_bases"], pn_bytes);
    EXPECT_EQ(py["server_plain"], server_plain);
    EXPECT_EQ(py["server_header"], cc::Bytes(server_envelope.begin(), server_envelope.begin() + 15));

    // The viewer's envelope opens on the server's receive side and carries the INPUT packet it built.
    const auto& viewer_envelope = py["viewer_envelope"];
    const auto header = pk::read_envelope_header(viewer_envelope);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->connection_id, cid);
    EXPECT_EQ(header->packet_number, pn);
    const auto opened = server.open_envelope(viewer_envelope);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, py["inner"]);
    pk::InnerPacketIter it(*opened);
    const auto packet = it.next();
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->header, (pk::InnerHeader{3, 0, 0, 0, 7}));
    EXPECT_EQ(cc::Bytes(packet->payload.begin(), packet->payload.end()), payload);
    EXPECT_FALSE(it.next());
    // The server cannot open its own envelope: each direction has its own key.
    EXPECT_FALSE(server.open_envelope(server_envelope));
}

TEST(ScreenCrypto, ReceiveRekeyKeepsTheOldEpochOpening) {
    sc::SessionKeyMaterial keys{};
    for (std::size_t i = 0; i < keys.size(); ++i)
        keys[i] = static_cast<std::uint8_t>(i * 7);
    sc::CipherState server(keys, sc::Side::Server);
    sc::CipherState viewer(keys, sc::Side::Viewer);
    const auto plain = hex("aabbcc");
    const auto old_datagram = viewer.seal_envelope(1, 4, 9, pk::kSequencedBit | 5, plain);
    sc::Nonce12 new_base{};
    new_base.fill(0x5a);
    server.rekey_receive(new_base, 4);
    EXPECT_EQ(server.open_envelope(old_datagram), plain);
    // A datagram of the new epoch under the old base no longer opens.
    EXPECT_FALSE(server.open_envelope(viewer.seal_envelope(1, 5, 9, pk::kSequencedBit | 6, plain)));
    EXPECT_FALSE(server.open_envelope(std::span(old_datagram).first(30)));
}

}  // namespace
