#pragma once
// The login proof: a client shows that it knows the server's secret key by answering the server's
// nonce with HMAC-SHA256 keyed by the key's hash. The server needs only the hash.

#include <optional>
#include <string>
#include <string_view>

namespace quarn::common {

// Versioned label in front of the nonce; the server and the application must agree on it.
inline constexpr std::string_view kSecretKeyProofPrefix = "quarn-secret-key-proof-v1:";

// Lower-case hex SHA-256 of the key without surrounding white space.
std::string hash_secret_key(std::string_view key);
// Lower-case hex HMAC-SHA256 over prefix + nonce, keyed by the 64 characters of the trimmed hash.
std::string secret_key_challenge_response_from_hash(std::string_view key_hash, std::string_view nonce);
std::string secret_key_challenge_response(std::string_view key, std::string_view nonce);
// Trims both and compares in time that depends only on their length; an absent proof never passes.
bool verify_secret_key_challenge_response(std::string_view expected,
                                          std::optional<std::string_view> received);

}  // namespace quarn::common
