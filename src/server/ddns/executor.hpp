#pragma once
// Runs one dynamic-DNS provider addon: a fresh script engine, the `addon` host object (get_ipv4,
// get_ipv6, get_config, log, http_request), the script, then its run(). Blocking: the manager calls it
// on the blocking pool.

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "server/ddns/types.hpp"

namespace quarn::server::ddns {

// A run longer than this (time spent waiting on HTTP requests aside) is cut: a looping addon must not
// stop the updates for good.
inline constexpr std::chrono::milliseconds kScriptTimeLimit = std::chrono::minutes(5);
inline constexpr std::chrono::seconds kRequestTimeout{30};

AddonRunResult execute_addon(const std::string& source, const std::map<std::string, std::string>& config,
                             std::optional<std::string> ipv4, std::optional<std::string> ipv6,
                             std::chrono::milliseconds time_limit = kScriptTimeLimit);

}  // namespace quarn::server::ddns
