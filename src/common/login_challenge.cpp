#include "common/login_challenge.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <stdexcept>

#include "common/unicode_trim.hpp"

namespace quarn::common {
namespace {

std::string to_hex(const unsigned char* data, std::size_t len) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(len * 2, '\0');
    for (std::size_t i = 0; i < len; ++i) {
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 0x0F];
    }
    return out;
}

}  // namespace

std::string hash_secret_key(std::string_view key) {
    const std::string_view trimmed = trim_unicode_whitespace(key);
    std::array<unsigned char, 32> digest{};
    unsigned int len = 0;
    if (EVP_Digest(trimmed.data(), trimmed.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available from OpenSSL");
    return to_hex(digest.data(), len);
}

std::string secret_key_challenge_response_from_hash(std::string_view key_hash, std::string_view nonce) {
    const std::string_view hmac_key = trim_unicode_whitespace(key_hash);
    std::string message;
    message.reserve(kSecretKeyProofPrefix.size() + nonce.size());
    message.append(kSecretKeyProofPrefix).append(nonce);
    std::array<unsigned char, 32> mac{};
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), hmac_key.data(), static_cast<int>(hmac_key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(),
             &len) == nullptr)
        throw std::runtime_error("HMAC-SHA256 is not available from OpenSSL");
    return to_hex(mac.data(), len);
}

std::string secret_key_challenge_response(std::string_view key, std::string_view nonce) {
    return secret_key_challenge_response_from_hash(hash_secret_key(key), nonce);
}

bool verify_secret_key_challenge_response(std::string_view expected,
                                          std::optional<std::string_view> received) {
    if (!received) return false;
    const std::string_view a = trim_unicode_whitespace(expected);
    const std::string_view b = trim_unicode_whitespace(*received);
    if (a.size() != b.size()) return false;
    // No early exit: the time taken must not tell where the proofs first differ.
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = diff | static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^
                                                 static_cast<unsigned char>(b[i]));
    return diff == 0;
}

}  // namespace quarn::common
