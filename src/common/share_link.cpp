/*
 * Packs a server's address, key and optional certificate text into a prefixed link, or a key alone
 * into a QR text, and reads both back. Encoding writes the payload as JSON, pads and enciphers it
 * in chained 8-byte blocks, and puts the prefix and the nonce in front as text. Decoding runs the
 * same steps backwards and gives nullopt for input it can't use. Both sides must hold the same
 * ShareKey, which share_key_setting reads from the environment or takes from the default. The
 * functions here keep no state between calls.
 */
#include "common/share_link.hpp"

#include <openssl/rand.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/secrets/secrets.hpp"
#include "common/unicode_trim.hpp"
#include "core/json/writer.hpp"
#include "core/utf8.hpp"

namespace quarn::common::share_link {

namespace {

constexpr std::uint32_t kDelta = 0x9E3779B9;
// Part of the link format: encipher and decipher must agree on it, and changing it makes existing
// links unreadable.
constexpr int kCycles = 32;

// Splits the 16 key bytes into four big-endian words, so the result does not depend on the
// machine's byte order.
std::array<std::uint32_t, 4> key_words(const ShareKey& key) {
    return {be_word(key, 0), be_word(key, 4), be_word(key, 8), be_word(key, 12)};
}

// XTEA on one block, held as two words and changed in place. Each half step alters one word using
// only the other one, which is what lets decipher undo it. Unsigned overflow is intended
// throughout.
void encipher(std::uint32_t& v0, std::uint32_t& v1, const std::array<std::uint32_t, 4>& k) {
    std::uint32_t sum = 0;
    for (int i = 0; i < kCycles; ++i) {
        v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k[sum & 3]);
        // Moves between the two half steps, so they use different sums and, mostly, different key
        // words.
        sum += kDelta;
        v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k[(sum >> 11) & 3]);
    }
}

// Performs the steps of encipher in exactly the reverse order, subtracting where it added.
void decipher(std::uint32_t& v0, std::uint32_t& v1, const std::array<std::uint32_t, 4>& k) {
    // The sum encipher ends with, reduced to 32 bits: 32 times kDelta wraps to 0xC6EF3720.
    std::uint32_t sum = kDelta * static_cast<std::uint32_t>(kCycles);
    for (int i = 0; i < kCycles; ++i) {
        v1 -= (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k[(sum >> 11) & 3]);
        sum -= kDelta;
        v0 -= (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k[sum & 3]);
    }
}

std::string scrambled_text(std::string_view prefix, std::string_view plaintext, const ShareKey& key,
                           const ShareNonce& nonce) {
    return std::string(prefix) + encode_hex(nonce) + ":" + encode_hex(scramble(plaintext, nonce, key));
}

// The plaintext of "{prefix}{16 hex}:{16n hex}"; further ':' pieces are ignored.
std::optional<std::string> unscramble_text(std::string_view text, std::string_view prefix,
                                           const ShareKey& key) {
    text = common::trim_unicode_whitespace(text);
    if (!text.starts_with(prefix)) return std::nullopt;
    text.remove_prefix(prefix.size());
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view nonce_text = text.substr(0, colon);
    std::string_view cipher_text = text.substr(colon + 1);
    // With no further colon find returns npos and substr keeps the whole text.
    cipher_text = cipher_text.substr(0, cipher_text.find(':'));
    // 16 hex digits are the 8 nonce bytes, and each 16 digits of ciphertext are one block. The
    // nonce length also bounds the copy into the fixed array below.
    if (nonce_text.size() != 16 || cipher_text.empty() || cipher_text.size() % 16 != 0) return std::nullopt;
    auto nonce_bytes = common::secrets::decode_hex(nonce_text);
    auto cipher_bytes = common::secrets::decode_hex(cipher_text);
    if (!nonce_bytes || !cipher_bytes) return std::nullopt;
    ShareNonce nonce{};
    std::copy(nonce_bytes->begin(), nonce_bytes->end(), nonce.begin());
    return unscramble(*cipher_bytes, nonce, key);
}

}  // namespace

ShareKey default_share_key() {
    constexpr std::string_view kText = "PlumeGateSeal07";
    // Zero-filled first, so key bytes beyond the text have a defined value.
    ShareKey key{};
    std::copy(kText.begin(), kText.end(), key.begin());
    return key;
}

expected<ShareKey, std::string> share_key_setting() {
    const char* value = std::getenv(kShareKeyVariable);
    // An unset variable, or one that isn't valid UTF-8, selects the default key. One that is set
    // but empty does not: it decodes to zero bytes and gives the error below.
    if (!value || !core::valid_utf8(value)) return default_share_key();
    auto bytes = common::secrets::decode_hex(common::trim_unicode_whitespace(value));
    if (!bytes || bytes->size() != 16)
        return unexpected(std::string(kShareKeyVariable) + " must hold 32 hexadecimal digits (16 bytes).");
    ShareKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

std::string encode_hex(std::span<const std::uint8_t> bytes) {
    return common::secrets::encode_hex(bytes);
}

// Reads four bytes, the first being the highest: 01 02 03 04 gives 0x01020304. The caller must
// make sure that offset + 3 is inside the span. Widening before the shift keeps the arithmetic
// unsigned.
std::uint32_t be_word(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
           (std::uint32_t{bytes[offset + 2]} << 8) | std::uint32_t{bytes[offset + 3]};
}

// The inverse of be_word, with the same demand on the offset; the casts keep the low 8 bits of
// each shifted value.
void write_be_word(std::uint32_t value, std::span<std::uint8_t> bytes, std::size_t offset) {
    bytes[offset] = static_cast<std::uint8_t>(value >> 24);
    bytes[offset + 1] = static_cast<std::uint8_t>(value >> 16);
    bytes[offset + 2] = static_cast<std::uint8_t>(value >> 8);
    bytes[offset + 3] = static_cast<std::uint8_t>(value);
}

std::vector<std::uint8_t> scramble(std::string_view plaintext, const ShareNonce& nonce, const ShareKey& key) {
    // Between 1 and 8, never 0: 13 bytes get three bytes of value 3, and 16 bytes get a full block
    // of eights. The last byte therefore always tells unscramble how much to remove.
    const std::size_t pad = 8 - plaintext.size() % 8;
    std::vector<std::uint8_t> data(plaintext.begin(), plaintext.end());
    data.insert(data.end(), pad, static_cast<std::uint8_t>(pad));
    const auto k = key_words(key);
    std::array<std::uint8_t, 8> chain = nonce;
    for (std::size_t block = 0; block < data.size(); block += 8) {
        std::span<std::uint8_t> b(data.data() + block, 8);
        // Mixing in the previous ciphertext block, or the nonce for the first, makes equal
        // plaintext blocks come out differently.
        for (std::size_t i = 0; i < 8; ++i)
            b[i] ^= chain[i];
        std::uint32_t v0 = be_word(b, 0), v1 = be_word(b, 4);
        encipher(v0, v1, k);
        write_be_word(v0, b, 0);
        write_be_word(v1, b, 4);
        // Has to follow the write-back, as the next block is chained to the enciphered bytes.
        std::copy(b.begin(), b.end(), chain.begin());
    }
    return data;
}

std::optional<std::string> unscramble(std::span<const std::uint8_t> ciphertext, const ShareNonce& nonce,
                                      const ShareKey& key) {
    // scramble never produces an empty result, and the loop below reads whole blocks.
    if (ciphertext.empty() || ciphertext.size() % 8 != 0) return std::nullopt;
    const auto k = key_words(key);
    std::string plain(ciphertext.size(), '\0');
    std::array<std::uint8_t, 8> chain = nonce;
    for (std::size_t block = 0; block < ciphertext.size(); block += 8) {
        std::uint32_t v0 = be_word(ciphertext, block), v1 = be_word(ciphertext, block + 4);
        decipher(v0, v1, k);
        std::array<std::uint8_t, 8> b{};
        write_be_word(v0, b, 0);
        write_be_word(v1, b, 4);
        // The chain value is removed after deciphering, the reverse of the order in scramble.
        for (std::size_t i = 0; i < 8; ++i)
            plain[block + i] = static_cast<char>(b[i] ^ chain[i]);
        // Chains on the ciphertext just read, not on the recovered text.
        std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(block),
                  ciphertext.begin() + static_cast<std::ptrdiff_t>(block + 8), chain.begin());
    }
    // Only the last byte is consulted; a count outside 1 to 8 can't come from scramble and is
    // rejected.
    const auto pad = static_cast<std::uint8_t>(plain.back());
    if (pad < 1 || pad > 8 || pad > plain.size()) return std::nullopt;
    plain.resize(plain.size() - pad);
    return plain;
}

std::string share_payload_json(const SharePayload& payload) {
    std::string out;
    core::json::Writer w(out);
    w.begin_object();
    w.key("type");
    w.string("ostrel-terminal-server");
    w.key("name");
    w.string(payload.name);
    w.key("host");
    w.string(payload.host);
    w.key("port");
    // Written as a JSON number, which decode_share_link requires; it refuses a port given as a
    // string.
    w.unsigned_integer(payload.port);
    w.key("secret_key");
    w.string(payload.secret_key);
    // An absent and an empty certificate both leave the member out, so a reader can't tell them
    // apart.
    if (payload.ca_pem && !payload.ca_pem->empty()) {
        w.key("ca_pem");
        w.string(*payload.ca_pem);
    }
    w.end_object();
    return out;
}

ShareNonce random_nonce() {
    ShareNonce nonce{};
    // Throws on failure, so the encoders that draw their own nonce can throw as well.
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
        throw std::runtime_error("the system's random source failed");
    return nonce;
}

// With the nonce given, the result is fixed by the arguments, so equal inputs yield the same link.
std::string encode_share_link(const SharePayload& payload, const ShareKey& key, const ShareNonce& nonce) {
    return scrambled_text(kShareLinkPrefix, share_payload_json(payload), key, nonce);
}

std::string encode_share_link(const SharePayload& payload, const ShareKey& key) {
    return encode_share_link(payload, key, random_nonce());
}

std::optional<ShareLink> decode_share_link(std::string_view text, const ShareKey& key) {
    auto plain = unscramble_text(text, kShareLinkPrefix, key);
    if (!plain) return std::nullopt;
    boost::system::error_code ec;
    // The error code overload reports malformed JSON through ec instead of throwing.
    const boost::json::value document = boost::json::parse(*plain, ec);
    if (ec || !document.is_object()) return std::nullopt;
    const auto& object = document.as_object();
    const auto* host = object.if_contains("host");
    const auto* port = object.if_contains("port");
    // Host and port are mandatory; the "type" and "name" members are not examined.
    if (!host || !host->is_string() || host->as_string().empty() || !port) return std::nullopt;
    std::uint64_t port_value = 0;
    // Boost.JSON stores an integer as signed when it fits, so a port such as 443 arrives through
    // the int64 branch. The unsigned case holds larger values, which the range test below turns
    // away. A fraction such as 443.0 is a double and is refused.
    if (port->is_uint64()) {
        port_value = port->as_uint64();
    } else if (port->is_int64() && port->as_int64() > 0) {
        port_value = static_cast<std::uint64_t>(port->as_int64());
    } else {
        return std::nullopt;
    }
    if (port_value == 0 || port_value > 65535) return std::nullopt;
    const std::string host_text(host->as_string());
    ShareLink link;
    const bool bracket = host_text.find(':') != std::string::npos;
    link.address =
        "wss://" + (bracket ? "[" + host_text + "]" : host_text) + ":" + std::to_string(port_value);
    // Optional: a missing member, or one that isn't a string, leaves the field at its default
    // without failing the link.
    if (const auto* secret = object.if_contains("secret_key"); secret && secret->is_string())
        link.secret_key = std::string(secret->as_string());
    if (const auto* ca = object.if_contains("ca_pem"); ca && ca->is_string())
        link.ca_pem = std::string(ca->as_string());
    return link;
}

std::string encode_qr_secret(std::string_view secret_key, const ShareKey& key) {
    // No key gives no text; scrambling an empty string would still produce a block of padding.
    if (secret_key.empty()) return {};
    return scrambled_text(kQrSecretPrefix, secret_key, key, random_nonce());
}

// Uses its own prefix, so a share link passed here is turned down unless the two prefixes match.
std::optional<std::string> decode_qr_secret(std::string_view text, const ShareKey& key) {
    return unscramble_text(text, kQrSecretPrefix, key);
}

}  // namespace quarn::common::share_link
