#pragma once
// The supervisor's HTTPS requests to the speech companion (libcurl, blocking: callers use the blocking
// pool). The companion's certificate is its own, signed by no one: a request either pins the SHA-256 of
// the peer's public key (DER SubjectPublicKeyInfo) or, before a pin exists, reports the key it saw so
// that the supervisor can pin it. No proxy, no redirects.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/expected.hpp"

namespace quarn::server::voice {

using KeyDigest = std::array<std::uint8_t, 32>;

struct CompanionRequest {
    std::string method = "GET";  // GET, POST or PUT
    std::string url;
    std::optional<std::string> token;  // sent as "Authorization: Bearer <token>"
    std::chrono::milliseconds timeout = std::chrono::seconds(180);
    std::optional<KeyDigest> pin;  // the key the peer must present
    std::string body;              // POST and PUT
    std::optional<std::string> content_type;
};

struct CompanionResponse {
    long status = 0;
    std::string body;
    std::optional<KeyDigest> peer_key;  // what the peer presented, when a TLS session was seen
};

struct CompanionError {
    enum class Kind { Transport, Timeout, IdentityChanged };
    Kind kind = Kind::Transport;
    std::string text;
};

// Larger bodies fail the request: the companion's answers are small JSON texts.
inline constexpr std::size_t kMaxCompanionBody = std::size_t{1} << 20;

expected<CompanionResponse, CompanionError> companion_request(const CompanionRequest& request);

// "sha256//<base64>", the form libcurl's CURLOPT_PINNEDPUBLICKEY takes.
std::string pinned_key_text(const KeyDigest& digest);

}  // namespace quarn::server::voice
