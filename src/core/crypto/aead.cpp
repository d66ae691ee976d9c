#include "core/crypto/aead.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>
#include <utility>

namespace quarn::core::crypto {

void Aead::CtxDeleter::operator()(evp_cipher_ctx_st* ctx) const {
    EVP_CIPHER_CTX_free(ctx);
}

Aead::Aead() = default;
Aead::Aead(const Key32& key) : key_(key) {}
Aead::Aead(Aead&& other) noexcept
    : key_(other.key_), ctx_(std::move(other.ctx_)), mode_(std::exchange(other.mode_, Mode::None)) {
    OPENSSL_cleanse(other.key_.data(), other.key_.size());
}
Aead& Aead::operator=(Aead&& other) noexcept {
    if (this != &other) {
        key_ = other.key_;
        ctx_ = std::move(other.ctx_);
        mode_ = std::exchange(other.mode_, Mode::None);
        OPENSSL_cleanse(other.key_.data(), other.key_.size());
    }
    return *this;
}
Aead::~Aead() {
    OPENSSL_cleanse(key_.data(), key_.size());
}

void Aead::set_key(const Key32& key) {
    key_ = key;
    mode_ = Mode::None;
}

bool Aead::begin(Mode mode, const Nonce12& nonce) {
    if (!ctx_) ctx_.reset(EVP_CIPHER_CTX_new());
    if (!ctx_) return false;
    EVP_CIPHER_CTX* ctx = ctx_.get();
    const bool encrypt = mode == Mode::Seal;
    // The cipher and the key are set once; a nonce alone restarts the cipher and the MAC.
    const bool fresh = mode_ != mode;
    mode_ = Mode::None;
    const int ok =
        encrypt
            ? (fresh ? EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key_.data(), nonce.data())
                     : EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()))
            : (fresh ? EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key_.data(), nonce.data())
                     : EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()));
    if (ok != 1) return false;
    mode_ = mode;
    return true;
}

bool Aead::seal(const Nonce12& nonce, std::span<const std::uint8_t> ad,
                std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
    return seal(nonce, ad, {}, plaintext, out);
}

bool Aead::seal(const Nonce12& nonce, std::span<const std::uint8_t> ad, std::span<const std::uint8_t> head,
                std::span<const std::uint8_t> body, std::span<std::uint8_t> out) {
    const std::span<const std::uint8_t> parts[] = {head, body};
    return seal(nonce, ad, std::span(parts), out);
}

bool Aead::seal(const Nonce12& nonce, std::span<const std::uint8_t> ad,
                std::span<const std::span<const std::uint8_t>> parts, std::span<std::uint8_t> out) {
    std::size_t plain_len = 0;
    for (const auto& part : parts)
        plain_len += part.size();
    if (out.size() < plain_len + kAeadTagLen || plain_len > INT32_MAX || ad.size() > INT32_MAX) return false;
    if (!begin(Mode::Seal, nonce)) return false;
    EVP_CIPHER_CTX* ctx = ctx_.get();
    int len = 0;
    bool ok = true;
    if (ok && !ad.empty())
        ok = EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
    std::size_t at = 0;
    for (const auto& part : parts) {
        if (!ok) break;
        if (part.empty()) continue;
        ok = EVP_EncryptUpdate(ctx, out.data() + at, &len, part.data(), static_cast<int>(part.size())) == 1;
        at += part.size();
    }
    if (ok) ok = EVP_EncryptFinal_ex(ctx, out.data() + plain_len, &len) == 1;
    if (ok)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagLen),
                                 out.data() + plain_len) == 1;
    if (!ok) mode_ = Mode::None;  // set up afresh for the next message
    return ok;
}

bool Aead::open(const Nonce12& nonce, std::span<const std::uint8_t> ad,
                std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out) {
    if (ciphertext.size() < kAeadTagLen || ciphertext.size() > INT32_MAX || ad.size() > INT32_MAX)
        return false;
    const std::size_t plain_len = ciphertext.size() - kAeadTagLen;
    if (out.size() < plain_len) return false;
    if (!begin(Mode::Open, nonce)) return false;
    std::array<std::uint8_t, kAeadTagLen> tag{};
    std::memcpy(tag.data(), ciphertext.data() + plain_len, kAeadTagLen);
    EVP_CIPHER_CTX* ctx = ctx_.get();
    int len = 0;
    bool ok = true;
    if (ok && !ad.empty())
        ok = EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
    if (ok && plain_len > 0)
        ok = EVP_DecryptUpdate(ctx, out.data(), &len, ciphertext.data(), static_cast<int>(plain_len)) == 1;
    if (ok)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagLen), tag.data()) == 1;
    if (ok) ok = EVP_DecryptFinal_ex(ctx, out.data() + plain_len, &len) == 1;
    if (!ok) mode_ = Mode::None;  // set up afresh for the next message
    // Never hand out plaintext that failed authentication.
    if (!ok && plain_len > 0) OPENSSL_cleanse(out.data(), plain_len);
    return ok;
}

Key32 random_key32() {
    Key32 key{};
    if (RAND_priv_bytes(key.data(), static_cast<int>(key.size())) != 1)
        throw std::runtime_error("The system's random source failed");
    return key;
}

expected<Key32, CryptoError> x25519_public_key(const Key32& private_key) {
    EVP_PKEY* pkey =
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size());
    if (pkey == nullptr) return unexpected(CryptoError{"Invalid X25519 private key"});
    Key32 pub{};
    std::size_t len = pub.size();
    const bool ok = EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len) == 1 && len == pub.size();
    EVP_PKEY_free(pkey);
    if (!ok) return unexpected(CryptoError{"Failed to derive the X25519 public key"});
    return pub;
}

expected<Key32, CryptoError> x25519(const Key32& private_key, const Key32& peer_public) {
    EVP_PKEY* mine =
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size());
    EVP_PKEY* peer =
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size());
    EVP_PKEY_CTX* ctx = mine != nullptr ? EVP_PKEY_CTX_new(mine, nullptr) : nullptr;
    Key32 shared{};
    std::size_t len = shared.size();
    // OpenSSL refuses an all-zero result (a low-order peer point).
    const bool ok = peer != nullptr && ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                    EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                    EVP_PKEY_derive(ctx, shared.data(), &len) == 1 && len == shared.size();
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(mine);
    if (!ok) return unexpected(CryptoError{"X25519 key agreement failed"});
    return shared;
}

}  // namespace quarn::core::crypto
