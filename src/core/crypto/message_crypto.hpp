#pragma once
// Encryption of a connection's binary messages after a Noise XX handshake. Handshake messages travel
// as "VNH1" frames; afterwards each plaintext becomes one "VNE1" frame, or "VNF1" fragments when it
// does not fit one Noise message. Header integers are big-endian. What a plaintext holds is the
// connection code's business.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "core/crypto/noise.hpp"
#include "core/expected.hpp"

namespace quarn::core::crypto {

inline constexpr std::size_t kFrameMagicLen = 4;
inline constexpr std::size_t kFragmentHeaderLen = 12;  // magic, id u32, index u16, count u16
inline constexpr std::size_t kFragmentPieceLen = 65000;
// Largest payload a peer may put into a handshake message; it is read and ignored.
inline constexpr std::size_t kMaxHandshakePayload = 1024;

// True when the bytes begin with "VNE1" or "VNF1".
bool is_encrypted_message_frame(std::span<const std::uint8_t> bytes);

// One incoming fragmented message. Pieces that arrive in index order are decrypted straight onto
// the end of `data`; a piece that comes early waits in `parts` until the ones before it are there.
// Memory follows what was received rather than what the header announced.
struct FragBuffer {
    Bytes data;                            // pieces 0 .. next - 1, joined
    std::map<std::uint16_t, Bytes> parts;  // pieces from next + 1 on that came early
    std::uint16_t next = 0;
    std::uint16_t total = 0;
    std::uint16_t received = 0;
    std::size_t bytes = 0;

    bool has(std::uint16_t index) const { return index < next || parts.contains(index); }
};

// Bounds on what a peer can make us hold for fragmented messages that are not complete yet. A
// conforming sender has at most one incomplete message per direction at any time.
struct FragmentLimits {
    std::size_t max_incomplete_messages = 16;
    std::size_t max_buffered_bytes = 128u * 1024 * 1024;
};

class MessageCrypto {
public:
    MessageCrypto(TransportCiphers ciphers, bool initiator, FragmentLimits limits = {});

    // One "VNE1" frame, or the "VNF1" fragments of the plaintext in order. Send them all, in order,
    // before encrypting anything else.
    expected<std::vector<Bytes>, CryptoError> encrypt_frame(std::span<const std::uint8_t> plaintext);
    // The same frames for the plaintext `tag` followed by `body`, without joining them first.
    expected<std::vector<Bytes>, CryptoError> encrypt_frame(std::uint8_t tag,
                                                            std::span<const std::uint8_t> body);
    // The same frames for the plaintext that `parts` make in order, read where they are.
    expected<std::vector<Bytes>, CryptoError> encrypt_frame(
        std::span<const std::span<const std::uint8_t>> parts);
    // The plaintext of a "VNE1" frame or of the last missing fragment of a message; nothing while
    // fragments of a message are missing.
    expected<std::optional<Bytes>, CryptoError> decrypt_frame(std::span<const std::uint8_t> frame);
    // Hands back a plaintext that decrypt_frame returned and the caller is done with: its memory
    // receives the next one, instead of being freed and faulted in again. One buffer is kept, up to
    // kMaxSpareBytes.
    void recycle(Bytes plaintext);

    // "VNE1" followed by the ciphertext of plaintext (at most 65519 bytes).
    expected<Bytes, CryptoError> encrypt_single(std::span<const std::uint8_t> plaintext);
    // Decrypts one ciphertext (below 65536 bytes) with the receiving cipher state.
    expected<Bytes, CryptoError> decrypt_single(std::span<const std::uint8_t> ciphertext);

    bool is_initiator() const { return initiator_; }
    std::uint32_t next_message_id() const { return next_message_id_; }
    const std::map<std::uint32_t, FragBuffer>& fragment_table() const { return fragments_; }

    static constexpr std::size_t kMaxSpareBytes = 1u << 20;

private:
    // Plaintext bytes [offset, offset + len) of what `parts` make in order, encrypted onto the end of
    // `frame` where they are read (no joined copy).
    expected<void, CryptoError> seal_onto(Bytes& frame, std::span<const std::span<const std::uint8_t>> parts,
                                          std::size_t offset, std::size_t len);
    expected<std::vector<Bytes>, CryptoError> encrypt_parts(
        std::span<const std::span<const std::uint8_t>> parts);
    // An empty buffer, with the recycled one's capacity when there is one.
    Bytes take_spare();

    CipherState send_;
    CipherState receive_;
    bool initiator_;
    std::uint32_t next_message_id_ = 0;
    std::map<std::uint32_t, FragBuffer> fragments_;
    FragmentLimits limits_;
    std::size_t buffered_bytes_ = 0;
    Bytes spare_;
};

class MessageCryptoHandshake {
public:
    // A fresh static key pair for this connection; the initiator is the side that opened it.
    static expected<MessageCryptoHandshake, CryptoError> initiator();
    static expected<MessageCryptoHandshake, CryptoError> responder();
    // Wraps a prepared handshake state (fixed keys in tests).
    explicit MessageCryptoHandshake(NoiseHandshake state);

    // "VNH1" followed by this side's next handshake message, with an empty payload.
    expected<Bytes, CryptoError> write_frame();
    // Reads the peer's "VNH1" frame; its payload, if any, is ignored.
    expected<void, CryptoError> read_frame(std::span<const std::uint8_t> frame);
    // The transport state; fails unless all three handshake messages were processed.
    expected<MessageCrypto, CryptoError> into_transport() &&;

    const NoiseHandshake& state() const { return state_; }

private:
    NoiseHandshake state_;
};

}  // namespace quarn::core::crypto
