/*
 * Turns plaintexts into framed Noise ciphertexts and back for one connection. The handshake object
 * passes frames through a Noise state until into_transport() trades it for a MessageCrypto with
 * one cipher state per direction. The encrypt paths meet in seal_onto(), which appends one sealed
 * piece behind a header already written; decrypt_frame() routes by magic and collects fragments
 * per message id. Nonces are counted on both sides and not sent, so frames must be decrypted in
 * the order they were sealed. Nothing here locks, so callers must serialize the use of an object.
 */
#include "core/crypto/message_crypto.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace quarn::core::crypto {
namespace {

constexpr std::uint8_t kHandshakeMagic[4] = {'V', 'N', 'H', '1'};
constexpr std::uint8_t kSingleMagic[4] = {'V', 'N', 'E', '1'};
constexpr std::uint8_t kFragmentMagic[4] = {'V', 'N', 'F', '1'};

// The length test comes first, so memcmp does not read past a frame shorter than four bytes; an
// empty span is simply no match.
bool has_magic(std::span<const std::uint8_t> bytes, const std::uint8_t (&magic)[4]) {
    return bytes.size() >= kFrameMagicLen && std::memcmp(bytes.data(), magic, kFrameMagicLen) == 0;
}

CryptoError error(std::string text) {
    return CryptoError{std::move(text)};
}

// Most we reserve ahead for a fragmented message; beyond it the buffer grows as pieces arrive.
constexpr std::size_t kMaxReserve = 4u * 1024 * 1024;

// Shifts pick the bytes, so the result is big-endian on any host: 258 is written as 00 00 01 02.
// The caller provides four writable bytes.
void put_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
void put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
// Each byte is widened to 32 unsigned bits before its shift; as a promoted int, a first byte of
// 0x80 or more would not fit after a shift by 24.
std::uint32_t get_u32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t get_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

// Looks at the magic alone, so true promises neither a full header nor a valid tag. Handshake
// frames give false.
bool is_encrypted_message_frame(std::span<const std::uint8_t> bytes) {
    return has_magic(bytes, kSingleMagic) || has_magic(bytes, kFragmentMagic);
}

// ---------------------------------------------------------------------------------------------- handshake

MessageCryptoHandshake::MessageCryptoHandshake(NoiseHandshake state) : state_(std::move(state)) {}

expected<MessageCryptoHandshake, CryptoError> MessageCryptoHandshake::initiator() {
    auto state = NoiseHandshake::create(HandshakeOptions{.role = Role::Initiator});
    if (!state) return unexpected(std::move(state.error()));
    return MessageCryptoHandshake(std::move(*state));
}

expected<MessageCryptoHandshake, CryptoError> MessageCryptoHandshake::responder() {
    auto state = NoiseHandshake::create(HandshakeOptions{.role = Role::Responder});
    if (!state) return unexpected(std::move(state.error()));
    return MessageCryptoHandshake(std::move(*state));
}

// Uses up one handshake turn, so the returned frame has to reach the peer. With the empty payload
// the three frames are 36, 100 and 68 bytes long, magic included.
expected<Bytes, CryptoError> MessageCryptoHandshake::write_frame() {
    auto message = state_.write_message({});
    if (!message) return unexpected(std::move(message.error()));
    Bytes frame;
    frame.reserve(kFrameMagicLen + message->size());
    frame.insert(frame.end(), std::begin(kHandshakeMagic), std::end(kHandshakeMagic));
    frame.insert(frame.end(), message->begin(), message->end());
    return frame;
}

expected<void, CryptoError> MessageCryptoHandshake::read_frame(std::span<const std::uint8_t> frame) {
    if (!has_magic(frame, kHandshakeMagic))
        return unexpected(error("Invalid message-encryption handshake frame"));
    auto payload = state_.read_message(frame.subspan(kFrameMagicLen));
    if (!payload) return unexpected(std::move(payload.error()));
    // The payload length is known only once the message is decrypted, so this test runs after the
    // Noise state has already moved on.
    if (payload->size() > kMaxHandshakePayload)
        return unexpected(error("Message-encryption handshake payload is too large"));
    return {};
}

// Callable on an rvalue only, because the Noise state wipes its handshake keys while it derives
// the transport ones. The result gets the default FragmentLimits.
expected<MessageCrypto, CryptoError> MessageCryptoHandshake::into_transport() && {
    const bool initiator = state_.role() == Role::Initiator;
    auto ciphers = std::move(state_).into_transport();
    if (!ciphers) return unexpected(std::move(ciphers.error()));
    return MessageCrypto(std::move(*ciphers), initiator);
}

// ---------------------------------------------------------------------------------------------- transport

MessageCrypto::MessageCrypto(TransportCiphers ciphers, bool initiator, FragmentLimits limits)
    : send_(std::move(ciphers.send)),
      receive_(std::move(ciphers.receive)),
      initiator_(initiator),
      limits_(limits) {}

// Walks the parts as if they were one array and seals the range under a single nonce. `offset`
// shrinks by each part skipped: for parts of 1 and 70000 bytes with offset 65000 and len 5001, the
// first part leaves offset 64999 and the second gives its last 5001 bytes. The range must lie
// inside the parts, and the parts must not lie in `frame`, which may move when it grows.
expected<void, CryptoError> MessageCrypto::seal_onto(Bytes& frame,
                                                     std::span<const std::span<const std::uint8_t>> parts,
                                                     std::size_t offset, std::size_t len) {
    // The pieces of the parts that the range covers; a piece holds at most 65000 bytes, so it seldom
    // spans more than a few parts.
    std::vector<std::span<const std::uint8_t>> pieces;
    std::size_t left = len;
    for (const auto& part : parts) {
        if (left == 0) break;
        // This also steps over empty parts, which would otherwise add empty pieces.
        if (offset >= part.size()) {
            offset -= part.size();
            continue;
        }
        const std::size_t take = std::min(left, part.size() - offset);
        pieces.push_back(part.subspan(offset, take));
        offset = 0;
        left -= take;
    }
    const std::size_t at = frame.size();
    // Ciphertext and tag go straight behind the header. The callers reserved this size beforehand,
    // so growing does not reallocate.
    frame.resize(at + len + kTagLen);
    return send_.encrypt_with_ad({}, std::span<const std::span<const std::uint8_t>>(pieces),
                                 std::span(frame).subspan(at));
}

expected<Bytes, CryptoError> MessageCrypto::encrypt_single(std::span<const std::uint8_t> plaintext) {
    // Checked before sealing, so a refusal leaves the sending nonce where it was.
    if (plaintext.size() > kMaxPlaintext) return unexpected(error("Noise plaintext is too large"));
    Bytes frame;
    frame.reserve(kFrameMagicLen + plaintext.size() + kTagLen);
    frame.insert(frame.end(), std::begin(kSingleMagic), std::end(kSingleMagic));
    const std::span<const std::uint8_t> parts[] = {plaintext};
    auto r = seal_onto(frame, parts, 0, plaintext.size());
    if (!r) return unexpected(std::move(r.error()));
    return frame;
}

expected<Bytes, CryptoError> MessageCrypto::decrypt_single(std::span<const std::uint8_t> ciphertext) {
    if (ciphertext.size() > kMaxNoiseMessage) return unexpected(error("Noise ciphertext is too large"));
    // A cipher state without a key passes bytes through untagged, so nothing is subtracted then.
    // With a key, the length test below keeps the subtraction from wrapping, as 10 - 16 would.
    const std::size_t tag_len = receive_.has_key() ? kTagLen : 0;
    if (ciphertext.size() < tag_len) return unexpected(error("Noise ciphertext is too short"));
    Bytes plain = take_spare();
    plain.resize(ciphertext.size() - tag_len);
    auto r = receive_.decrypt_with_ad({}, ciphertext, plain);
    if (!r) return unexpected(std::move(r.error()));
    return plain;
}

expected<std::vector<Bytes>, CryptoError> MessageCrypto::encrypt_frame(
    std::span<const std::uint8_t> plaintext) {
    const std::span<const std::uint8_t> parts[] = {plaintext};
    return encrypt_parts(parts);
}

expected<std::vector<Bytes>, CryptoError> MessageCrypto::encrypt_frame(std::uint8_t tag,
                                                                       std::span<const std::uint8_t> body) {
    // The address of the by-value `tag` stays valid long enough, because encrypt_parts() has
    // finished reading when it returns.
    const std::span<const std::uint8_t> parts[] = {std::span<const std::uint8_t>(&tag, 1), body};
    return encrypt_parts(parts);
}

expected<std::vector<Bytes>, CryptoError> MessageCrypto::encrypt_frame(
    std::span<const std::span<const std::uint8_t>> parts) {
    return encrypt_parts(parts);
}

expected<std::vector<Bytes>, CryptoError> MessageCrypto::encrypt_parts(
    std::span<const std::span<const std::uint8_t>> parts) {
    std::vector<Bytes> frames;
    std::size_t total = 0;
    for (const auto& part : parts)
        total += part.size();
    // 65519 bytes still fit one frame; 65520 take the fragment path.
    if (total <= kMaxPlaintext) {
        Bytes frame;
        frame.reserve(kFrameMagicLen + total + kTagLen);
        frame.insert(frame.end(), std::begin(kSingleMagic), std::end(kSingleMagic));
        auto r = seal_onto(frame, parts, 0, total);
        if (!r) return unexpected(std::move(r.error()));
        frames.push_back(std::move(frame));
        return frames;
    }
    // Rounds up: 65520 bytes give (65520 + 64999) / 65000 = 2 pieces, of 65000 and 520 bytes.
    const std::size_t count = (total + kFragmentPieceLen - 1) / kFragmentPieceLen;
    // Index and count travel as 16-bit fields, so a message ends at 65535 pieces, about 4.26 GB.
    // Refusing here, before an id or a nonce is used, leaves the state unchanged and makes the
    // narrowing casts below lossless.
    if (count > 0xFFFF) return unexpected(error("Plaintext is too large to fragment"));
    const std::uint32_t id = next_message_id_++;  // unsigned, so it wraps at 2^32
    frames.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        const std::size_t offset = index * kFragmentPieceLen;
        const std::size_t len = std::min(kFragmentPieceLen, total - offset);
        Bytes frame(kFragmentHeaderLen);
        frame.reserve(kFragmentHeaderLen + len + kTagLen);
        std::memcpy(frame.data(), kFragmentMagic, kFrameMagicLen);
        put_u32(frame.data() + 4, id);
        put_u16(frame.data() + 8, static_cast<std::uint16_t>(index));
        put_u16(frame.data() + 10, static_cast<std::uint16_t>(count));
        // Each fragment takes a nonce of its own. After a failure on a later piece, the earlier
        // ones have used nonces the peer will not see, so treat the error as final for this
        // direction.
        auto r = seal_onto(frame, parts, offset, len);
        if (!r) return unexpected(std::move(r.error()));
        frames.push_back(std::move(frame));
    }
    return frames;
}

// Resets spare_ explicitly, so that recycle() compares against an empty buffer and not against
// whatever a moved-from vector reports. clear() drops the old length but keeps the memory.
Bytes MessageCrypto::take_spare() {
    Bytes spare = std::move(spare_);
    spare_ = Bytes();
    spare.clear();
    return spare;
}

// Keeps the larger buffer: with 65000 bytes held, one of 500000 replaces it, while one of 2 MiB is
// over the cap and is freed with the parameter.
void MessageCrypto::recycle(Bytes plaintext) {
    if (plaintext.capacity() <= kMaxSpareBytes && plaintext.capacity() > spare_.capacity())
        spare_ = std::move(plaintext);
}

expected<std::optional<Bytes>, CryptoError> MessageCrypto::decrypt_frame(
    std::span<const std::uint8_t> frame) {
    // An empty plaintext still comes back as an engaged optional, distinct from the empty one that
    // means no message is complete yet.
    if (has_magic(frame, kSingleMagic)) {
        auto plain = decrypt_single(frame.subspan(kFrameMagicLen));
        if (!plain) return unexpected(std::move(plain.error()));
        return std::optional<Bytes>(std::move(*plain));
    }
    if (!has_magic(frame, kFragmentMagic)) return unexpected(error("Invalid encrypted message frame"));
    if (frame.size() < kFragmentHeaderLen) return unexpected(error("Fragmented frame too short for header"));
    const std::uint32_t id = get_u32(frame.data() + 4);
    const std::uint16_t index = get_u16(frame.data() + 8);
    const std::uint16_t count = get_u16(frame.data() + 10);
    const std::span<const std::uint8_t> ciphertext = frame.subspan(kFragmentHeaderLen);
    if (ciphertext.size() > kMaxNoiseMessage) return unexpected(error("Noise ciphertext is too large"));
    if (ciphertext.size() < kTagLen) return unexpected(error("Noise ciphertext is too short"));
    const std::size_t piece_len = ciphertext.size() - kTagLen;

    // Judge the header first, but report its faults only after the frame decrypted: every frame used
    // one sending nonce, so the receiving nonce must follow it even when the header is bad.
    auto it = fragments_.find(id);
    FragBuffer* buffer = it == fragments_.end() ? nullptr : &it->second;
    std::optional<std::string> refusal;
    bool keep = false;
    // A count of 0 is refused too, because no index is below it. Later fragments must repeat the
    // count the first one announced. Repeats are tested before the limits, so a duplicate is
    // dropped quietly even when the buffers are full.
    if (index >= count || (buffer != nullptr && buffer->total != count)) {
        refusal = "Invalid fragment header (id=" + std::to_string(id) + " idx=" + std::to_string(index) +
                  " count=" + std::to_string(count) + ")";
    } else if (buffer != nullptr && buffer->has(index)) {
        keep = false;  // a repeat: dropped
    } else if (buffer == nullptr && fragments_.size() >= limits_.max_incomplete_messages) {
        // This limit bars new ids only; messages already in the table can still be completed.
        refusal = "Too many incomplete fragmented messages (limit " +
                  std::to_string(limits_.max_incomplete_messages) + ")";
    } else if (buffered_bytes_ + piece_len > limits_.max_buffered_bytes) {
        refusal = "Fragmented messages exceed the buffer limit of " +
                  std::to_string(limits_.max_buffered_bytes) + " bytes";
    } else {
        keep = true;
    }

    FragBuffer fresh;
    FragBuffer& target = buffer != nullptr ? *buffer : fresh;
    // Piece `next` is decrypted right behind the joined run. Any other piece, refused and repeated
    // ones included, goes to `early`, which is dropped unless the piece is kept.
    const bool in_place = keep && index == target.next;
    Bytes early;
    Bytes& destination = in_place ? target.data : early;
    if (in_place && target.data.capacity() == 0) {
        target.data = take_spare();
        // Room for the announced message, within what the limits let this peer make us hold.
        const std::size_t announced = std::size_t{count} * kFragmentPieceLen;
        // A message of 3 pieces reserves 195000 bytes, one of 100 pieces stops at 4 MiB. The
        // subtraction cannot wrap, because `keep` is set only when buffered_bytes_ + piece_len is
        // within the limit.
        target.data.reserve(std::min({announced, kMaxReserve, limits_.max_buffered_bytes - buffered_bytes_}));
    }
    const std::size_t at = destination.size();
    destination.resize(at + piece_len);
    auto decrypted = receive_.decrypt_with_ad({}, ciphertext, std::span(destination).subspan(at));
    if (!decrypted) {
        // Cuts off the unverified piece, so the run in `data` is as it was; the receiving nonce
        // did not move either.
        destination.resize(at);
        return unexpected(std::move(decrypted.error()));
    }
    if (refusal) return unexpected(error(std::move(*refusal)));
    if (!keep) return std::optional<Bytes>{};

    // A new message enters the table only after a piece of it verified, so a frame that fails to
    // decrypt leaves no entry. `target` and `destination` may refer to the moved-from `fresh`
    // afterwards and must not be used below.
    if (buffer == nullptr) {
        fresh.total = count;
        buffer = &fragments_.emplace(id, std::move(fresh)).first->second;
    }
    if (in_place) {
        // If pieces 0, 2, 1 of 3 arrive, 0 goes in place, 2 waits in `parts`, and 1 raises next to
        // 2; the loop then appends 2 and ends with next = 3.
        ++buffer->next;
        // Pieces that came early follow now.
        for (auto p = buffer->parts.find(buffer->next); p != buffer->parts.end();
             p = buffer->parts.find(buffer->next)) {
            buffer->data.insert(buffer->data.end(), p->second.begin(), p->second.end());
            buffer->parts.erase(p);
            ++buffer->next;
        }
    } else {
        buffer->parts.emplace(index, std::move(early));
    }
    ++buffer->received;
    // buffered_bytes_ equals the sum of `bytes` over the table, so the two must change together.
    buffer->bytes += piece_len;
    buffered_bytes_ += piece_len;
    // Early pieces count as received and repeats do not get this far, so reaching the total means
    // that each index is present.
    if (buffer->received < buffer->total) return std::optional<Bytes>{};

    // Every piece is in: the last one to arrive completed the run in `data`.
    Bytes joined = std::move(buffer->data);
    // Must come before the erase, which destroys what `buffer` points to.
    buffered_bytes_ -= buffer->bytes;
    fragments_.erase(id);
    return std::optional<Bytes>(std::move(joined));
}

}  // namespace quarn::core::crypto
