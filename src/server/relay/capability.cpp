#include "server/relay/capability.hpp"

#include <charconv>
#include <chrono>
#include <limits>
#include <vector>

#include "common/atomic_write.hpp"
#include "common/login_challenge.hpp"
#include "server/relay/merge.hpp"

namespace quarn::server::relay {

namespace {

std::uint64_t issue_time(std::uint64_t now) {
    return now > std::numeric_limits<std::uint64_t>::max() - kCapabilityLeadSecs
               ? std::numeric_limits<std::uint64_t>::max()
               : now + kCapabilityLeadSecs;
}

std::string terminal_message(const core::SessionId& session, std::string_view t, std::string_view nonce) {
    std::string message(kTerminalCapabilityPrefix);
    message += session_id_hex(session);
    message += ':';
    message += t;
    message += ':';
    message += nonce;
    return message;
}

std::string request_message(std::string_view server_id, std::string_view t, std::string_view nonce) {
    std::string message(kRequestCapabilityPrefix);
    message += server_id;
    message += ':';
    message += t;
    message += ':';
    message += nonce;
    return message;
}

std::vector<std::string_view> split_parts(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto colon = text.find(':');
        parts.push_back(text.substr(0, colon));
        if (colon == std::string_view::npos) return parts;
        text.remove_prefix(colon + 1);
    }
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    std::uint64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

// Exactly as issued: the replay table keys on the whole text, so no other spelling of one proof may pass.
bool is_proof_form(std::string_view proof) {
    return proof.size() == 64 && proof.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// T, when the proof over `message` is right and T is fresh.
std::optional<std::uint64_t> checked(std::string_view t_text, const std::string& message,
                                     std::string_view proof, std::string_view key, std::uint64_t now) {
    if (!is_proof_form(proof)) return std::nullopt;
    const auto t = parse_u64(t_text);
    if (!t || !capability_is_fresh(*t, now)) return std::nullopt;
    const auto expected = common::secret_key_challenge_response(key, message);
    if (!common::verify_secret_key_challenge_response(expected, proof)) return std::nullopt;
    return t;
}

}  // namespace

std::uint64_t unix_time_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string build_terminal_capability(const core::SessionId& session, std::string_view key, std::uint64_t now,
                                      std::optional<std::string> nonce) {
    const auto t = std::to_string(issue_time(now));
    const auto n = nonce ? std::move(*nonce) : common::random_uuid_v4();
    const auto proof = common::secret_key_challenge_response(key, terminal_message(session, t, n));
    return std::string(kTerminalCapabilityTag) + ':' + t + ':' + n + ':' + proof;
}

std::string build_request_capability(std::string_view server_id, std::string_view key, std::uint64_t now,
                                     std::optional<std::string> nonce) {
    const auto t = std::to_string(issue_time(now));
    const auto n = nonce ? std::move(*nonce) : common::random_uuid_v4();
    const auto proof = common::secret_key_challenge_response(key, request_message(server_id, t, n));
    return std::string(kRequestCapabilityTag) + ':' + t + ':' + n + ':' + std::string(server_id) + ':' +
           proof;
}

bool capability_is_fresh(std::uint64_t t, std::uint64_t now) {
    const std::uint64_t issued = t < kCapabilityLeadSecs ? 0 : t - kCapabilityLeadSecs;
    const std::uint64_t distance = issued > now ? issued - now : now - issued;
    return distance <= kCapabilityWindowSecs;
}

std::optional<std::uint64_t> check_terminal_capability(std::string_view text, const core::SessionId& session,
                                                       std::string_view key, std::uint64_t now) {
    const auto parts = split_parts(text);
    if (parts.size() != 4 || parts[0] != kTerminalCapabilityTag || parts[2].empty()) return std::nullopt;
    return checked(parts[1], terminal_message(session, parts[1], parts[2]), parts[3], key, now);
}

std::optional<std::uint64_t> check_request_capability(std::string_view text, std::string_view server_id,
                                                      std::string_view key, std::uint64_t now) {
    const auto parts = split_parts(text);
    if (parts.size() != 5 || parts[0] != kRequestCapabilityTag || parts[2].empty() || parts[3] != server_id)
        return std::nullopt;
    return checked(parts[1], request_message(parts[3], parts[1], parts[2]), parts[4], key, now);
}

bool record_capability_use(std::map<std::string, std::uint64_t>& consumed, const std::string& text,
                           std::uint64_t t, std::uint64_t now) {
    std::erase_if(consumed, [now](const auto& entry) { return !capability_is_fresh(entry.second, now); });
    return consumed.emplace(text, t).second;
}

}  // namespace quarn::server::relay
