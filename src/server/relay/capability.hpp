#pragma once
// Relayed capabilities: single-use texts with which a hub admits one of its clients to a shared server.
// "rtc1:T:N:P" admits a terminal connection to one session, "rrc1:T:N:S:P" a request connection to the
// shared server S. T is the issue time plus 300 s, N a random UUID, P the login proof keyed with the
// tunnel key the hub issued at registration, over a versioned prefix, the target, T and N.
//
// Everything here is pure; the caller reads the clock.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/session_id.hpp"

namespace quarn::server::relay {

// The labels in front of the signed messages; hub and shared servers must agree on them.
inline constexpr std::string_view kTerminalCapabilityPrefix = "quarn-relay-terminal-v1:";
inline constexpr std::string_view kRequestCapabilityPrefix = "quarn-relay-request-v1:";
inline constexpr std::string_view kTerminalCapabilityTag = "rtc1";
inline constexpr std::string_view kRequestCapabilityTag = "rrc1";
// T is issued this far ahead of the issue time.
inline constexpr std::uint64_t kCapabilityLeadSecs = 300;
// A capability is accepted this long on either side of its issue time.
inline constexpr std::uint64_t kCapabilityWindowSecs = 43200;

// Seconds since the Unix epoch (0 before it).
std::uint64_t unix_time_secs();

// `nonce` is a fresh random UUID when absent.
std::string build_terminal_capability(const core::SessionId& session, std::string_view key, std::uint64_t now,
                                      std::optional<std::string> nonce = std::nullopt);
std::string build_request_capability(std::string_view server_id, std::string_view key, std::uint64_t now,
                                     std::optional<std::string> nonce = std::nullopt);

// Whether a capability with this T is inside the window around `now`.
bool capability_is_fresh(std::uint64_t t, std::uint64_t now);

// The capability's T when its form, freshness and proof are right for the target; nothing otherwise.
// Replays are not checked here.
std::optional<std::uint64_t> check_terminal_capability(std::string_view text, const core::SessionId& session,
                                                       std::string_view key, std::uint64_t now);
std::optional<std::uint64_t> check_request_capability(std::string_view text, std::string_view server_id,
                                                      std::string_view key, std::uint64_t now);

// The replay table: drops stale entries, then records `text` unless it is already there. False for a
// replay.
bool record_capability_use(std::map<std::string, std::uint64_t>& consumed, const std::string& text,
                           std::uint64_t t, std::uint64_t now);

}  // namespace quarn::server::relay
