/*
 * Keeps expiring, one-shot grants in a mutex-guarded table and finds the one whose token decrypts
 * an HS1 datagram. hs1_candidate tries the tokens on a copy and hands back the grant with a commit
 * function; the grant is used up only when the caller runs that function. Separate helpers turn
 * the decrypted body into fields and back, and limit how many attempts one address, and all
 * addresses together, may make per second.
 */
#include "screen/common/token.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "screen/common/wire.hpp"

namespace quarn::screen::common::token {
namespace {

using namespace std::chrono_literals;

// A grant is already dead at the exact instant it expires.
bool usable(const Grant& g, Clock::time_point now) {
    return !g.used && g.expires > now;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    const std::string s(text);
    // An IPv4 address leaves the last twelve bytes zero; comparison and hashing cover all sixteen.
    IpAddress a;
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
    a.v6 = true;
    if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
    return std::nullopt;
}

void GrantTable::cleanup(Clock::time_point now, bool force) {
    if (!force && last_cleanup && now - *last_cleanup < 1s) return;
    std::erase_if(grants, [&](const auto& entry) { return !usable(entry.second, now); });
    last_cleanup = now;
}

bool TokenAuthorizer::grant_inner(const Token& token, std::vector<std::string> sources, std::string label,
                                  std::chrono::nanoseconds ttl, std::optional<IpAddress> client_address,
                                  Clock::time_point now, std::optional<ViewerScreen> viewer) {
    std::lock_guard guard(mutex_);
    // A full table is swept even within a second of the last sweep, so dead grants do not turn
    // away a new one. Granting a known token replaces its entry and makes it usable again.
    table_.cleanup(now, table_.grants.size() >= kMaxGrants);
    if (table_.grants.size() >= kMaxGrants && !table_.grants.contains(token)) return false;
    table_.grants[token] = Grant{
        std::move(sources), std::move(label), now + std::chrono::duration_cast<Clock::duration>(ttl), false,
        client_address,     std::move(viewer)};
    return true;
}

void TokenAuthorizer::revoke(const Token& token) {
    std::lock_guard guard(mutex_);
    table_.grants.erase(token);
}

std::size_t TokenAuthorizer::revoke_label(const std::string& label) {
    std::lock_guard guard(mutex_);
    return std::erase_if(table_.grants, [&](const auto& entry) { return entry.second.label == label; });
}

std::size_t TokenAuthorizer::size() const {
    std::lock_guard guard(mutex_);
    return table_.grants.size();
}

std::optional<Hs1Candidate> TokenAuthorizer::hs1_candidate(std::span<const std::uint8_t> hs1,
                                                           Clock::time_point now) {
    if (hs1.size() < crypto::kHs1MinLen) return std::nullopt;
    std::vector<Token> tokens;
    {
        std::lock_guard guard(mutex_);
        table_.cleanup(now, false);
        tokens.reserve(table_.grants.size());
        for (const auto& entry : table_.grants)
            tokens.push_back(entry.first);
    }
    for (const auto& token : tokens) {
        auto body = crypto::hs1_try_open(token, hs1);
        if (!body) continue;
        // The lock was free during decryption, so the grant may have been revoked, used or
        // replaced meanwhile and is looked up afresh.
        std::lock_guard guard(mutex_);
        const auto it = table_.grants.find(token);
        if (it == table_.grants.end() || !usable(it->second, now)) return std::nullopt;
        std::weak_ptr<TokenAuthorizer> self = weak_from_this();
        // Each copy of this function has its own done flag; the used mark in the table is what
        // stops a second copy. The weak pointer lets the function outlive the authorizer and then
        // return nothing.
        return Hs1Candidate{
            it->second, std::move(*body), token,
            [self, token, done = false](Clock::time_point at) mutable -> std::optional<Grant> {
                auto owner = self.lock();
                if (!owner || done) return std::nullopt;
                done = true;
                return owner->commit(token, at);
            }};
    }
    return std::nullopt;
}

std::optional<Grant> TokenAuthorizer::commit(const Token& token, Clock::time_point now) {
    std::lock_guard guard(mutex_);
    table_.cleanup(now, false);
    const auto it = table_.grants.find(token);
    if (it == table_.grants.end() || !usable(it->second, now)) return std::nullopt;
    it->second.used = true;
    return it->second;
}

std::optional<Hs1Body> decode_hs1_body(std::span<const std::uint8_t> b) {
    if (b.size() < 7) return std::nullopt;
    Hs1Body out;
    out.version = b[0];
    out.peer_cid = wire::load<std::uint32_t>(b.data() + 1);
    out.os = b[5];
    // Three specs need at least 6 bytes after the 7-byte head, so a body of 12 bytes claiming
    // three is refused.
    const std::size_t count = b[6];
    std::size_t pos = 7;
    // Every spec takes at least its two length bytes: a count the bytes cannot hold is refused first.
    if (count * 2 > b.size() - pos) return std::nullopt;
    out.sources.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // pos never passes the end, so this subtraction cannot wrap.
        if (b.size() - pos < 2) return std::nullopt;
        const std::size_t len = wire::load<std::uint16_t>(b.data() + pos);
        pos += 2;
        if (b.size() - pos < len) return std::nullopt;
        out.sources.emplace_back(reinterpret_cast<const char*>(b.data() + pos), len);
        pos += len;
    }
    if (pos != b.size()) return std::nullopt;
    return out;
}

// The count goes out as one byte and each length as two, so callers must keep to 255 sources of at
// most 65535 bytes.
Bytes encode_hs1_body(const Hs1Body& body) {
    Bytes out{body.version};
    wire::append(out, body.peer_cid);
    out.push_back(body.os);
    out.push_back(static_cast<std::uint8_t>(body.sources.size()));
    for (const auto& s : body.sources) {
        wire::append(out, static_cast<std::uint16_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

std::size_t HandshakeRateLimiter::Hash::operator()(const IpAddress& a) const {
    std::size_t h = a.v6 ? 1469598103934665603ull : 7;
    for (auto b : a.bytes)
        h = (h ^ b) * 1099511628211ull;
    return h;
}

bool HandshakeRateLimiter::count_in(Window& w, Clock::time_point now, std::uint32_t limit) {
    if (now - w.start >= 1s) {
        w.start = now;
        w.count = 0;
    }
    // Refused attempts count too. With a limit of 8 the eighth call passes and the ninth fails,
    // until a second has gone by since start.
    return ++w.count <= limit;
}

bool HandshakeRateLimiter::allow(const IpAddress& address, Clock::time_point now) {
    // The address's own share first: what one address sends beyond it never reaches the global budget,
    // so a flood from one address cannot keep every other viewer out.
    auto it = per_address_.find(address);
    if (it == per_address_.end()) {
        if (per_address_.size() > kMaxAddresses) {
            // Stale addresses are swept only when a new one finds 4096 already held. If none is
            // stale the newcomer is refused, while known addresses are still served.
            std::erase_if(per_address_, [&](const auto& e) { return now - e.second.start >= 1s; });
            if (per_address_.size() > kMaxAddresses) return false;
        }
        it = per_address_.emplace(address, Window{now, 0}).first;
    }
    if (!count_in(it->second, now, kPerAddressPerSecond)) return false;
    if (!global_) global_ = Window{now, 0};
    return count_in(*global_, now, kGlobalPerSecond);
}

}  // namespace quarn::screen::common::token
