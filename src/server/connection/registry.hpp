#pragma once
// ConnectionRegistry: what all client connections of one server share. The child-token table maps a
// primary connection's auth token to its alive signal, so that the primary's terminal, debug and
// request connections close with it. The auth-failure table counts failed logins per source (address,
// and the user of a peer on this machine) and locks a source out for a while after repeated failures.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/async/watch.hpp"

namespace quarn::server::connection {

using Clock = std::chrono::steady_clock;

struct AuthFailureRecord {
    std::deque<Clock::time_point> failures;  // within the window, oldest first
    std::optional<Clock::time_point> last_failure;
    std::optional<Clock::time_point> locked_until;

    // Drops failures older than the window; one exactly at the window's edge stays.
    void prune(Clock::time_point now);
};

// The first 8 characters of a token: the only form in which tokens reach the log.
std::string token_log_id(std::string_view token);

class ConnectionRegistry {
public:
    // ---- child tokens ----
    // Records a primary's token with a new alive signal (true), replacing an entry under the same token.
    void register_primary(const std::string& token, std::string peer_ip);
    // A receiver of the primary's alive signal, or nothing when the token is unknown or its primary gone.
    std::optional<common::async::WatchReceiver<bool>> validate_child(const std::string& token);
    // Removes the token and turns its signal false, which closes the primary's children.
    void release_primary(const std::string& token);
    bool has_token(const std::string& token);
    std::size_t token_count();

    // ---- authentication failures, by source (auth_source_key: the address, and the local user) ----
    // True while the source is locked out.
    bool is_auth_limited(const std::string& source) const { return is_auth_limited_at(source, Clock::now()); }
    bool is_auth_limited_at(const std::string& source, Clock::time_point now) const;
    void record_failure(const std::string& source) { record_failure_at(source, Clock::now()); }
    void record_failure_at(const std::string& source, Clock::time_point now);
    // A successful handshake forgets the source's failures.
    void clear_failures(const std::string& source);
    std::size_t failure_record_count() const;
    bool has_failure_record(const std::string& source) const;

private:
    struct PrimaryEntry {
        common::async::WatchSender<bool> alive;
        std::string peer_ip;
    };
    std::mutex tokens_mutex_;
    std::unordered_map<std::string, PrimaryEntry> tokens_;

    mutable std::mutex failures_mutex_;
    std::unordered_map<std::string, AuthFailureRecord> failures_;
};

}  // namespace quarn::server::connection
