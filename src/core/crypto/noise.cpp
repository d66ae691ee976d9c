/*
 * Runs the three-message XX handshake and provides the cipher states it ends in. Both sides walk
 * the same token strings, and each token changes the running hash h_, the chaining key ck_ or the
 * cipher key alike on both, so a mismatch shows up as a failed tag at a later encrypted field.
 * write_message() and read_message() alternate as step_ advances, and into_transport() then splits
 * ck_ into one key per direction. An error partway through a message sets failed_ for good,
 * because the mixed state cannot be rolled back. A failing hash call throws instead of returning
 * an error.
 */
#include "core/crypto/noise.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace quarn::core::crypto {
namespace {

CryptoError error(std::string text) {
    return CryptoError{std::move(text)};
}

// The digest object belongs to OpenSSL and is shared, so it is fetched once and not freed.
const EVP_MD* blake2s() {
    static const EVP_MD* md = EVP_blake2s256();
    return md;
}

// Hashes a followed by b without joining them; either may be empty. The && chain stops at the
// first failing call, and the context is freed before the throw, which also works for a null one.
void blake2s_hash(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, Key32& out) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int len = 0;
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, blake2s(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
              EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
              EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == kHashLen;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("BLAKE2s is not available from OpenSSL");
}

// Empty data is allowed, and the final key split relies on that. The keys passed here are 32 bytes
// long, so the cast to int loses nothing.
void hmac_blake2s(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data, Key32& out) {
    unsigned int len = 0;
    if (HMAC(blake2s(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
             &len) == nullptr ||
        len != kHashLen) {
        throw std::runtime_error("HMAC-BLAKE2s is not available from OpenSSL");
    }
}

// HKDF as Noise defines it: HMAC-HASH chained from the chaining key, two or three outputs.
void noise_hkdf(const Key32& chaining_key, std::span<const std::uint8_t> ikm, Key32& out1, Key32& out2,
                Key32* out3 = nullptr) {
    // temp is the HMAC key of each round below, so whoever holds it can derive all the outputs;
    // that is why it is wiped at the end.
    Key32 temp{};
    hmac_blake2s(chaining_key, ikm, temp);
    const std::uint8_t one = 0x01;
    hmac_blake2s(temp, {&one, 1}, out1);
    // Each further round authenticates the previous output with a counter byte behind it: the 32
    // bytes of out1 and then 0x02 give out2.
    std::array<std::uint8_t, kHashLen + 1> buf{};
    std::memcpy(buf.data(), out1.data(), kHashLen);
    buf[kHashLen] = 0x02;
    hmac_blake2s(temp, buf, out2);
    if (out3 != nullptr) {
        std::memcpy(buf.data(), out2.data(), kHashLen);
        buf[kHashLen] = 0x03;
        hmac_blake2s(temp, buf, *out3);
    }
    // A plain memset on locals about to go out of scope could be optimized away; OPENSSL_cleanse
    // is not.
    OPENSSL_cleanse(temp.data(), temp.size());
    OPENSSL_cleanse(buf.data(), buf.size());
}

// Four zero bytes, then n in little-endian order, unlike the big-endian frame headers: n = 258
// puts 02 in byte 4 and 01 in byte 5.
Nonce12 chacha_nonce(std::uint64_t n) {
    Nonce12 nonce{};
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return nonce;
}

// The steps of XX, as tokens: 'e', 's', and the DH tokens "ee", "es", "se" written as 'E', 'S', 'Z'.
constexpr const char* kPattern[3] = {"e", "eEsS", "sZ"};

}  // namespace

// ---------------------------------------------------------------------------------------------- CipherState

CipherState::CipherState() = default;
CipherState::CipherState(const Key32& key, std::uint64_t nonce) : nonce_(nonce) {
    initialize_key(key);
}
CipherState::CipherState(CipherState&& other) noexcept
    : aead_(std::move(other.aead_)), has_key_(other.has_key_), nonce_(other.nonce_) {
    // Two states with the same key and nonce could seal different messages under one pair, so the
    // source gives up its key. Until it is keyed again it acts as a keyless state, which copies
    // its input unencrypted.
    other.has_key_ = false;
}
CipherState& CipherState::operator=(CipherState&& other) noexcept {
    // Without this test, assigning a state to itself would clear its own has_key_.
    if (this != &other) {
        aead_ = std::move(other.aead_);
        has_key_ = other.has_key_;
        nonce_ = other.nonce_;
        other.has_key_ = false;
    }
    return *this;
}
CipherState::~CipherState() = default;

// The nonce may restart at 0 because the key is new; calling this again with a key already in use
// would repeat key and nonce pairs.
void CipherState::initialize_key(const Key32& key) {
    aead_.set_key(key);
    has_key_ = true;
    nonce_ = 0;
}

expected<void, CryptoError> CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                         std::span<const std::uint8_t> plaintext,
                                                         std::span<std::uint8_t> out) {
    // Before the first DH token of a handshake there is no key, and Noise then defines encryption
    // as a plain copy: no tag, no nonce step, ad unused. memmove permits overlapping buffers.
    if (!has_key_) {
        if (out.size() < plaintext.size()) return unexpected(error("Noise output buffer is too small"));
        if (!plaintext.empty() && out.data() != plaintext.data())
            std::memmove(out.data(), plaintext.data(), plaintext.size());
        return {};
    }
    // The length and nonce tests come before sealing, so a refusal leaves both out and nonce_
    // untouched.
    if (plaintext.size() > kMaxPlaintext) return unexpected(error("Noise plaintext is too large"));
    if (out.size() < plaintext.size() + kTagLen) return unexpected(error("Noise output buffer is too small"));
    // The largest nonce is reserved by Noise; reaching it means the connection sent 2^64 - 1 messages.
    if (nonce_ == std::numeric_limits<std::uint64_t>::max())
        return unexpected(error("Noise nonce exhausted"));
    if (!aead_.seal(chacha_nonce(nonce_), ad, plaintext, out))
        return unexpected(error("ChaCha20-Poly1305 encryption failed"));
    // Advancing only on success keeps the counter equal to the number of messages sealed under
    // this key.
    ++nonce_;
    return {};
}

expected<void, CryptoError> CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                         std::span<const std::uint8_t> head,
                                                         std::span<const std::uint8_t> body,
                                                         std::span<std::uint8_t> out) {
    const std::span<const std::uint8_t> parts[] = {head, body};
    return encrypt_with_ad(ad, std::span(parts), out);
}

expected<void, CryptoError> CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                         std::span<const std::span<const std::uint8_t>> parts,
                                                         std::span<std::uint8_t> out) {
    std::size_t plain_len = 0;
    for (const auto& part : parts)
        plain_len += part.size();
    if (!has_key_) {
        if (out.size() < plain_len) return unexpected(error("Noise output buffer is too small"));
        // `at` is the end of what has been copied so far; memcpy is enough because out must not
        // overlap the parts.
        std::size_t at = 0;
        for (const auto& part : parts) {
            if (!part.empty()) std::memcpy(out.data() + at, part.data(), part.size());
            at += part.size();
        }
        return {};
    }
    if (plain_len > kMaxPlaintext) return unexpected(error("Noise plaintext is too large"));
    if (out.size() < plain_len + kTagLen) return unexpected(error("Noise output buffer is too small"));
    if (nonce_ == std::numeric_limits<std::uint64_t>::max())
        return unexpected(error("Noise nonce exhausted"));
    // One call seals all the parts, so they share one nonce and one tag, and the peer sees a
    // single message.
    if (!aead_.seal(chacha_nonce(nonce_), ad, parts, out))
        return unexpected(error("ChaCha20-Poly1305 encryption failed"));
    ++nonce_;
    return {};
}

expected<void, CryptoError> CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                         std::span<const std::uint8_t> ciphertext,
                                                         std::span<std::uint8_t> out) {
    if (!has_key_) {
        if (out.size() < ciphertext.size()) return unexpected(error("Noise output buffer is too small"));
        if (!ciphertext.empty() && out.data() != ciphertext.data())
            std::memmove(out.data(), ciphertext.data(), ciphertext.size());
        return {};
    }
    if (ciphertext.size() > kMaxNoiseMessage) return unexpected(error("Noise ciphertext is too large"));
    // Must precede the next test, where subtracting kTagLen from a shorter length would wrap.
    if (ciphertext.size() < kTagLen) return unexpected(error("Noise ciphertext is too short"));
    if (out.size() < ciphertext.size() - kTagLen)
        return unexpected(error("Noise output buffer is too small"));
    if (nonce_ == std::numeric_limits<std::uint64_t>::max())
        return unexpected(error("Noise nonce exhausted"));
    if (!aead_.open(chacha_nonce(nonce_), ad, ciphertext, out))
        return unexpected(error("Noise decryption failed"));
    // A rejected ciphertext does not get here, so the message that was sealed with this nonce can
    // still be decrypted afterwards.
    ++nonce_;
    return {};
}

expected<Bytes, CryptoError> CipherState::encrypt(std::span<const std::uint8_t> ad,
                                                  std::span<const std::uint8_t> plaintext) {
    // Sized exactly: 32 bytes become 48 with a key and stay 32 without one.
    Bytes out(plaintext.size() + (has_key_ ? kTagLen : 0));
    auto r = encrypt_with_ad(ad, plaintext, out);
    if (!r) return unexpected(std::move(r.error()));
    return out;
}

expected<Bytes, CryptoError> CipherState::decrypt(std::span<const std::uint8_t> ad,
                                                  std::span<const std::uint8_t> ciphertext) {
    // Keeps the subtraction below from wrapping and asking for a huge buffer.
    if (has_key_ && ciphertext.size() < kTagLen) return unexpected(error("Noise ciphertext is too short"));
    Bytes out(ciphertext.size() - (has_key_ ? kTagLen : 0));
    auto r = decrypt_with_ad(ad, ciphertext, out);
    if (!r) return unexpected(std::move(r.error()));
    return out;
}

// ---------------------------------------------------------------------------------------------- handshake

expected<NoiseHandshake, CryptoError> NoiseHandshake::create(const HandshakeOptions& options) {
    NoiseHandshake hs;
    hs.role_ = options.role;
    // InitializeSymmetric: the protocol name is longer than HASHLEN, so h = HASH(name).
    const std::string_view name = kNoiseProtocolName;
    blake2s_hash({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}, {}, hs.h_);
    hs.ck_ = hs.h_;
    // Runs for an empty prologue too, since hashing h_ with nothing behind it still changes it.
    // Both sides must pass the same prologue; otherwise the first tag, in message 2, does not
    // verify.
    hs.mix_hash(options.prologue);

    hs.s_priv_ = options.static_private ? *options.static_private : random_key32();
    auto pub = x25519_public_key(hs.s_priv_);
    if (!pub) return unexpected(std::move(pub.error()));
    hs.s_pub_ = *pub;
    // Kept for write_message(), which takes it in place of a random ephemeral key.
    hs.fixed_e_priv_ = options.ephemeral_private;
    return hs;
}

// Moving a Key32 copies its bytes, so the source holds the secrets until its own destructor wipes
// them.
NoiseHandshake::NoiseHandshake(NoiseHandshake&&) noexcept = default;
NoiseHandshake& NoiseHandshake::operator=(NoiseHandshake&&) noexcept = default;
NoiseHandshake::~NoiseHandshake() {
    wipe();
}

// Covers the private keys and the chaining key. h_ and the public keys are not secret, and Aead
// wipes the cipher's key. Running from into_transport() and again from the destructor does no
// harm.
void NoiseHandshake::wipe() {
    OPENSSL_cleanse(ck_.data(), ck_.size());
    OPENSSL_cleanse(s_priv_.data(), s_priv_.size());
    OPENSSL_cleanse(e_priv_.data(), e_priv_.size());
    if (fixed_e_priv_) OPENSSL_cleanse(fixed_e_priv_->data(), fixed_e_priv_->size());
}

// step_ counts finished messages: 0 and 2 are the initiator's turns, 1 is the responder's. After
// the last message the answer is false for both sides, so callers test is_finished() on their own.
bool NoiseHandshake::is_my_turn() const {
    if (is_finished()) return false;
    // The initiator writes messages 1 and 3, the responder message 2.
    const bool initiator_turn = step_ % 2 == 0;
    return initiator_turn == (role_ == Role::Initiator);
}

// h_ becomes the hash of its old value followed by data. It thus depends on each earlier input and
// on their order, which must be the same on both sides.
void NoiseHandshake::mix_hash(std::span<const std::uint8_t> data) {
    Key32 next{};
    blake2s_hash(h_, data, next);
    h_ = next;
}

// Replaces the chaining key and the cipher key together, and the nonce restarts at 0. The first DH
// token thereby switches the handshake from plain copies to encryption.
expected<void, CryptoError> NoiseHandshake::mix_key(std::span<const std::uint8_t> ikm) {
    Key32 ck{}, k{};
    noise_hkdf(ck_, ikm, ck, k);
    ck_ = ck;
    cipher_.initialize_key(k);  // HASHLEN is 32, so the key is used whole
    OPENSSL_cleanse(k.data(), k.size());
    OPENSSL_cleanse(ck.data(), ck.size());
    return {};
}

// Appends one field to out, with the current h_ as associated data, which ties its tag to the
// fields before it. Once a key is set, the 32-byte static key takes 48 bytes. The plaintext must
// not lie in out, since the resize may move it.
expected<void, CryptoError> NoiseHandshake::encrypt_and_hash(std::span<const std::uint8_t> plaintext,
                                                             Bytes& out) {
    const std::size_t start = out.size();
    out.resize(start + plaintext.size() + (cipher_.has_key() ? kTagLen : 0));
    std::span<std::uint8_t> dst(out.data() + start, out.size() - start);
    if (auto r = cipher_.encrypt_with_ad(h_, plaintext, dst); !r) return r;
    // Mixes the sent bytes, tag included, because the reader has the same ones. Doing it before
    // sealing would change the associated data.
    mix_hash(dst);
    return {};
}

expected<Bytes, CryptoError> NoiseHandshake::decrypt_and_hash(std::span<const std::uint8_t> ciphertext) {
    // Same order as in encrypt_and_hash(): decrypt against the old h_, then mix the ciphertext as
    // received.
    auto plain = cipher_.decrypt(h_, ciphertext);
    if (!plain) return plain;
    mix_hash(ciphertext);
    return plain;
}

// Both ends process the same token but hold opposite halves. For 'S' the initiator combines its
// ephemeral private key with rs_ and the responder its static private key with re_; X25519 gives
// both the same secret.
expected<void, CryptoError> NoiseHandshake::mix_dh(char token) {
    const bool initiator = role_ == Role::Initiator;
    const Key32* priv = nullptr;
    const std::optional<Key32>* remote = nullptr;
    switch (token) {
        case 'E':  // ee
            priv = &e_priv_;
            remote = &re_;
            break;
        case 'S':  // es: the initiator's ephemeral with the responder's static
            priv = initiator ? &e_priv_ : &s_priv_;
            remote = initiator ? &rs_ : &re_;
            break;
        case 'Z':  // se: the initiator's static with the responder's ephemeral
            priv = initiator ? &s_priv_ : &e_priv_;
            remote = initiator ? &re_ : &rs_;
            break;
        default:
            return unexpected(error("Unknown Noise token"));
    }
    // read_message() fills re_ and rs_, so this catches a DH token that comes before the remote
    // key it needs.
    if (!remote->has_value()) return unexpected(error("Noise handshake is missing a remote key"));
    auto shared = x25519(*priv, **remote);
    if (!shared) return unexpected(std::move(shared.error()));
    // The result is held back so that the shared secret is wiped before returning, whatever the
    // outcome.
    auto r = mix_key(*shared);
    OPENSSL_cleanse(shared->data(), shared->size());
    return r;
}

expected<Bytes, CryptoError> NoiseHandshake::write_message(std::span<const std::uint8_t> payload) {
    // None of these refusals sets failed_, so a call out of turn does not spoil the handshake.
    // is_finished() has to be tested before step_ indexes kPattern.
    if (failed_) return unexpected(error("Noise handshake failed earlier"));
    if (is_finished()) return unexpected(error("Noise handshake is already finished"));
    if (!is_my_turn())
        return unexpected(error("It is not this side's turn to write a Noise handshake message"));
    Bytes out;
    // Message 2 is the longest: 32 bytes of ephemeral key, 48 of encrypted static key and a
    // 16-byte payload tag make 96. Messages 1 and 3 add 32 and 64.
    out.reserve(96 + payload.size());
    for (const char* t = kPattern[step_]; *t != '\0'; ++t) {
        expected<void, CryptoError> r{};
        switch (*t) {
            case 'e': {
                e_priv_ = fixed_e_priv_ ? *fixed_e_priv_ : random_key32();
                auto pub = x25519_public_key(e_priv_);
                if (!pub) {
                    failed_ = true;
                    return unexpected(std::move(pub.error()));
                }
                e_pub_ = *pub;
                has_e_ = true;
                out.insert(out.end(), e_pub_.begin(), e_pub_.end());
                // The ephemeral key travels in clear, but since it is hashed, a change on the way
                // makes later tags fail.
                mix_hash(e_pub_);
                break;
            }
            case 's':
                r = encrypt_and_hash(s_pub_, out);
                break;
            default:
                r = mix_dh(*t);
                break;
        }
        if (!r) {
            failed_ = true;
            return unexpected(std::move(r.error()));
        }
    }
    // Needed for an empty payload as well: once a key is set it still adds a tag, which covers the
    // whole handshake up to this point.
    if (auto r = encrypt_and_hash(payload, out); !r) {
        failed_ = true;
        return unexpected(std::move(r.error()));
    }
    if (out.size() > kMaxNoiseMessage) {
        failed_ = true;
        return unexpected(error("Noise handshake message is too large"));
    }
    // Advances last, so step_ counts complete messages only.
    ++step_;
    return out;
}

expected<Bytes, CryptoError> NoiseHandshake::read_message(std::span<const std::uint8_t> message) {
    if (failed_) return unexpected(error("Noise handshake failed earlier"));
    // is_my_turn() is false after the last message, so without this test a finished handshake
    // would go on and index kPattern past its end.
    if (is_finished()) return unexpected(error("Noise handshake is already finished"));
    if (is_my_turn())
        return unexpected(error("It is not this side's turn to read a Noise handshake message"));
    if (message.size() > kMaxNoiseMessage) return unexpected(error("Noise handshake message is too large"));
    // Holds what no token has consumed yet; whatever remains after the loop is the payload field.
    std::span<const std::uint8_t> rest = message;
    auto fail = [this](std::string text) -> expected<Bytes, CryptoError> {
        failed_ = true;
        return unexpected(error(std::move(text)));
    };
    for (const char* t = kPattern[step_]; *t != '\0'; ++t) {
        switch (*t) {
            case 'e': {
                if (rest.size() < kDhLen) return fail("Noise handshake message is too short");
                Key32 re{};
                std::memcpy(re.data(), rest.data(), kDhLen);
                re_ = re;
                rest = rest.subspan(kDhLen);
                mix_hash(re);
                break;
            }
            case 's': {
                // In XX a DH token comes before each 's', so this is 32 + 16 = 48 bytes.
                // Decryption then yields exactly 32, which the memcpy below relies on.
                const std::size_t len = kDhLen + (cipher_.has_key() ? kTagLen : 0);
                if (rest.size() < len) return fail("Noise handshake message is too short");
                auto rs = decrypt_and_hash(rest.first(len));
                if (!rs) return fail(std::move(rs.error().message));
                Key32 key{};
                std::memcpy(key.data(), rs->data(), kDhLen);
                rs_ = key;
                rest = rest.subspan(len);
                break;
            }
            default:
                if (auto r = mix_dh(*t); !r) return fail(std::move(r.error().message));
                break;
        }
    }
    // In messages 2 and 3 even an empty payload needs its 16-byte tag, so a message cut short
    // there fails here.
    auto payload = decrypt_and_hash(rest);
    if (!payload) return fail(std::move(payload.error().message));
    ++step_;
    return payload;
}

expected<TransportCiphers, CryptoError> NoiseHandshake::into_transport() && {
    if (failed_) return unexpected(error("Noise handshake failed earlier"));
    if (!is_finished()) return unexpected(error("Noise handshake is not finished"));
    Key32 k1{}, k2{};
    // With empty input key material, both transport keys come from ck_ alone, which the two sides
    // share by now.
    noise_hkdf(ck_, {}, k1, k2);
    TransportCiphers ciphers;
    // k1 protects traffic from initiator to responder and k2 the way back, so the branches must
    // mirror each other; with the same assignment on both sides no transport message would
    // decrypt.
    if (role_ == Role::Initiator) {
        ciphers.send.initialize_key(k1);
        ciphers.receive.initialize_key(k2);
    } else {
        ciphers.send.initialize_key(k2);
        ciphers.receive.initialize_key(k1);
    }
    OPENSSL_cleanse(k1.data(), k1.size());
    OPENSSL_cleanse(k2.data(), k2.size());
    // Comes after the split, which still needs ck_.
    wipe();
    return ciphers;
}

}  // namespace quarn::core::crypto
