#pragma once
// Noise_XX_25519_ChaChaPoly_BLAKE2s on OpenSSL's primitives: the cipher state, the symmetric state
// and the XX handshake state of the Noise Protocol Framework (revision 34). Only what the message
// encryption needs is here: one pattern, no pre-shared keys, no rekeying. A prologue and fixed keys
// can be given so that published test vectors can be reproduced; the system uses neither.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/crypto/aead.hpp"
#include "core/expected.hpp"

namespace quarn::core::crypto {

inline constexpr std::size_t kDhLen = 32;
inline constexpr std::size_t kHashLen = 32;
inline constexpr std::size_t kTagLen = 16;
// Largest Noise message (handshake or transport), and so the largest ciphertext.
inline constexpr std::size_t kMaxNoiseMessage = 65535;
inline constexpr std::size_t kMaxPlaintext = kMaxNoiseMessage - kTagLen;
inline constexpr const char* kNoiseProtocolName = "Noise_XX_25519_ChaChaPoly_BLAKE2s";

// ChaCha20-Poly1305 with a 64-bit counter nonce; empty until a key is set.
class CipherState {
public:
    CipherState();
    explicit CipherState(const Key32& key, std::uint64_t nonce = 0);
    CipherState(const CipherState&) = delete;
    CipherState& operator=(const CipherState&) = delete;
    CipherState(CipherState&&) noexcept;
    CipherState& operator=(CipherState&&) noexcept;
    ~CipherState();

    bool has_key() const { return has_key_; }
    std::uint64_t nonce() const { return nonce_; }
    void initialize_key(const Key32& key);

    // Writes plaintext.size() + kTagLen bytes to out (or copies the plaintext when there is no key)
    // and advances the nonce. out may alias plaintext exactly.
    expected<void, CryptoError> encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                std::span<const std::uint8_t> plaintext,
                                                std::span<std::uint8_t> out);
    // The same for the plaintext `head` followed by `body`, without joining them; out aliases neither.
    expected<void, CryptoError> encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                std::span<const std::uint8_t> head,
                                                std::span<const std::uint8_t> body,
                                                std::span<std::uint8_t> out);
    // The same for the plaintext that `parts` make in order; out aliases none of them.
    expected<void, CryptoError> encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                std::span<const std::span<const std::uint8_t>> parts,
                                                std::span<std::uint8_t> out);
    // Writes ciphertext.size() - kTagLen bytes to out; the nonce advances only on success.
    expected<void, CryptoError> decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                std::span<const std::uint8_t> ciphertext,
                                                std::span<std::uint8_t> out);

    // Whole-buffer conveniences.
    expected<Bytes, CryptoError> encrypt(std::span<const std::uint8_t> ad,
                                         std::span<const std::uint8_t> plaintext);
    expected<Bytes, CryptoError> decrypt(std::span<const std::uint8_t> ad,
                                         std::span<const std::uint8_t> ciphertext);

private:
    Aead aead_;
    bool has_key_ = false;
    std::uint64_t nonce_ = 0;
};

enum class Role { Initiator, Responder };

struct HandshakeOptions {
    Role role = Role::Initiator;
    Bytes prologue;
    // Fixed private keys; a missing key is generated from the system's random source.
    std::optional<Key32> static_private;
    std::optional<Key32> ephemeral_private;
};

// The two transport cipher states after Split(): `send` encrypts this side's messages.
struct TransportCiphers {
    CipherState send;
    CipherState receive;
};

// One side of a Noise XX handshake (-> e; <- e, ee, s, es; -> s, se).
class NoiseHandshake {
public:
    static expected<NoiseHandshake, CryptoError> create(const HandshakeOptions& options);

    NoiseHandshake(NoiseHandshake&&) noexcept;
    NoiseHandshake& operator=(NoiseHandshake&&) noexcept;
    ~NoiseHandshake();

    Role role() const { return role_; }
    bool is_finished() const { return step_ >= 3; }
    bool is_my_turn() const;

    // Next handshake message of this side carrying payload.
    expected<Bytes, CryptoError> write_message(std::span<const std::uint8_t> payload);
    // Reads the peer's next handshake message; returns its payload.
    expected<Bytes, CryptoError> read_message(std::span<const std::uint8_t> message);

    const Key32& handshake_hash() const { return h_; }
    const Key32& local_static_public() const { return s_pub_; }
    const std::optional<Key32>& remote_static() const { return rs_; }

    // The transport ciphers; fails unless all three messages were written or read. Consumes the state.
    expected<TransportCiphers, CryptoError> into_transport() &&;

private:
    NoiseHandshake() = default;
    void mix_hash(std::span<const std::uint8_t> data);
    expected<void, CryptoError> mix_key(std::span<const std::uint8_t> ikm);
    expected<void, CryptoError> encrypt_and_hash(std::span<const std::uint8_t> plaintext, Bytes& out);
    expected<Bytes, CryptoError> decrypt_and_hash(std::span<const std::uint8_t> ciphertext);
    expected<void, CryptoError> mix_dh(char token);
    void wipe();

    Role role_ = Role::Initiator;
    int step_ = 0;  // messages processed so far, 0..3
    bool failed_ = false;
    Key32 ck_{};
    Key32 h_{};
    CipherState cipher_;
    Key32 s_priv_{}, s_pub_{};
    std::optional<Key32> fixed_e_priv_;
    Key32 e_priv_{}, e_pub_{};
    bool has_e_ = false;
    std::optional<Key32> re_;
    std::optional<Key32> rs_;
};

}  // namespace quarn::core::crypto
