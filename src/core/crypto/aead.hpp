#pragma once
// ChaCha20-Poly1305 (RFC 8439) and X25519 (RFC 7748) on OpenSSL: the two primitives that the Noise
// message encryption and the screen media transport share.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/expected.hpp"

struct evp_cipher_ctx_st;

namespace quarn::core::crypto {

inline constexpr std::size_t kAeadTagLen = 16;

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;
using Nonce12 = std::array<std::uint8_t, 12>;

struct CryptoError {
    std::string message;
};

// A ChaCha20-Poly1305 key with a reusable cipher context. The key is wiped when replaced or destroyed.
class Aead {
public:
    Aead();
    explicit Aead(const Key32& key);
    Aead(const Aead&) = delete;
    Aead& operator=(const Aead&) = delete;
    Aead(Aead&&) noexcept;
    Aead& operator=(Aead&&) noexcept;
    ~Aead();

    void set_key(const Key32& key);
    const Key32& key() const { return key_; }

    // Writes plaintext.size() + kAeadTagLen bytes to out (ciphertext, then tag); out may alias the
    // plaintext exactly. False only when out is too small or OpenSSL fails.
    bool seal(const Nonce12& nonce, std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
              std::span<std::uint8_t> out);
    // The same for the plaintext `head` followed by `body`, read where they are; out aliases neither.
    bool seal(const Nonce12& nonce, std::span<const std::uint8_t> ad, std::span<const std::uint8_t> head,
              std::span<const std::uint8_t> body, std::span<std::uint8_t> out);
    // The same for the plaintext that `parts` make in order, read where they are; out aliases none.
    bool seal(const Nonce12& nonce, std::span<const std::uint8_t> ad,
              std::span<const std::span<const std::uint8_t>> parts, std::span<std::uint8_t> out);
    // Writes ciphertext.size() - kAeadTagLen bytes to out; false on a short input or a tag that does
    // not verify, in which case out holds no plaintext.
    bool open(const Nonce12& nonce, std::span<const std::uint8_t> ad,
              std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out);

private:
    struct CtxDeleter {
        void operator()(evp_cipher_ctx_st* ctx) const;
    };
    // What the context holds the cipher and the key for; each message then sets only its nonce.
    enum class Mode { None, Seal, Open };
    // Sets the context up for `mode` and this message's nonce.
    bool begin(Mode mode, const Nonce12& nonce);

    Key32 key_{};
    std::unique_ptr<evp_cipher_ctx_st, CtxDeleter> ctx_;
    Mode mode_ = Mode::None;
};

// X25519 helpers.
expected<Key32, CryptoError> x25519_public_key(const Key32& private_key);
// Fails on a low-order peer point (an all-zero shared secret).
expected<Key32, CryptoError> x25519(const Key32& private_key, const Key32& peer_public);
Key32 random_key32();

}  // namespace quarn::core::crypto
