/*
 * Derives the keys of a two-message handshake and its session with HKDF-SHA256, and seals and
 * opens the datagrams with ChaCha20-Poly1305. The first message is keyed from the token, the
 * second from the shared secret and the token, and the session from both of these plus a hash of
 * the two messages. That session material is then split into one key and nonce base per direction.
 * Derivation and opening report failure as an empty result or false, while sealing throws.
 */
#include "screen/common/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "screen/common/labels.hpp"
#include "screen/common/wire.hpp"

namespace quarn::screen::common::crypto {
namespace {

// Key and nonce come from the same salt and input and differ only in the info. The nonce does not
// depend on info_key, so under one token it is the public key that must be new for each message;
// otherwise key and nonce would repeat.
std::optional<BoxKey> box(std::string_view salt, std::span<const std::uint8_t> ikm, const Key32& info_key) {
    BoxKey out;
    if (!hkdf_sha256(labels::bytes(salt), ikm, info_key, out.key) ||
        !hkdf_sha256(labels::bytes(salt), ikm, labels::bytes(labels::kNonceInfo), out.nonce))
        return std::nullopt;
    return out;
}

// The result is the public key in clear, the ciphertext and the tag. The key is passed as
// associated data, so changing it makes opening fail.
Bytes seal_box(const BoxKey& box, const Key32& public_key, std::span<const std::uint8_t> body) {
    Bytes out(32 + body.size() + kTagLen);
    std::memcpy(out.data(), public_key.data(), 32);
    core::crypto::Aead aead(box.key);
    if (!aead.seal(box.nonce, public_key, body, std::span(out).subspan(32)))
        throw std::runtime_error("ChaCha20-Poly1305 sealing failed");
    return out;
}

// Callers must check the minimum length first, or the unsigned subtraction would wrap to a huge
// size.
std::optional<Bytes> open_box(const BoxKey& box, std::span<const std::uint8_t> datagram) {
    Bytes body(datagram.size() - kHs1MinLen);
    core::crypto::Aead aead(box.key);
    if (!aead.open(box.nonce, datagram.first(32), datagram.subspan(32), body)) return std::nullopt;
    return body;
}

}  // namespace

bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
    // Fetched once and kept for the life of the process. A failed first fetch is remembered as
    // well, so later calls return false too.
    static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
    if (kdf == nullptr) return false;
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    if (ctx == nullptr) return false;
    char digest[] = "SHA256";
    // OpenSSL refuses an empty salt or key buffer pointer; a zero-length one at a valid address is fine.
    static const std::uint8_t empty = 0;
    // OSSL_PARAM takes non-const pointers even for inputs that are only read, hence the cast.
    auto ptr = [](std::span<const std::uint8_t> s) {
        return const_cast<std::uint8_t*>(s.empty() ? &empty : s.data());
    };
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(ikm), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size()),
        OSSL_PARAM_construct_end(),
    };
    const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    return ok;
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
// continues from what is already filled.
void random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("The system's random source failed");
        }
        done += static_cast<std::size_t>(n);
    }
}

std::optional<BoxKey> hs1_box(const Token& token, const Key32& viewer_public) {
    return box(labels::kHs1Salt, token, viewer_public);
}

// The input is the 32-byte shared secret followed by the 16-byte token, so opening the second
// message takes both. Each side must join them in this order.
std::optional<BoxKey> hs2_box(const Key32& shared, const Token& token, const Key32& server_public) {
    std::array<std::uint8_t, 48> ikm{};
    std::memcpy(ikm.data(), shared.data(), 32);
    std::memcpy(ikm.data() + 32, token.data(), 16);
    auto out = box(labels::kHs2Salt, ikm, server_public);
    // Wiped whether or not the derivation worked; unlike a plain memset, this call is not
    // optimised away.
    OPENSSL_cleanse(ikm.data(), ikm.size());
    return out;
}

std::optional<SessionKeyMaterial> session_keys(std::span<const std::uint8_t> hs1,
                                               std::span<const std::uint8_t> hs2, const Key32& shared,
                                               const Token& token) {
    // The hash of both messages becomes the HKDF salt. The two sides need the exact bytes as sent,
    // hs1 before hs2, or they end up with different keys.
    std::array<std::uint8_t, 32> transcript{};
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool hashed = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
                        EVP_DigestUpdate(md, hs1.data(), hs1.size()) == 1 &&
                        EVP_DigestUpdate(md, hs2.data(), hs2.size()) == 1 &&
                        EVP_DigestFinal_ex(md, transcript.data(), nullptr) == 1;
    EVP_MD_CTX_free(md);
    if (!hashed) return std::nullopt;
    std::array<std::uint8_t, 48> ikm{};
    std::memcpy(ikm.data(), shared.data(), 32);
    std::memcpy(ikm.data() + 32, token.data(), 16);
    SessionKeyMaterial out{};
    const bool ok = hkdf_sha256(transcript, ikm, labels::bytes(labels::kSessionInfo), out);
    OPENSSL_cleanse(ikm.data(), ikm.size());
    if (!ok) return std::nullopt;
    return out;
}

std::optional<PacketNumberBases> packet_number_bases(const Key32& viewer_to_server,
                                                     const Key32& server_to_viewer) {
    std::array<std::uint8_t, 64> ikm{};
    std::memcpy(ikm.data(), viewer_to_server.data(), 32);
    std::memcpy(ikm.data() + 32, server_to_viewer.data(), 32);
    // 19 bytes: two 8-byte bases at 0 and 8, the epoch at 16 and the 2-byte tag mask at 17.
    std::array<std::uint8_t, 19> raw{};
    const bool ok =
        hkdf_sha256(labels::bytes(labels::kPacketNumberSalt), ikm, labels::bytes(labels::kSessionInfo), raw);
    OPENSSL_cleanse(ikm.data(), ikm.size());
    if (!ok) return std::nullopt;
    // Bases start below 2^59, which leaves a 64-bit counter at least 31 * 2^59 steps before it
    // wraps.
    constexpr std::uint64_t mask59 = (std::uint64_t{1} << 59) - 1;
    PacketNumberBases b;
    b.video_pn_base = wire::load<std::uint64_t>(raw.data()) & mask59;
    b.seq_pn_base = wire::load<std::uint64_t>(raw.data() + 8) & mask59;
    b.epoch = raw[16];
    b.stream_tag_mask = wire::load<std::uint16_t>(raw.data() + 17);
    return b;
}

Bytes hs1_seal(const Token& token, const Key32& viewer_public, std::span<const std::uint8_t> body) {
    auto key = hs1_box(token, viewer_public);
    if (!key) throw std::runtime_error("HKDF-SHA256 is not available from OpenSSL");
    return seal_box(*key, viewer_public, body);
}

// The viewer's public key is taken from the datagram itself to derive the box. A wrong token and
// an altered datagram give the same empty result.
std::optional<Bytes> hs1_try_open(const Token& token, std::span<const std::uint8_t> hs1) {
    if (hs1.size() < kHs1MinLen) return std::nullopt;
    Key32 viewer_public{};
    std::memcpy(viewer_public.data(), hs1.data(), 32);
    auto key = hs1_box(token, viewer_public);
    if (!key) return std::nullopt;
    return open_box(*key, hs1);
}

Bytes hs2_seal(const BoxKey& box, const Key32& server_public, std::span<const std::uint8_t> body) {
    return seal_box(box, server_public, body);
}

// The first message's minimum applies because both messages have the same layout. The box must
// already be derived from the server's public key, which is not compared with the datagram here.
std::optional<Bytes> hs2_open(const BoxKey& box, std::span<const std::uint8_t> hs2) {
    if (hs2.size() < kHs1MinLen) return std::nullopt;
    return open_box(box, hs2);
}

// Epoch, tag and packet number fill bytes 0 to 10; byte 11 stays zero and so takes the base's
// value. Under one key and base, the three together must not repeat, since a repeated nonce breaks
// the cipher.
Nonce12 v7_nonce(std::uint8_t epoch, std::uint16_t tag, std::uint64_t packet_number, const Nonce12& base) {
    Nonce12 n{};
    n[0] = epoch;
    wire::store(n.data() + 1, tag);
    wire::store(n.data() + 3, packet_number);
    for (std::size_t i = 0; i < n.size(); ++i)
        n[i] ^= base[i];
    return n;
}

// The material holds the viewer-to-server key at 0, the server-to-viewer key at 32, and their
// nonce bases at 64 and 76. The side decides which pair sends, so one end's sending pair is the
// other's receiving pair.
CipherState::CipherState(const SessionKeyMaterial& m, Side side) {
    Key32 v2s{}, s2v{};
    std::memcpy(v2s.data(), m.data(), 32);
    std::memcpy(s2v.data(), m.data() + 32, 32);
    Nonce12 v2s_base{}, s2v_base{};
    std::memcpy(v2s_base.data(), m.data() + 64, 12);
    std::memcpy(s2v_base.data(), m.data() + 76, 12);
    const bool server = side == Side::Server;
    send_.set_key(server ? s2v : v2s);
    receive_.set_key(server ? v2s : s2v);
    send_base_ = server ? s2v_base : v2s_base;
    receive_base_ = server ? v2s_base : s2v_base;
    OPENSSL_cleanse(v2s.data(), v2s.size());
    OPENSSL_cleanse(s2v.data(), s2v.size());
}

// The header stays readable because the receiver rebuilds the nonce from it, but it is
// authenticated. The caller has to supply a fresh combination of epoch, tag and packet number each
// time.
Bytes CipherState::seal_envelope(std::uint32_t connection_id, std::uint8_t epoch, std::uint16_t tag,
                                 std::uint64_t packet_number, std::span<const std::uint8_t> plaintext) {
    Bytes out(kEnvelopeOverhead + plaintext.size());
    wire::store(out.data(), connection_id);
    out[4] = epoch;
    wire::store(out.data() + 5, tag);
    wire::store(out.data() + 7, packet_number);
    const auto nonce = v7_nonce(epoch, tag, packet_number, send_base_);
    if (!send_.seal(nonce, std::span(out).first(kEnvelopeHeaderLen), plaintext,
                    std::span(out).subspan(kEnvelopeHeaderLen)))
        throw std::runtime_error("ChaCha20-Poly1305 sealing failed");
    return out;
}

std::optional<Bytes> CipherState::open_envelope(std::span<const std::uint8_t> d) {
    if (d.size() < kEnvelopeOverhead) return std::nullopt;
    const std::uint8_t epoch = d[4];
    const auto tag = wire::load<std::uint16_t>(d.data() + 5);
    const std::uint64_t pn = wire::load<std::uint64_t>(d.data() + 7);
    // Datagrams still under way when the base changed carry the old epoch and need the old base;
    // other epochs use the current one.
    const Nonce12& base = has_previous_ && epoch == previous_epoch_ ? previous_receive_base_ : receive_base_;
    Bytes plain(d.size() - kEnvelopeOverhead);
    if (!receive_.open(v7_nonce(epoch, tag, pn, base), d.first(kEnvelopeHeaderLen),
                       d.subspan(kEnvelopeHeaderLen), plain))
        return std::nullopt;
    return plain;
}

// Replaces the nonce base but not the key. The current base must be saved before it is
// overwritten, and only one is kept: a second call ends support for the epoch before last.
void CipherState::rekey_receive(const Nonce12& new_base, std::uint8_t old_epoch) {
    has_previous_ = true;
    previous_epoch_ = old_epoch;
    previous_receive_base_ = receive_base_;
    receive_base_ = new_base;
}

}  // namespace quarn::screen::common::crypto
