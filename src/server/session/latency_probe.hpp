#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quarn::server::session::latency_probe {

inline bool enabled() {
    return false;
}

inline bool sample(std::string_view stage, std::string_view session, double ms, double slow_floor_ms,
                   double slow_factor) {
    return false;
}

inline std::optional<std::uint64_t> echo_ms_since_input(std::string_view session) {
    return std::nullopt;
}

}  // namespace quarn::server::session::latency_probe
