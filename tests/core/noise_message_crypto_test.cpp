// "VNH1", "VNE1" and "VNF1" forms: the handshake exchange, frame layouts checked against bytes
// written by hand, fragment reassembly and the refusal of malformed or oversized input.

#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "core/crypto/aead.hpp"
#include "core/crypto/message_crypto.hpp"

namespace crypto = quarn::core::crypto;
using crypto::Bytes;

namespace {

// Fills the key with consecutive bytes from the seed, wrapping past 255, so fixed_key(1) holds 1,
// 2, 3 and so on. Each seed gives a different key, which is enough to tell the two directions
// apart.
crypto::Key32 fixed_key(std::uint8_t seed) {
    crypto::Key32 k{};
    for (std::size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<std::uint8_t>(seed + i);
    return k;
}

// Byte i is i * 31 + salt modulo 256, so pattern(3) is 0, 31, 62. Since 31 is odd, no value
// repeats within 256 bytes, and content shifted by less than that fails a comparison. Another salt
// gives other content of the same length.
Bytes pattern(std::size_t n, std::uint8_t salt = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 31 + salt);
    return b;
}

// Two ends with fixed keys: `a` sends with key 1 and `b` receives with it, and the other way round.
struct Pair {
    // The first cipher sends and the second receives, so the seeds are crossed between the ends: 1
    // then 2 here, 2 then 1 for `b`. The last argument is the initiator flag.
    crypto::MessageCrypto a{
        crypto::TransportCiphers{crypto::CipherState(fixed_key(1)), crypto::CipherState(fixed_key(2))}, true};
    crypto::MessageCrypto b{
        crypto::TransportCiphers{crypto::CipherState(fixed_key(2)), crypto::CipherState(fixed_key(1))},
        false};
};

// A receiver whose incoming key is known, so a test can encrypt fragments in any order it likes.
struct HandFed {
    // Seed 7 sits in the receiving slot to match `sender`. Seed 9 fills the sending slot, which
    // these tests never use.
    explicit HandFed(crypto::FragmentLimits limits = {})
        : receiver(
              crypto::TransportCiphers{crypto::CipherState(fixed_key(9)), crypto::CipherState(fixed_key(7))},
              false, limits) {}
    crypto::CipherState sender{fixed_key(7)};
    crypto::MessageCrypto receiver;

    // Builds a "VNF1" frame by hand: a 12-byte header, then the encrypted piece. The header is not
    // range-checked, so a test can ask for an index equal to the count. Each call advances the
    // sender's nonce, so frames must reach the receiver in the order they were built, whatever
    // their indexes are.
    Bytes fragment(std::uint32_t id, std::uint16_t index, std::uint16_t count, const Bytes& piece) {
        Bytes f = {'V',
                   'N',
                   'F',
                   '1',
                   static_cast<std::uint8_t>(id >> 24),
                   static_cast<std::uint8_t>(id >> 16),
                   static_cast<std::uint8_t>(id >> 8),
                   static_cast<std::uint8_t>(id),
                   static_cast<std::uint8_t>(index >> 8),
                   static_cast<std::uint8_t>(index),
                   static_cast<std::uint8_t>(count >> 8),
                   static_cast<std::uint8_t>(count)};
        // The associated data is empty, and the receiver has to use the same or the tag would not
        // verify.
        auto c = sender.encrypt({}, piece);
        f.insert(f.end(), c->begin(), c->end());
        return f;
    }
    // Takes its nonce from the same sequence as fragment(), so both forms can be mixed on one
    // connection as long as they are delivered in the order built.
    Bytes single(const Bytes& plaintext) {
        Bytes f = {'V', 'N', 'E', '1'};
        auto c = sender.encrypt({}, plaintext);
        f.insert(f.end(), c->begin(), c->end());
        return f;
    }
};

// Clamps n to the frame's length, so a frame that is too short fails the comparison instead of
// being read past its end.
Bytes head(const Bytes& frame, std::size_t n) {
    return Bytes(frame.begin(), frame.begin() + std::min(n, frame.size()));
}

}  // namespace

TEST(MessageCryptoHandshake, ExchangesThreeFramesAndCarriesTrafficBothWays) {
    auto init = crypto::MessageCryptoHandshake::initiator();
    auto resp = crypto::MessageCryptoHandshake::responder();
    ASSERT_TRUE(init && resp);

    auto m1 = init->write_frame();
    ASSERT_TRUE(m1);
    ASSERT_TRUE(resp->read_frame(*m1));
    auto m2 = resp->write_frame();
    ASSERT_TRUE(m2);
    ASSERT_TRUE(init->read_frame(*m2));
    auto m3 = init->write_frame();
    ASSERT_TRUE(m3);
    ASSERT_TRUE(resp->read_frame(*m3));

    // Each size is the magic plus the Noise fields: 4 + 32 for a bare ephemeral key; 4 + 32 + 48 +
    // 16 for an ephemeral key, an encrypted static key with its tag and the tag of an empty
    // payload; 4 + 48 + 16 for the last message.
    EXPECT_EQ(m1->size(), 36u);
    EXPECT_EQ(m2->size(), 100u);
    EXPECT_EQ(m3->size(), 68u);
    for (const auto* m : {&*m1, &*m2, &*m3})
        EXPECT_EQ(head(*m, 4), (Bytes{'V', 'N', 'H', '1'}));
    EXPECT_FALSE(crypto::is_encrypted_message_frame(*m1));

    // The call is made on an rvalue, so each handshake is given up here, and it must have gone
    // through all three messages first.
    auto client = std::move(*init).into_transport();
    auto server = std::move(*resp).into_transport();
    ASSERT_TRUE(client && server);
    EXPECT_TRUE(client->is_initiator());
    EXPECT_FALSE(server->is_initiator());
    // Size 0 travels as magic and tag alone. 200000 bytes take four fragments, three of 65000 and
    // one of 5000.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{200000}}) {
        const Bytes plain = pattern(size);
        for (auto [from, to] : {std::pair{&*client, &*server}, std::pair{&*server, &*client}}) {
            auto frames = from->encrypt_frame(plain);
            ASSERT_TRUE(frames);
            std::optional<Bytes> out;
            for (const auto& f : *frames) {
                auto r = to->decrypt_frame(f);
                ASSERT_TRUE(r) << r.error().message;
                // Each frame overwrites `out`, and a pending fragment yields an empty optional.
                // The check after the loop therefore holds only if the last frame completed the
                // message.
                out = std::move(*r);
            }
            ASSERT_TRUE(out.has_value());
            EXPECT_EQ(*out, plain);
        }
    }
}

TEST(MessageCryptoHandshake, RefusesBadFramesWrongTurnsAndUnfinishedHandshakes) {
    auto init = crypto::MessageCryptoHandshake::initiator();
    auto resp = crypto::MessageCryptoHandshake::responder();
    ASSERT_TRUE(init && resp);
    EXPECT_FALSE(resp->write_frame());  // the initiator speaks first

    auto m1 = init->write_frame();
    ASSERT_TRUE(m1);
    Bytes no_magic = *m1;
    // The magic becomes "VNH2" while the Noise message behind it stays intact, so the refusal
    // comes from the magic alone.
    no_magic[3] = '2';
    auto bad = resp->read_frame(no_magic);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "Invalid message-encryption handshake frame");
    EXPECT_EQ(resp->read_frame(Bytes{'V', 'N'}).error().message,
              "Invalid message-encryption handshake frame");

    // The early write and the two bad reads left the responder's state alone, so the genuine first
    // message is still accepted.
    ASSERT_TRUE(resp->read_frame(*m1));
    auto m2 = resp->write_frame();
    ASSERT_TRUE(m2);
    // After two of the three messages neither side can enter the transport phase.
    EXPECT_FALSE(std::move(*resp).into_transport());

    // A responder's static key altered on the way fails to decrypt.
    Bytes tampered = *m2;
    // Offset 39 skips the magic and the 32-byte ephemeral key and lands on the fourth byte of the
    // encrypted static key.
    tampered[4 + 32 + 3] ^= 0x01;
    EXPECT_FALSE(init->read_frame(tampered));
}

TEST(MessageCryptoHandshake, PeerPayloadIsIgnoredUpTo1024Bytes) {
    for (std::size_t size : {std::size_t{1024}, std::size_t{1025}}) {
        // The peer is driven at the Noise layer because write_frame() takes no payload. The magic
        // is then put in front by hand.
        auto peer = crypto::NoiseHandshake::create({.role = crypto::Role::Initiator});
        auto resp = crypto::MessageCryptoHandshake::responder();
        auto message = peer->write_message(pattern(size));
        Bytes frame = {'V', 'N', 'H', '1'};
        frame.insert(frame.end(), message->begin(), message->end());
        EXPECT_EQ(resp->read_frame(frame).has_value(), size <= 1024) << size;
    }
}

// Layouts of "VNE1" and "VNF1", written by hand: magic, then for fragments the id (u32), index and
// count (u16), all big-endian, then the piece's ciphertext with its 16-byte tag.
TEST(MessageCrypto, FramesMatchHandWrittenLayouts) {
    struct Case {
        std::size_t plaintext;
        std::vector<std::pair<Bytes, std::size_t>> frames;  // expected header bytes and frame size
    };
    // A single frame takes 4 + n + 16 bytes, so 65519 gives 65539. At 65520 the ciphertext would
    // pass 65535 bytes, so the plaintext is cut into pieces of 65000: 12 + 65000 + 16 = 65028,
    // then 12 + 520 + 16 = 548. The 195001-byte case leaves one byte for its fourth piece, hence
    // 29.
    const Bytes vne1 = {'V', 'N', 'E', '1'};
    // Cases run in order on one connection, so fragment ids count fragmented plaintexts only.
    const std::vector<Case> cases = {
        {0, {{vne1, 20}}},
        {65519, {{vne1, 65539}}},
        {65520,
         {{{'V', 'N', 'F', '1', 0, 0, 0, 0, 0, 0, 0, 2}, 65028},
          {{'V', 'N', 'F', '1', 0, 0, 0, 0, 0, 1, 0, 2}, 548}}},
        {100, {{vne1, 120}}},
        {130000,
         {{{'V', 'N', 'F', '1', 0, 0, 0, 1, 0, 0, 0, 2}, 65028},
          {{'V', 'N', 'F', '1', 0, 0, 0, 1, 0, 1, 0, 2}, 65028}}},
        {3 * 65000 + 1,
         {{{'V', 'N', 'F', '1', 0, 0, 0, 2, 0, 0, 0, 4}, 65028},
          {{'V', 'N', 'F', '1', 0, 0, 0, 2, 0, 1, 0, 4}, 65028},
          {{'V', 'N', 'F', '1', 0, 0, 0, 2, 0, 2, 0, 4}, 65028},
          {{'V', 'N', 'F', '1', 0, 0, 0, 2, 0, 3, 0, 4}, 29}}},
    };
    Pair pair;
    for (const auto& c : cases) {
        SCOPED_TRACE("plaintext of " + std::to_string(c.plaintext) + " bytes");
        const Bytes plain = pattern(c.plaintext, static_cast<std::uint8_t>(c.plaintext));
        auto frames = pair.a.encrypt_frame(plain);
        ASSERT_TRUE(frames);
        ASSERT_EQ(frames->size(), c.frames.size());
        std::optional<Bytes> out;
        for (std::size_t i = 0; i < frames->size(); ++i) {
            const Bytes& f = (*frames)[i];
            EXPECT_EQ(head(f, c.frames[i].first.size()), c.frames[i].first);
            EXPECT_EQ(f.size(), c.frames[i].second);
            EXPECT_TRUE(crypto::is_encrypted_message_frame(f));
            auto r = pair.b.decrypt_frame(f);
            ASSERT_TRUE(r) << r.error().message;
            // Frames arrive in order here, so every one but the last must report a message still
            // pending.
            EXPECT_EQ(r->has_value(), i + 1 == frames->size());
            if (r->has_value()) out = std::move(*r);
        }
        EXPECT_EQ(out, plain);
    }
    // Ids 0, 1 and 2 went to the three fragmented plaintexts. The three single frames used none.
    EXPECT_EQ(pair.a.next_message_id(), 3u);
    EXPECT_TRUE(pair.b.fragment_table().empty());
}

TEST(MessageCrypto, ReassemblesFragmentsInAnyOrderAndDropsRepeats) {
    HandFed h;
    const Bytes p0 = pattern(10, 1), p1 = pattern(20, 2), p2 = pattern(5, 3);
    // Reverse index order: pending until the last one, then joined in index order.
    for (auto [index, piece] : {std::pair{2, p2}, std::pair{1, p1}}) {
        // The fragment is encrypted just before delivery, so nonces rise in step even though the
        // indexes fall from 2 to 1.
        auto r = h.receiver.decrypt_frame(h.fragment(42, index, 3, piece));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_FALSE(r->has_value());
    }
    // A repeat of index 1 with other content is dropped and does not count.
    auto repeat = h.receiver.decrypt_frame(h.fragment(42, 1, 3, pattern(20, 99)));
    ASSERT_TRUE(repeat);
    EXPECT_FALSE(repeat->has_value());
    // Three frames arrived for id 42, but indexes 2 and 1 count once each.
    EXPECT_EQ(h.receiver.fragment_table().at(42).received, 2);

    // Another message interleaves freely.
    auto other = h.receiver.decrypt_frame(h.fragment(7, 0, 1, p0));
    // With a count of 1 the message is complete on its first fragment, while id 42 stays pending.
    ASSERT_TRUE(other && other->has_value());
    EXPECT_EQ(**other, p0);

    auto last = h.receiver.decrypt_frame(h.fragment(42, 0, 3, p0));
    ASSERT_TRUE(last && last->has_value());
    Bytes joined = p0;
    joined.insert(joined.end(), p1.begin(), p1.end());
    joined.insert(joined.end(), p2.begin(), p2.end());
    EXPECT_EQ(**last, joined);
    // Completing a message removes its entry, so neither 42 nor 7 is left.
    EXPECT_TRUE(h.receiver.fragment_table().empty());

    // In index order, with a repeat of a piece already joined.
    for (const auto& [index, piece] : {std::pair{0, p0}, std::pair{0, p2}}) {
        // The second pass sends five other bytes as index 0. They must neither replace p0 nor
        // follow it, so the result is p0 and p1 alone, 30 bytes.
        auto r = h.receiver.decrypt_frame(h.fragment(9, index, 2, piece));
        ASSERT_TRUE(r && !r->has_value());
    }
    auto in_order = h.receiver.decrypt_frame(h.fragment(9, 1, 2, p1));
    ASSERT_TRUE(in_order && in_order->has_value());
    Bytes p0p1 = p0;
    p0p1.insert(p0p1.end(), p1.begin(), p1.end());
    EXPECT_EQ(**in_order, p0p1);
}

TEST(MessageCrypto, RefusesMalformedFrames) {
    HandFed h;
    // Leaves id 5 half received, so the first case has an earlier count of 2 to disagree with.
    ASSERT_TRUE(h.receiver.decrypt_frame(h.fragment(5, 0, 2, pattern(3))));
    struct Case {
        std::string name;
        Bytes frame;
        std::string error;
    };
    // Four magic bytes and seven more make 11, one short of the 12-byte header.
    Bytes seven = {'V', 'N', 'F', '1', 0, 0, 0, 0, 0, 0, 0};
    const std::vector<Case> cases = {
        {"count differs from earlier fragments", h.fragment(5, 1, 3, pattern(3)),
         "Invalid fragment header (id=5 idx=1 count=3)"},
        {"index equals count", h.fragment(6, 2, 2, pattern(3)),
         "Invalid fragment header (id=6 idx=2 count=2)"},
        {"fragment header cut short", seven, "Fragmented frame too short for header"},
        {"handshake frame", Bytes{'V', 'N', 'H', '1', 1, 2, 3}, "Invalid encrypted message frame"},
        {"no magic", Bytes{1, 2, 3}, "Invalid encrypted message frame"},
    };
    for (const auto& c : cases) {
        auto r = h.receiver.decrypt_frame(c.frame);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.error) << c.name;
    }
    // Id 6 was never entered, and id 5 still holds just its first fragment.
    EXPECT_EQ(h.receiver.fragment_table().size(), 1u);
    EXPECT_EQ(h.receiver.fragment_table().at(5).received, 1);
}

TEST(MessageCrypto, AlteredCiphertextFailsAndChangesNothing) {
    HandFed h;
    ASSERT_TRUE(h.receiver.decrypt_frame(h.fragment(1, 0, 2, pattern(8))));
    // The sender has encrypted one frame, so this is the nonce the receiver expects next.
    const std::uint64_t nonce = h.sender.nonce();

    for (bool fragment : {false, true}) {
        // Forge with a copy of the sender's state so the real sender's next nonce stays unused.
        HandFed forger;
        forger.sender = crypto::CipherState(fixed_key(7), nonce);
        // The first pass alters a single frame, the second a fragment that would otherwise
        // complete id 1.
        Bytes altered = fragment ? forger.fragment(1, 1, 2, pattern(8, 5)) : forger.single(pattern(30));
        // Flips one bit of the tag. Key and nonce are right, so only authentication can refuse the
        // frame.
        altered.back() ^= 0x80;
        auto r = h.receiver.decrypt_frame(altered);
        ASSERT_FALSE(r);
        EXPECT_EQ(h.receiver.fragment_table().at(1).received, 1);
        EXPECT_EQ(h.receiver.fragment_table().size(), 1u);
    }
    // The receiving nonce did not move, so the genuine next frame still completes the message.
    auto done = h.receiver.decrypt_frame(h.fragment(1, 1, 2, pattern(8, 5)));
    ASSERT_TRUE(done) << done.error().message;
    ASSERT_TRUE(done->has_value());
    EXPECT_EQ(done->value().size(), 16u);
}

TEST(MessageCrypto, BoundsWhatAPeerCanMakeItBuffer) {
    HandFed h(crypto::FragmentLimits{.max_incomplete_messages = 2, .max_buffered_bytes = 100});
    // A count of 65535 keeps both messages incomplete. Together they take both message slots and
    // 80 of the 100 bytes.
    ASSERT_TRUE(h.receiver.decrypt_frame(h.fragment(1, 0, 65535, pattern(40))));
    ASSERT_TRUE(h.receiver.decrypt_frame(h.fragment(2, 0, 65535, pattern(40))));
    // One more byte would fit the buffer, so this refusal is about the number of messages.
    auto third = h.receiver.decrypt_frame(h.fragment(3, 0, 2, pattern(1)));
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().message, "Too many incomplete fragmented messages (limit 2)");
    // Id 1 already has its slot, so only the byte limit applies: 80 + 21 = 101.
    auto big = h.receiver.decrypt_frame(h.fragment(1, 1, 65535, pattern(21)));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message, "Fragmented messages exceed the buffer limit of 100 bytes");
    EXPECT_EQ(h.receiver.fragment_table().size(), 2u);
    // What fits is still taken.
    EXPECT_TRUE(h.receiver.decrypt_frame(h.fragment(1, 1, 65535, pattern(20))));
}

TEST(MessageCrypto, SingleFrameCiphertextLimits) {
    Pair pair;
    // The tag brings 65520 bytes to 65536, one more than a Noise message may hold.
    EXPECT_FALSE(pair.a.encrypt_single(pattern(65520)));
    EXPECT_FALSE(pair.b.decrypt_single(Bytes(65536)));
    EXPECT_FALSE(pair.b.decrypt_frame(Bytes{'V', 'N', 'E', '1'}));  // no room for a tag
}

TEST(MessageCrypto, RecognisesEncryptedMessageFrames) {
    // The magic alone decides: a bare "VNE1" is recognised here although decrypt_frame() refuses
    // it for lack of a tag.
    const std::vector<std::pair<Bytes, bool>> cases = {
        {{'V', 'N', 'E', '1'}, true},
        {{'V', 'N', 'F', '1', 0}, true},
        {{'V', 'N', 'H', '1', 0}, false},
        {{'V', 'N', 'E'}, false},
        {{}, false},
        {{'V', 'T', 'X', '1'}, false},
    };
    for (const auto& [bytes, expected] : cases)
        EXPECT_EQ(crypto::is_encrypted_message_frame(bytes), expected);
}

namespace {

// One context used message after message, switching direction, changing key and meeting a forged tag,
// gives what a fresh context gives for each message.
TEST(Aead, AReusedContextMatchesAFreshOneForEveryMessage) {
    crypto::Aead reused(fixed_key(1));
    // Uses EXPECT because the ASSERT macros return without a value, which a lambda returning Bytes
    // cannot do.
    const auto sealed_fresh = [](const crypto::Key32& key, const crypto::Nonce12& nonce, const Bytes& plain) {
        crypto::Aead fresh(key);
        Bytes out(plain.size() + crypto::kAeadTagLen);
        EXPECT_TRUE(fresh.seal(nonce, Bytes{9, 8}, plain, out));
        return out;
    };
    crypto::Key32 key = fixed_key(1);
    for (std::uint8_t i = 0; i < 8; ++i) {
        if (i == 5) {
            // `key` and the reused context change together, since the fresh context is built from
            // `key`.
            key = fixed_key(40);
            reused.set_key(key);
        }
        crypto::Nonce12 nonce{};
        // The counter gives each message its own nonce, as an AEAD requires under one key.
        nonce[4] = i;
        const Bytes plain = pattern(1000 + i * 333, i);
        Bytes out(plain.size() + crypto::kAeadTagLen);
        ASSERT_TRUE(reused.seal(nonce, Bytes{9, 8}, plain, out)) << int(i);
        EXPECT_EQ(out, sealed_fresh(key, nonce, plain)) << int(i);
        Bytes back(plain.size());
        // On odd rounds a failed open comes first, and the genuine open after it must be
        // unaffected.
        if (i % 2 == 1) {
            Bytes forged = out;
            forged.back() ^= 1;
            EXPECT_FALSE(reused.open(nonce, Bytes{9, 8}, forged, back)) << int(i);
        }
        ASSERT_TRUE(reused.open(nonce, Bytes{9, 8}, out, back)) << int(i);
        EXPECT_EQ(back, plain) << int(i);
    }
}

}  // namespace

// A type byte and a body encrypted apart give the frames of the joined plaintext, byte for byte, on
// both sides of every fragment boundary. The receiver, handed back each plaintext, reuses the buffer
// (holding older, longer ones) and still yields exactly the next plaintext.
TEST(MessageCrypto, TagAndBodyMatchTheJoinedPlaintextAndRecycledBuffersStayExact) {
    Pair joined;
    Pair apart;
    const std::size_t piece = crypto::kFragmentPieceLen;
    // The tag adds a byte, so kMaxPlaintext - 1 is the largest body that fits one frame and piece
    // * 2 - 1 fills two fragments exactly. Size 5 follows 300000 so that a leftover of the longer
    // plaintext would show.
    const std::size_t sizes[] = {0,
                                 1,
                                 crypto::kMaxPlaintext - 1,
                                 crypto::kMaxPlaintext,
                                 piece * 2 - 1,
                                 piece * 2,
                                 piece * 2 + 1,
                                 300000,
                                 5,
                                 piece - 1,
                                 piece,
                                 2};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::uint8_t tag = static_cast<std::uint8_t>(size % 3 + 1);
        const Bytes body = pattern(size, static_cast<std::uint8_t>(size));
        Bytes plain{tag};
        plain.insert(plain.end(), body.begin(), body.end());

        // Both pairs have the same keys and take the same messages in step, so nonces and fragment
        // ids agree and whole frames can be compared.
        auto expected_frames = joined.a.encrypt_frame(plain);
        auto frames = apart.a.encrypt_frame(tag, body);
        ASSERT_TRUE(expected_frames && frames);
        ASSERT_EQ(*frames, *expected_frames);

        std::optional<Bytes> out;
        for (const auto& f : *frames) {
            auto r = apart.b.decrypt_frame(f);
            ASSERT_TRUE(r) << r.error().message;
            out = std::move(*r);
        }
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(*out, plain);
        // Gives the buffer up for reuse, so `out` must not be read after this.
        apart.b.recycle(std::move(*out));
    }
}

TEST(MessageCrypto, GatheredPartsMatchTheJoinedPlaintext) {
    const std::size_t piece = crypto::kFragmentPieceLen;
    struct Case {
        const char* name;
        std::vector<std::size_t> parts;
    };
    // The sum of the parts decides the framing: 1 + 65518 + 1 = 65520 needs two fragments. In the
    // boundary case the first fragment ends two bytes into the 7-byte part, since 1 + 64997 + 2 =
    // 65000.
    const Case cases[] = {
        {"none", {}},
        {"empty parts around one", {0, 10, 0}},
        {"one frame from many", {1, 28, 4096, 4096, 100}},
        {"just over one frame", {1, crypto::kMaxPlaintext - 1, 1}},
        {"fragment boundaries inside parts", {1, piece - 3, 7, piece, 2 * piece + 5}},
        {"a part per fragment, exactly", {piece, piece, piece}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New pairs for each case start both sides at the same nonce and message id.
        Pair joined;
        Pair apart;
        std::vector<Bytes> parts;
        Bytes plain;
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            parts.push_back(pattern(c.parts[i], static_cast<std::uint8_t>(i * 7)));
            plain.insert(plain.end(), parts.back().begin(), parts.back().end());
        }
        // The spans only borrow the bytes, so `parts` must outlive them and stay unchanged until
        // the frames are made.
        std::vector<std::span<const std::uint8_t>> spans(parts.begin(), parts.end());
        auto expected_frames = joined.a.encrypt_frame(plain);
        auto frames = apart.a.encrypt_frame(std::span<const std::span<const std::uint8_t>>(spans));
        ASSERT_TRUE(expected_frames && frames);
        EXPECT_EQ(*frames, *expected_frames);
    }
}
