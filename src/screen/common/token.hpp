#pragma once
// Access grants of the media handshake: the table of granted tokens, the search for the grant whose
// token opens an HS1, and its one-shot consumption. Also the HS1 body and the handshake rate limiter.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "screen/common/crypto.hpp"

namespace quarn::screen::common::token {

using Clock = std::chrono::steady_clock;
using crypto::Bytes;
using crypto::Token;

inline constexpr std::size_t kMaxGrants = 1024;

// An IP address without a port, compared as stored: an IPv4 address differs from its IPv4-mapped IPv6
// form.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
    static std::optional<IpAddress> parse(std::string_view text);
    auto operator<=>(const IpAddress&) const = default;
};

// Where a viewer's own window is: its X display and the host it runs on.
struct ViewerScreen {
    std::string display;
    std::string host;
    bool operator==(const ViewerScreen&) const = default;
};

struct Grant {
    std::vector<std::string> sources;
    std::string label;
    Clock::time_point expires;
    bool used = false;
    std::optional<IpAddress> client_address;
    std::optional<ViewerScreen> viewer;
};

struct GrantTable {
    std::map<Token, Grant> grants;
    std::optional<Clock::time_point> last_cleanup;
    // Unless forced, at most once a second: removes used grants and those expired at now.
    void cleanup(Clock::time_point now, bool force);
};

class TokenAuthorizer;

struct Hs1Candidate {
    Grant grant;
    Bytes body;
    Token token;
    // Consumes the grant once: a clone of it when it still exists, unused and unexpired; else nothing.
    std::function<std::optional<Grant>(Clock::time_point now)> commit;
};

// The grant table shared by the control socket and the handshake. Create it with make_shared: a
// candidate's commit holds it weakly.
class TokenAuthorizer : public std::enable_shared_from_this<TokenAuthorizer> {
public:
    // False when the table is full (1024) and the token is not in it.
    bool grant_inner(const Token& token, std::vector<std::string> sources, std::string label,
                     std::chrono::nanoseconds ttl, std::optional<IpAddress> client_address,
                     Clock::time_point now = Clock::now(), std::optional<ViewerScreen> viewer = std::nullopt);
    void revoke(const Token& token);
    // Removes every grant whose label is exactly `label`; how many went.
    std::size_t revoke_label(const std::string& label);
    std::size_t size() const;

    // The grant whose token opens the HS1 datagram; the trial decryptions run outside the lock.
    std::optional<Hs1Candidate> hs1_candidate(std::span<const std::uint8_t> hs1,
                                              Clock::time_point now = Clock::now());

private:
    std::optional<Grant> commit(const Token& token, Clock::time_point now);

    mutable std::mutex mutex_;
    GrantTable table_;
};

struct Hs1Body {
    std::uint8_t version = 0;
    std::uint32_t peer_cid = 0;
    std::uint8_t os = 0;
    std::vector<std::string> sources;
};
// Exact length: a spec running past the end or bytes after the last one reject the body.
std::optional<Hs1Body> decode_hs1_body(std::span<const std::uint8_t> body);
Bytes encode_hs1_body(const Hs1Body& body);

// Handshake attempts per second: at most 128 in all and 8 per IP address, with at most 4096 addresses
// remembered.
class HandshakeRateLimiter {
public:
    static constexpr std::uint32_t kGlobalPerSecond = 128;
    static constexpr std::uint32_t kPerAddressPerSecond = 8;
    static constexpr std::size_t kMaxAddresses = 4095;

    bool allow(const IpAddress& address, Clock::time_point now);

private:
    struct Window {
        Clock::time_point start;
        std::uint32_t count = 0;
    };
    struct Hash {
        std::size_t operator()(const IpAddress& a) const;
    };
    static bool count_in(Window& w, Clock::time_point now, std::uint32_t limit);

    std::optional<Window> global_;
    std::unordered_map<IpAddress, Window, Hash> per_address_;
};

}  // namespace quarn::screen::common::token
