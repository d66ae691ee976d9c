#include "server/web/access.hpp"

#include <algorithm>

#include "common/secrets/secrets.hpp"
#include "common/unicode_trim.hpp"
#include "core/utf8.hpp"

namespace quarn::server::web {

namespace {

// Removes the entry with the smallest sequence number.
template <class Map>
void drop_oldest(Map& map) {
    auto oldest = std::min_element(map.begin(), map.end(), [](const auto& a, const auto& b) {
        return a.second.sequence < b.second.sequence;
    });
    if (oldest != map.end()) map.erase(oldest);
}

}  // namespace

HttpAccess::HttpAccess(std::string cookie_name, std::uint64_t session_lifetime_secs, Clock clock)
    : cookie_name_(std::move(cookie_name)), lifetime_secs_(session_lifetime_secs), clock_(std::move(clock)) {}

std::string HttpAccess::issue_grant(std::string owner, std::optional<std::chrono::seconds> lifetime,
                                    bool one_time) {
    std::string token = common::secrets::generate_random_token(kTokenLength);
    Grant grant{std::move(owner), std::nullopt, one_time, 0};
    if (lifetime) grant.expiry = now() + *lifetime;
    std::lock_guard lock(mutex_);
    grant.sequence = ++sequence_;
    grants_.insert_or_assign(token, std::move(grant));
    if (grants_.size() > kMaxGrants) drop_oldest(grants_);
    return token;
}

std::optional<std::string> HttpAccess::exchange_grant(std::string_view token) {
    const TimePoint at = now();
    std::lock_guard lock(mutex_);
    std::erase_if(grants_,
                  [at](const auto& entry) { return entry.second.expiry && *entry.second.expiry <= at; });
    std::erase_if(sessions_, [at](const auto& entry) { return entry.second.expiry <= at; });
    auto it = grants_.find(std::string(token));
    if (it == grants_.end()) return std::nullopt;
    std::string owner = it->second.owner;
    if (it->second.one_time) grants_.erase(it);
    std::string session = common::secrets::generate_random_token(kTokenLength);
    sessions_.insert_or_assign(
        session, Session{std::move(owner), at + std::chrono::seconds(lifetime_secs_), ++sequence_});
    if (sessions_.size() > kMaxSessions) drop_oldest(sessions_);
    return session;
}

std::string HttpAccess::session_cookie(std::string_view token, bool secure) const {
    std::string value = cookie_name_;
    value += '=';
    value += token;
    if (secure) value += "; Secure";
    value += "; HttpOnly; SameSite=Strict; Path=/; Max-Age=";
    value += std::to_string(lifetime_secs_);
    return value;
}

bool HttpAccess::has_valid_cookie(const std::string* cookie_header) {
    if (!cookie_header) return false;
    std::string_view rest = *cookie_header;
    while (true) {
        const std::size_t semicolon = rest.find(';');
        const std::string_view piece = common::trim_ascii_whitespace(rest.substr(0, semicolon));
        const std::size_t equals = piece.find('=');
        if (equals != std::string_view::npos && piece.substr(0, equals) == cookie_name_) {
            const std::string value(piece.substr(equals + 1));
            const TimePoint at = now();
            std::lock_guard lock(mutex_);
            auto it = sessions_.find(value);
            if (it == sessions_.end()) return false;
            if (at < it->second.expiry) return true;
            sessions_.erase(it);
            return false;
        }
        if (semicolon == std::string_view::npos) return false;
        rest.remove_prefix(semicolon + 1);
    }
}

void HttpAccess::revoke_owner(std::string_view owner) {
    std::lock_guard lock(mutex_);
    std::erase_if(grants_, [owner](const auto& entry) { return entry.second.owner == owner; });
    std::erase_if(sessions_, [owner](const auto& entry) { return entry.second.owner == owner; });
}

std::size_t HttpAccess::grant_count() const {
    std::lock_guard lock(mutex_);
    return grants_.size();
}

std::size_t HttpAccess::session_count() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

HttpAccess& settings_access() {
    static HttpAccess table("quarn_settings_session", 43200);
    return table;
}

expected<std::string, std::string> issue_settings_ticket(const std::string& owner) {
    try {
        return settings_access().issue_grant(owner, std::chrono::seconds(60), true);
    } catch (const std::exception& error) {
        return unexpected(std::string(error.what()));
    }
}

void revoke_web_access(const std::string& owner) {
    settings_access().revoke_owner(owner);
}

std::string_view log_prefix(std::string_view token) {
    return token.substr(0, std::min<std::size_t>(token.size(), 8));
}

// ---- Query helpers --------------------------------------------------------------------------------

std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const int high = common::secrets::from_hex_nibble(text[i + 1]);
            const int low = common::secrets::from_hex_nibble(text[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes.push_back(static_cast<char>(high << 4 | low));
                i += 2;
                continue;
            }
        }
        bytes.push_back(c == '+' ? ' ' : c);
    }
    return core::lossy_utf8(bytes);
}

namespace {

// Calls `visit(piece, decoded key, decoded value)` for each "&" piece of the target's query until it
// returns false.
template <class Visit>
void for_each_query_piece(std::string_view query, Visit visit) {
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        const std::size_t equals = piece.find('=');
        const std::string_view key = piece.substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
        if (!visit(piece, key, value)) return;
        if (amp == std::string_view::npos) return;
        query.remove_prefix(amp + 1);
    }
}

}  // namespace

std::optional<std::string> query_param(std::string_view target, std::string_view name) {
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    std::optional<std::string> found;
    for_each_query_piece(target.substr(question + 1),
                         [&](std::string_view, std::string_view key, std::string_view value) {
                             if (percent_decode(key) != name) return true;
                             found = percent_decode(value);
                             return false;
                         });
    return found;
}

std::string without_query_param(std::string_view target, std::string_view name) {
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos) return std::string(target);
    std::string kept;
    bool any = false;
    for_each_query_piece(target.substr(question + 1),
                         [&](std::string_view piece, std::string_view key, std::string_view) {
                             if (percent_decode(key) == name) return true;
                             if (any) kept += '&';
                             kept += piece;
                             any = true;
                             return true;
                         });
    std::string out(target.substr(0, question));
    if (any) out += '?' + kept;
    return out;
}

}  // namespace quarn::server::web
