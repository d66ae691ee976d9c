#pragma once
// Latency probes along a session's input and output road, keyed by the session's id (its text form or
// the id itself). Cheap no-ops unless latency logging is on (QUARN_LATENCY_LOG).

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/latency.hpp"
#include "core/records/session_id.hpp"

namespace quarn::server::session::latency_probe {

inline bool enabled() {
    return common::latency::enabled();
}

inline bool sample(std::string_view stage, const core::SessionId& session, double ms, double slow_floor_ms,
                   double slow_factor) {
    if (!enabled()) return false;
    return common::latency::sample(stage, session.bytes(), ms, slow_floor_ms, slow_factor);
}

inline bool sample(std::string_view stage, std::string_view session, double ms, double slow_floor_ms,
                   double slow_factor) {
    if (!enabled()) return false;
    const auto id = core::SessionId::parse(session);
    return id && sample(stage, *id, ms, slow_floor_ms, slow_factor);
}

inline std::optional<std::uint64_t> echo_ms_since_input(const core::SessionId& session) {
    if (!enabled()) return std::nullopt;
    return common::latency::echo_ms_since_input(session.bytes());
}

inline std::optional<std::uint64_t> echo_ms_since_input(std::string_view session) {
    if (!enabled()) return std::nullopt;
    const auto id = core::SessionId::parse(session);
    if (!id) return std::nullopt;
    return echo_ms_since_input(*id);
}

inline void stamp_input(const core::SessionId& session) {
    if (enabled()) common::latency::stamp_input(session.bytes());
}

inline void note_first_output(const core::SessionId& session) {
    if (enabled()) common::latency::note_first_output(session.bytes());
}

}  // namespace quarn::server::session::latency_probe
