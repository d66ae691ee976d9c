#pragma once
// Share links ("kelshare1:") and scrambled QR secrets ("kelqr1:"): a server's address, port, secret key
// and optionally its CA certificate, scrambled with XTEA (32 cycles) in CBC mode under a 16-byte key that
// the server, the Web UI and the desktop client share. The scrambling keeps the secret out of plain
// sight in a pasted link; it is not a protection against someone who has the program.
//
// The key is a setting: QUARN_SHARE_LINK_KEY (32 hex digits) when set, else the built-in default
// ("PlumeGateSeal07" and a zero byte), which every build uses unless told otherwise.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"

namespace quarn::common::share_link {

using ShareKey = std::array<std::uint8_t, 16>;
using ShareNonce = std::array<std::uint8_t, 8>;

inline constexpr std::string_view kShareLinkPrefix = "kelshare1:";
inline constexpr std::string_view kQrSecretPrefix = "kelqr1:";
inline constexpr const char* kShareKeyVariable = "QUARN_SHARE_LINK_KEY";

ShareKey default_share_key();
// The default key, or the variable's value; an error when it is set but not 32 hex digits.
expected<ShareKey, std::string> share_key_setting();

std::string encode_hex(std::span<const std::uint8_t> bytes);
std::uint32_t be_word(std::span<const std::uint8_t> bytes, std::size_t offset);
void write_be_word(std::uint32_t value, std::span<std::uint8_t> bytes, std::size_t offset);

// CBC over XTEA with padding to whole 8-byte blocks (p bytes of value p, a full block when aligned).
std::vector<std::uint8_t> scramble(std::string_view plaintext, const ShareNonce& nonce, const ShareKey& key);
// The inverse; nothing when the length is not a non-zero multiple of 8 or the padding byte is not 1..8.
std::optional<std::string> unscramble(std::span<const std::uint8_t> ciphertext, const ShareNonce& nonce,
                                      const ShareKey& key);

struct SharePayload {
    std::string name;
    std::string host;  // without brackets
    std::uint16_t port = 0;
    std::string secret_key;
    std::optional<std::string> ca_pem;  // the Web UI's links carry the CA certificate
};

// {"type":"ostrel-terminal-server","name":...,"host":...,"port":...,"secret_key":...[,"ca_pem":...]}
std::string share_payload_json(const SharePayload& payload);

ShareNonce random_nonce();
std::string encode_share_link(const SharePayload& payload, const ShareKey& key, const ShareNonce& nonce);
std::string encode_share_link(const SharePayload& payload, const ShareKey& key);

struct ShareLink {
    std::string address;     // "wss://{host}:{port}", an IPv6 host in brackets
    std::string secret_key;  // "" when absent
    std::string ca_pem;      // "" when absent
};
// Nothing when the text is not a share link made with this key.
std::optional<ShareLink> decode_share_link(std::string_view text, const ShareKey& key);

// "kelqr1:{nonce}:{ciphertext}" of the key's text; "" for an empty key.
std::string encode_qr_secret(std::string_view secret_key, const ShareKey& key);
std::optional<std::string> decode_qr_secret(std::string_view text, const ShareKey& key);

}  // namespace quarn::common::share_link
