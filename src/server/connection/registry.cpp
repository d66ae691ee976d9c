#include "server/connection/registry.hpp"

#include "server/connection/limits.hpp"

namespace quarn::server::connection {

void AuthFailureRecord::prune(Clock::time_point now) {
    if (now - Clock::time_point::min() < kFailureWindow) return;  // the window start cannot be represented
    const auto horizon = now - kFailureWindow;
    while (!failures.empty() && failures.front() < horizon)
        failures.pop_front();
}

std::string token_log_id(std::string_view token) {
    return std::string(token.substr(0, 8));
}

void ConnectionRegistry::register_primary(const std::string& token, std::string peer_ip) {
    auto [sender, receiver] = common::async::make_watch<bool>(true);
    std::optional<PrimaryEntry> replaced;
    {
        std::lock_guard lock(tokens_mutex_);
        if (auto it = tokens_.find(token); it != tokens_.end()) replaced = std::move(it->second);
        tokens_.insert_or_assign(token, PrimaryEntry{std::move(sender), std::move(peer_ip)});
    }
    // The replaced sender is dropped outside the lock; its receivers see the sender gone.
}

std::optional<common::async::WatchReceiver<bool>> ConnectionRegistry::validate_child(
    const std::string& token) {
    std::lock_guard lock(tokens_mutex_);
    auto it = tokens_.find(token);
    if (it == tokens_.end() || !*it->second.alive.borrow()) return std::nullopt;
    return it->second.alive.subscribe();
}

void ConnectionRegistry::release_primary(const std::string& token) {
    std::optional<PrimaryEntry> entry;
    {
        std::lock_guard lock(tokens_mutex_);
        if (auto it = tokens_.find(token); it != tokens_.end()) {
            entry = std::move(it->second);
            tokens_.erase(it);
        }
    }
    if (entry) entry->alive.send(false);
}

bool ConnectionRegistry::has_token(const std::string& token) {
    std::lock_guard lock(tokens_mutex_);
    return tokens_.contains(token);
}

std::size_t ConnectionRegistry::token_count() {
    std::lock_guard lock(tokens_mutex_);
    return tokens_.size();
}

bool ConnectionRegistry::is_auth_limited_at(const std::string& source, Clock::time_point now) const {
    std::lock_guard lock(failures_mutex_);
    auto it = failures_.find(source);
    return it != failures_.end() && it->second.locked_until && *it->second.locked_until > now;
}

void ConnectionRegistry::record_failure_at(const std::string& source, Clock::time_point now) {
    std::lock_guard lock(failures_mutex_);
    if (failures_.size() >= kFailureTableCapacity) {
        for (auto it = failures_.begin(); it != failures_.end();) {
            auto& record = it->second;
            record.prune(now);
            const bool locked = record.locked_until && *record.locked_until > now;
            if (record.failures.empty() && !locked)
                it = failures_.erase(it);
            else
                ++it;
        }
        while (failures_.size() >= kFailureTableCapacity) {
            auto oldest = failures_.begin();
            for (auto it = failures_.begin(); it != failures_.end(); ++it) {
                const auto& candidate = it->second.last_failure;
                const auto& best = oldest->second.last_failure;
                if (best && (!candidate || *candidate < *best)) oldest = it;
            }
            failures_.erase(oldest);
        }
    }
    auto& record = failures_[source];
    record.prune(now);
    record.last_failure = now;
    record.failures.push_back(now);
    if (record.failures.size() >= kFailuresForLockout) record.locked_until = now + kLockoutDuration;
}

void ConnectionRegistry::clear_failures(const std::string& source) {
    std::lock_guard lock(failures_mutex_);
    failures_.erase(source);
}

std::size_t ConnectionRegistry::failure_record_count() const {
    std::lock_guard lock(failures_mutex_);
    return failures_.size();
}

bool ConnectionRegistry::has_failure_record(const std::string& source) const {
    std::lock_guard lock(failures_mutex_);
    return failures_.contains(source);
}

}  // namespace quarn::server::connection
