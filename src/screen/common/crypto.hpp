#pragma once
// Key derivations and packet protection of the media transport: HKDF-SHA256, the HS1/HS2 boxes, the
// session keys and packet-number bases, and the per-session cipher that seals and opens envelopes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/crypto/aead.hpp"

namespace quarn::screen::common::crypto {

using core::crypto::Bytes;
using core::crypto::Key32;
using core::crypto::Nonce12;
using Token = std::array<std::uint8_t, 16>;
using SessionKeyMaterial = std::array<std::uint8_t, 88>;

inline constexpr std::size_t kEnvelopeHeaderLen = 15;
inline constexpr std::size_t kTagLen = core::crypto::kAeadTagLen;
inline constexpr std::size_t kEnvelopeOverhead = kEnvelopeHeaderLen + kTagLen;  // 31
inline constexpr std::size_t kHs1MinLen = 32 + kTagLen;                         // 48

// HKDF with SHA-256 (RFC 5869) through OpenSSL's EVP_KDF; false when OpenSSL refuses.
bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// Fills out from the system's random source (getrandom); throws when it fails.
void random_bytes(std::span<std::uint8_t> out);

struct BoxKey {
    Key32 key{};
    Nonce12 nonce{};
};

// The key and nonce that seal the HS1 body: keyed by the token, bound to the viewer's public key.
std::optional<BoxKey> hs1_box(const Token& token, const Key32& viewer_public);
// The key and nonce that seal the HS2 body: keyed by the shared secret and the token.
std::optional<BoxKey> hs2_box(const Key32& shared, const Token& token, const Key32& server_public);
// The 88 bytes of session keys from the transcript (HS1 datagram, then HS2 datagram).
std::optional<SessionKeyMaterial> session_keys(std::span<const std::uint8_t> hs1,
                                               std::span<const std::uint8_t> hs2, const Key32& shared,
                                               const Token& token);

struct PacketNumberBases {
    std::uint64_t video_pn_base = 0;
    std::uint64_t seq_pn_base = 0;
    std::uint8_t epoch = 0;
    std::uint16_t stream_tag_mask = 0;
};
// From the viewer-to-server and server-to-viewer keys; both bases are masked to 59 bits.
std::optional<PacketNumberBases> packet_number_bases(const Key32& viewer_to_server,
                                                     const Key32& server_to_viewer);

// [viewer public key][sealed body]; what a viewer sends (the server only opens it).
Bytes hs1_seal(const Token& token, const Key32& viewer_public, std::span<const std::uint8_t> body);
// The HS1 body when the datagram opens under the token; absent when it is shorter than 48 bytes or
// does not authenticate.
std::optional<Bytes> hs1_try_open(const Token& token, std::span<const std::uint8_t> hs1);
// [server public key][sealed body] and its opener.
Bytes hs2_seal(const BoxKey& box, const Key32& server_public, std::span<const std::uint8_t> body);
std::optional<Bytes> hs2_open(const BoxKey& box, std::span<const std::uint8_t> hs2);

// [epoch][tag u16][packet number u64][0] XORed with the base.
Nonce12 v7_nonce(std::uint8_t epoch, std::uint16_t tag, std::uint64_t packet_number, const Nonce12& base);

// Which end of the session holds the cipher: it decides which half of the key material sends.
enum class Side { Server, Viewer };

// One session's keys and nonce bases for both directions, with the previous receive base kept after a
// receive-side rekey so that late datagrams of the old epoch still open.
class CipherState {
public:
    CipherState(const SessionKeyMaterial& material, Side side);

    // The 15-byte header, then ciphertext and tag, sealed with the send key and base.
    Bytes seal_envelope(std::uint32_t connection_id, std::uint8_t epoch, std::uint16_t tag,
                        std::uint64_t packet_number, std::span<const std::uint8_t> plaintext);
    // Opens a datagram of at least 31 bytes; the plaintext or nothing.
    std::optional<Bytes> open_envelope(std::span<const std::uint8_t> datagram);
    // Installs a new receive base; datagrams of old_epoch keep opening with the one it replaces.
    void rekey_receive(const Nonce12& new_base, std::uint8_t old_epoch);
    // Seals everything after this with a new send base (the rekey request itself goes before it).
    void rekey_send(const Nonce12& new_base) { send_base_ = new_base; }

    const Key32& send_key() const { return send_.key(); }
    const Key32& receive_key() const { return receive_.key(); }
    const Nonce12& send_base() const { return send_base_; }
    const Nonce12& receive_base() const { return receive_base_; }

private:
    core::crypto::Aead send_;
    core::crypto::Aead receive_;
    Nonce12 send_base_{};
    Nonce12 receive_base_{};
    bool has_previous_ = false;
    std::uint8_t previous_epoch_ = 0;
    Nonce12 previous_receive_base_{};
};

}  // namespace quarn::screen::common::crypto
