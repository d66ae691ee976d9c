#pragma once
// One-time tickets and reusable grants that a browser exchanges for a session cookie, and the helpers
// that read and rewrite a request target's query. One process-wide table guards the Web UI; every
// hosted folder has its own. Nothing here is persisted.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/expected.hpp"

namespace quarn::server::web {

class HttpAccess {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;

    // A table holds at most this many of each; a new one pushes out the oldest.
    static constexpr std::size_t kMaxGrants = 1000;
    static constexpr std::size_t kMaxSessions = 10000;
    static constexpr std::size_t kTokenLength = 48;

    // `clock` defaults to the monotonic clock; tests pass their own.
    HttpAccess(std::string cookie_name, std::uint64_t session_lifetime_secs, Clock clock = {});

    // A new grant for `owner`, expiring after `lifetime` when one is given.
    std::string issue_grant(std::string owner, std::optional<std::chrono::seconds> lifetime, bool one_time);
    // A new session token for a valid grant (a one-time grant is used up), else nothing.
    std::optional<std::string> exchange_grant(std::string_view token);
    // The Set-Cookie value for a session token.
    std::string session_cookie(std::string_view token, bool secure) const;
    // Whether the first cookie of this table's name in a Cookie header names a live session.
    bool has_valid_cookie(const std::string* cookie_header);
    // Drops every grant and session of an owner.
    void revoke_owner(std::string_view owner);

    const std::string& cookie_name() const { return cookie_name_; }
    std::size_t grant_count() const;
    std::size_t session_count() const;

private:
    struct Grant {
        std::string owner;
        std::optional<TimePoint> expiry;
        bool one_time = false;
        std::uint64_t sequence = 0;
    };
    struct Session {
        std::string owner;
        TimePoint expiry;
        std::uint64_t sequence = 0;
    };
    TimePoint now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

    const std::string cookie_name_;
    const std::uint64_t lifetime_secs_;
    const Clock clock_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Grant> grants_;
    std::unordered_map<std::string, Session> sessions_;
    std::uint64_t sequence_ = 0;
};

// The Web UI's table: cookie "quarn_settings_session", sessions of 12 hours.
HttpAccess& settings_access();
// A one-time Web UI ticket valid for 60 s, owned by `owner` ("local-tray", a client's token, ...).
expected<std::string, std::string> issue_settings_ticket(const std::string& owner);
// Drops the Web UI tickets and sessions of an owner (a primary connection that closed).
void revoke_web_access(const std::string& owner);
// The first 8 characters of a token or owner, for logs.
std::string_view log_prefix(std::string_view token);

// ---- Query helpers --------------------------------------------------------------------------------

// "%XX" decoded, "+" as a space, an incomplete escape kept as it is; invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view text);
// The decoded value of the first query parameter of that name ("" for a piece without "=").
std::optional<std::string> query_param(std::string_view target, std::string_view name);
// The target without every parameter of that name.
std::string without_query_param(std::string_view target, std::string_view name);

}  // namespace quarn::server::web
