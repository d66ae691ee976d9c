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

using common::latency::Hop;
using common::latency::TimePoint;

// The time now while logging is on, else nothing read (the epoch).
inline TimePoint now() {
    return common::latency::now_if_enabled();
}

// Milliseconds since `start` (fractional); 0 for a start taken while logging was off.
inline double ms_since(TimePoint start) {
    if (start == TimePoint{}) return 0;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The keystroke of the session in flight passed `hop`.
inline void hop(const core::SessionId& session, Hop hop) {
    if (enabled()) common::latency::trace_hop(session.bytes(), hop);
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

// A stage of the road and when one of its samples counts as slow: at least `slow_floor_ms`, and
// `slow_factor` times the stage's usual time.
struct Stage {
    std::string_view name;
    double slow_floor_ms;
    double slow_factor = 3.0;
};

// Input: the session lock, the request's whole path to the PTY, the writer thread's pick-up and write.
inline constexpr Stage kInputSessionLock{"server:input-session-lock", 5.0};
inline constexpr Stage kInputPtyWritten{"server:input-pty-written", 20.0};
inline constexpr Stage kPtyWriteReceived{"server:pty-write-recv", 5.0};
inline constexpr Stage kPtyWriteFlushed{"server:pty-write-flushed", 20.0};
inline constexpr Stage kSerialWrite{"server:serial-write", 5.0};
// Output, measured from the keystroke it echoes: the PTY read, the drain task's dequeue, the session
// lock of a parse on the blocking pool, query replies and the hand-off to the viewers.
inline constexpr Stage kPtyReadReturned{"server:pty-read-returned", 50.0};
inline constexpr Stage kOutputDequeued{"server:pty-output-dequeued", 50.0};
inline constexpr Stage kOutputSessionLock{"server:output-session-lock", 5.0};
inline constexpr Stage kQueryReplyWritten{"server:query-response-written", 20.0};
inline constexpr Stage kOutputDispatched{"server:output-dispatched", 50.0};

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

template <class Session>
bool slow(const Stage& stage, const Session& session, double ms) {
    return sample(stage.name, session, ms, stage.slow_floor_ms, stage.slow_factor);
}

// The time since the keystroke that the session's output answers, when that is slow for `stage`.
template <class Session>
std::optional<std::uint64_t> late_echo(const Stage& stage, const Session& session) {
    auto echo_ms = echo_ms_since_input(session);
    if (!echo_ms || !slow(stage, session, static_cast<double>(*echo_ms))) return std::nullopt;
    return echo_ms;
}

}  // namespace quarn::server::session::latency_probe
