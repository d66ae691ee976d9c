#pragma once
// Logging whose directives match targets by prefix: "quarn=debug" covers "quarn_client::connection";
// when several names match, the longest wins; a target matching none is off unless a bare level is
// given. The default logger counts as the program's own target.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/logging.hpp"

namespace quarn::common {

struct PrefixLogFilter {
    std::optional<int> bare_level;  // spdlog::level::level_enum
    std::map<std::string, int> targets;
};

// Directives as parse_log_filter reads them; nothing when any piece does not parse. A text with no
// directive at all gives an empty filter (nothing is logged).
std::optional<PrefixLogFilter> parse_prefix_log_filter(std::string_view directives);

int prefix_level(const PrefixLogFilter& filter, std::string_view target);

// init_logging with `filter` in place of the options' filter and variable.
expected<LoggingSetup, std::string> init_prefix_logging(LoggingOptions options, PrefixLogFilter filter);

}  // namespace quarn::common
