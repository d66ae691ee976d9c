/*
 * Measures how long keystrokes and their echoes take and writes the figures to the log. One
 * process-wide `Probes` does the work, and the free functions near the end pass their calls on to
 * it. Its state sits in maps keyed by session: stage statistics, the last input, the first output
 * after it, the last queued output, and a server and an application trace. Each group has its own
 * mutex, and no method holds two at once. A trace begins with `trace_input` or `app_trace_key`,
 * collects hops from the threads that pass them and ends with `trace_written` or the `Present`
 * hop; hops without an open trace are ignored.
 */
#include "common/latency.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <cstring>

#include "core/utf8.hpp"

namespace quarn::common::latency {
namespace {

constexpr std::uint64_t kSummaryEvery = 500;
// Both limits are inclusive, because ages are cut to whole milliseconds and compared with `>`: an
// input 1500.9 ms old still counts, one 1501 ms old does not.
constexpr std::int64_t kEchoInputWindowMs = 1500;
constexpr std::int64_t kEchoOutputWindowMs = 500;

// Gives the 32 hex digits in the usual UUID grouping, 8-4-4-4-12: a dash goes before bytes 4, 6, 8
// and 10, and the high half of a byte comes first.
std::string session_text(const SessionKey& s) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kDigits[s[i] >> 4]);
        out.push_back(kDigits[s[i] & 0x0F]);
    }
    return out;
}

// Cuts towards zero, so 1.9 ms gives 1 and -0.4 ms gives 0.
std::int64_t whole_ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Indexed by the value of `Hop`, so the order must match the enum. One name too few would still
// compile and leave a null pointer at the end.
constexpr std::array<const char*, kHopCount> kHopNames = {
    "socket-read", "read-loop", "decoded", "dispatched",    "session-locked", "pty-written",   "pty-read",
    "dequeued",    "parsed",    "fan-out", "writer-picked", "encoded",        "socket-written"};

constexpr std::array<const char*, kAppHopCount> kAppHopNames = {"key",  "sent",   "socket-read", "model",
                                                                "view", "render", "present"};

// The hops passed, each with the microseconds since the hop before it and a "^" where it ran on
// another thread; then the total and the count of hand-offs.
template <std::size_t N>
std::string line_of(const std::array<std::chrono::steady_clock::time_point, N>& at,
                    const std::array<std::thread::id, N>& thread, const std::array<const char*, N>& names) {
    using std::chrono::steady_clock;
    std::string out;
    std::optional<std::size_t> previous;
    std::optional<std::size_t> first;
    int handoffs = 0;
    for (std::size_t i = 0; i < N; ++i) {
        // The clock's epoch stands for a hop that was not passed. Such a hop is left out and its
        // time falls to the next passed one: with marks at 100, none and 115 us the third hop
        // shows 15.
        if (at[i] == steady_clock::time_point{}) continue;
        if (!first) first = i;
        // The first passed hop prints nothing, as it only gives the starting point. Marks at 100,
        // 112 and 115 us on one thread give "read-loop=12 decoded=3 total=15 handoffs=0".
        if (previous) {
            const auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(at[i] - at[*previous]).count();
            const bool handoff = thread[i] != thread[*previous];
            handoffs += handoff ? 1 : 0;
            fmt::format_to(std::back_inserter(out), "{}={}{} ", names[i], us, handoff ? "^" : "");
        }
        previous = i;
    }
    // Taken from the end points instead of summing the steps, whose fractions are cut: two steps
    // of 1.6 us print as 1 and 1 with a total of 3. `previous` is set whenever `first` is; without
    // marks the total is 0.
    const auto total =
        first ? std::chrono::duration_cast<std::chrono::microseconds>(at[*previous] - at[*first]).count() : 0;
    fmt::format_to(std::back_inserter(out), "total={} handoffs={}", total, handoffs);
    return out;
}

}  // namespace

const char* hop_name(Hop hop) {
    return kHopNames[static_cast<std::size_t>(hop)];
}

const char* app_hop_name(AppHop hop) {
    return kAppHopNames[static_cast<std::size_t>(hop)];
}

std::string hop_line(const HopTrace& trace) {
    return line_of(trace.at, trace.thread, kHopNames);
}

std::string app_hop_line(const AppHopTrace& trace) {
    return line_of(trace.at, trace.thread, kAppHopNames);
}

// The text itself does not matter, so "0" also switches the probes on, unlike in
// `screen_perf_switch_from_env_value`.
bool switch_from_env_value(const char* value) {
    return value != nullptr && value[0] != '\0' && core::valid_utf8(value);
}

// `enabled_` is not written again after this, which is why the methods can read it without a lock.
Probes::Probes(bool enabled, Clock clock) : enabled_(enabled), clock_(std::move(clock)) {}

bool Probes::sample(std::string_view stage, const SessionKey& session, double ms, double slow_floor_ms,
                    double slow_factor) {
    if (!enabled_) return false;
    bool slow = false;
    StageStats snapshot;
    {
        std::lock_guard lock(stats_mutex_);
        StageStats& s = stats_[{std::string(stage), session}];
        ++s.samples;
        if (ms > s.max_ms) s.max_ms = ms;
        // Without a baseline the sample is compared with itself, so a first sample above 0 is not
        // slow when the factor is greater than 1. With a floor of 5, a factor of 3 and a baseline
        // of 10, a sample of 20 is below 30 and moves the baseline to 0.1 * 20 + 0.9 * 10 = 11; a
        // following 40 is above 33 and slow.
        const double relative = slow_factor * (s.has_baseline ? s.baseline_ms : ms);
        slow = ms >= slow_floor_ms && ms >= relative;
        // Slow samples stay out of the baseline, so a run of them does not raise the bar for the
        // next one.
        if (slow) {
            ++s.slow;
        } else if (!s.has_baseline) {
            s.baseline_ms = ms;
            s.has_baseline = true;
        } else {
            s.baseline_ms = 0.1 * ms + 0.9 * s.baseline_ms;
        }
        // The copy lets the summary be formatted and logged after the lock is released. Since the
        // count rises under the lock, just one caller sees each multiple of 500.
        snapshot = s;
    }
    if (snapshot.samples % kSummaryEvery == 0) {
        spdlog::info(
            "[latency] stage summary (periodic; slow events logged individually) stage={} session={} "
            "samples={} "
            "slow={} baseline_ms={:.3f} max_ms={:.3f}",
            stage, session_text(session), snapshot.samples, snapshot.slow, snapshot.baseline_ms,
            snapshot.max_ms);
    }
    return slow;
}

// Needs an input at most 1500 ms old and, if output has been noted since, a first output at most
// 500 ms old. With input at 0 and output at 200 ms, a call at 600 returns 600, while one at 701
// returns nothing because the output is 501 ms old. While the probes are off nothing is ever
// stamped, so the result is empty without a check of `enabled_`.
std::optional<std::uint64_t> Probes::echo_ms_since_input(const SessionKey& session) const {
    std::chrono::steady_clock::time_point input;
    {
        std::lock_guard lock(input_mutex_);
        auto it = last_input_.find(session);
        if (it == last_input_.end()) return std::nullopt;
        input = it->second;
    }
    const auto now = clock_();
    const std::int64_t since_input = whole_ms(now - input);
    if (since_input > kEchoInputWindowMs) return std::nullopt;
    std::optional<std::chrono::steady_clock::time_point> output;
    {
        std::lock_guard lock(output_mutex_);
        if (auto it = first_output_.find(session); it != first_output_.end()) output = it->second;
    }
    if (output && whole_ms(now - *output) > kEchoOutputWindowMs) return std::nullopt;
    // The clock can be supplied by the caller; if it steps back, the clamp gives 0 where the
    // unsigned cast would give a huge number.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(since_input, 0));
}

void Probes::stamp_input(const SessionKey& session) {
    if (!enabled_) return;
    const auto now = clock_();
    {
        std::lock_guard lock(input_mutex_);
        last_input_[session] = now;
    }
    std::lock_guard lock(output_mutex_);
    first_output_.erase(session);  // the next output is the first one after this input
}

// `try_emplace` leaves an existing time alone, so later output does not move the mark until
// `stamp_input` erases it.
void Probes::note_first_output(const SessionKey& session) {
    if (!enabled_) return;
    // Read before locking, so that waiting for the mutex does not count as latency.
    const auto now = clock_();
    std::lock_guard lock(output_mutex_);
    first_output_.try_emplace(session, now);
}

void Probes::note_output_enqueued(const SessionKey& session) {
    if (!enabled_) return;
    const auto now = clock_();
    std::lock_guard lock(enqueued_mutex_);
    // Unlike the first output, this time is overwritten by each call.
    output_enqueued_[session] = now;
}

std::optional<std::uint64_t> Probes::ms_since_input(const SessionKey& session) const {
    std::lock_guard lock(input_mutex_);
    auto it = last_input_.find(session);
    if (it == last_input_.end()) return std::nullopt;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(whole_ms(clock_() - it->second), 0));
}

std::optional<std::uint64_t> Probes::ms_since_output_enqueued(const SessionKey& session) const {
    std::lock_guard lock(enqueued_mutex_);
    auto it = output_enqueued_.find(session);
    if (it == output_enqueued_.end()) return std::nullopt;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(whole_ms(clock_() - it->second), 0));
}

std::optional<StageStats> Probes::stats(std::string_view stage, const SessionKey& session) const {
    std::lock_guard lock(stats_mutex_);
    auto it = stats_.find({std::string(stage), session});
    if (it == stats_.end()) return std::nullopt;
    return it->second;
}

// Replaces the session's earlier trace even if that is still open, so a second Input before the
// echo restarts the measurement. The read loop's hop is booked on the calling thread, so the call
// belongs on the thread that picked the message up.
void Probes::trace_input(const SessionKey& session, const InputMarks& marks) {
    if (!enabled_) return;
    HopTrace trace;
    trace.open = true;
    const auto set = [&](Hop hop, std::chrono::steady_clock::time_point at, std::thread::id thread) {
        trace.at[static_cast<std::size_t>(hop)] = at;
        trace.thread[static_cast<std::size_t>(hop)] = thread;
    };
    set(Hop::SocketRead, marks.socket_read, marks.reader);
    set(Hop::ReadLoop, marks.picked, std::this_thread::get_id());
    set(Hop::Decoded, clock_(), std::this_thread::get_id());
    std::lock_guard lock(trace_mutex_);
    traces_[session] = trace;
}

// Checks only that the hop is still unmarked, not that the one before it was passed;
// `app_trace_hop` is stricter.
void Probes::trace_hop(const SessionKey& session, Hop hop) {
    if (!enabled_) return;
    const auto now = clock_();
    std::lock_guard lock(trace_mutex_);
    auto it = traces_.find(session);
    if (it == traces_.end() || !it->second.open) return;
    const auto i = static_cast<std::size_t>(hop);
    if (it->second.at[i] != std::chrono::steady_clock::time_point{}) return;
    it->second.at[i] = now;
    it->second.thread[i] = std::this_thread::get_id();
}

std::optional<HopTrace> Probes::trace_written(const SessionKey& session) {
    if (!enabled_) return std::nullopt;
    // Must come before the lock below: `trace_hop` takes the same mutex, which is not recursive.
    trace_hop(session, Hop::SocketWritten);
    HopTrace trace;
    {
        std::lock_guard lock(trace_mutex_);
        auto it = traces_.find(session);
        if (it == traces_.end() || !it->second.open) return std::nullopt;
        // The closed trace stays in the map but takes no more hops. With several writers for one
        // session, the first to get here logs the line and the others return nothing.
        it->second.open = false;
        trace = it->second;
    }
    spdlog::info("[latency] keystroke hops (us) session={} {}", session_text(session), hop_line(trace));
    return trace;
}

// The fresh trace has frame 0, meaning none yet, and a mark for `Key`, on which the chain of later
// hops builds.
void Probes::app_trace_key(const SessionKey& session) {
    if (!enabled_) return;
    AppHopTrace trace;
    trace.open = true;
    trace.at[0] = clock_();
    trace.thread[0] = std::this_thread::get_id();
    std::lock_guard lock(app_trace_mutex_);
    app_traces_[session] = trace;
}

void Probes::app_trace_hop(const SessionKey& session, AppHop hop) {
    if (!enabled_) return;
    const auto now = clock_();
    const auto i = static_cast<std::size_t>(hop);
    std::lock_guard lock(app_trace_mutex_);
    auto it = app_traces_.find(session);
    // `Key` is refused here because it has no predecessor; `i - 1` below would wrap around.
    if (it == app_traces_.end() || !it->second.open || i == 0) return;
    auto& trace = it->second;
    // A hop that comes too early is dropped, not remembered: a `View` before `Model` leaves no
    // mark, and the next `View` after `Model` is the one that counts.
    if (trace.at[i] != std::chrono::steady_clock::time_point{} ||
        trace.at[i - 1] == std::chrono::steady_clock::time_point{})
        return;
    trace.at[i] = now;
    trace.thread[i] = std::this_thread::get_id();
}

// One frame can serve the traces of several sessions. A trace keeps the first number it gets, and
// since 0 means no frame, frame numbers must start above 0.
void Probes::app_frame_submitted(std::uint64_t frame) {
    if (!enabled_) return;
    std::lock_guard lock(app_trace_mutex_);
    for (auto& [_, trace] : app_traces_) {
        if (trace.open && trace.frame == 0 &&
            trace.at[static_cast<std::size_t>(AppHop::View)] != std::chrono::steady_clock::time_point{})
            trace.frame = frame;
    }
}

// `hop` must not be `Key`, as the hop before it is looked up by index. Frame numbers must rise,
// because the comparison below relies on their order.
void Probes::app_frame_hop(std::uint64_t frame, AppHop hop) {
    if (!enabled_) return;
    const auto now = clock_();
    const auto i = static_cast<std::size_t>(hop);
    std::vector<std::pair<SessionKey, AppHopTrace>> closed;
    {
        std::lock_guard lock(app_trace_mutex_);
        for (auto& [session, trace] : app_traces_) {
            // A trace waiting for frame 7 accepts frame 9, which is later and so shows the echo
            // too, but not frame 6, which was submitted before.
            if (!trace.open || trace.frame == 0 || trace.frame > frame) continue;
            if (trace.at[i] != std::chrono::steady_clock::time_point{} ||
                trace.at[i - 1] == std::chrono::steady_clock::time_point{})
                continue;
            trace.at[i] = now;
            trace.thread[i] = std::this_thread::get_id();
            if (hop != AppHop::Present) continue;
            trace.open = false;
            // Copied out so that the lines are logged after the lock is released and painting
            // threads do not wait for the log.
            closed.emplace_back(session, trace);
            // Once the store is full, further traces are still logged but no longer kept, until
            // `take_app_traces` empties it.
            if (app_closed_.size() < kKeptAppTraces) app_closed_.push_back(trace);
        }
    }
    for (const auto& [session, trace] : closed)
        spdlog::info("[latency] keystroke app hops (us) session={} {}", session_text(session),
                     app_hop_line(trace));
}

std::vector<AppHopTrace> Probes::take_app_traces() {
    std::lock_guard lock(app_trace_mutex_);
    // Handing over the list and leaving an empty one happen under one lock, so no trace is lost or
    // returned twice.
    return std::exchange(app_closed_, {});
}

Probes& probes() {
    // Initialised once even if several threads call at the same time. Changing the environment
    // variable afterwards has no effect.
    static Probes instance(switch_from_env_value(std::getenv(kSwitchVariable)));
    return instance;
}

bool enabled() {
    return probes().enabled();
}

bool sample(std::string_view stage, const SessionKey& session, double ms, double slow_floor_ms,
            double slow_factor) {
    Probes& p = probes();
    if (!p.enabled()) return false;  // the whole cost when off: one flag read once
    return p.sample(stage, session, ms, slow_floor_ms, slow_factor);
}

std::optional<std::uint64_t> echo_ms_since_input(const SessionKey& session) {
    return probes().echo_ms_since_input(session);
}
void stamp_input(const SessionKey& session) {
    probes().stamp_input(session);
}
void note_first_output(const SessionKey& session) {
    probes().note_first_output(session);
}
void note_output_enqueued(const SessionKey& session) {
    probes().note_output_enqueued(session);
}
std::optional<std::uint64_t> ms_since_input(const SessionKey& session) {
    return probes().ms_since_input(session);
}
std::optional<std::uint64_t> ms_since_output_enqueued(const SessionKey& session) {
    return probes().ms_since_output_enqueued(session);
}

std::chrono::steady_clock::time_point now_if_enabled() {
    // The epoch reads as "not passed" in a trace. The direct clock call matches the marks of
    // `probes()`, which uses the default clock.
    return enabled() ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
}
void trace_input(const SessionKey& session, const InputMarks& marks) {
    probes().trace_input(session, marks);
}
void trace_hop(const SessionKey& session, Hop hop) {
    probes().trace_hop(session, hop);
}
void trace_written(const SessionKey& session) {
    // The returned trace is dropped here; the logged line is the result.
    probes().trace_written(session);
}
void app_trace_key(const SessionKey& session) {
    probes().app_trace_key(session);
}
void app_trace_hop(const SessionKey& session, AppHop hop) {
    probes().app_trace_hop(session, hop);
}
void app_frame_submitted(std::uint64_t frame) {
    probes().app_frame_submitted(frame);
}
void app_frame_hop(std::uint64_t frame, AppHop hop) {
    probes().app_frame_hop(frame, hop);
}
std::vector<AppHopTrace> take_app_traces() {
    return probes().take_app_traces();
}

bool screen_perf_switch_from_env_value(const char* value) {
    // Only the exact text "0" switches it off; "00" or "false" switches it on.
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

bool screen_perf_log_enabled() {
    static const bool enabled = screen_perf_switch_from_env_value(std::getenv("QUARN_SCREEN_PERF_LOG"));
    return enabled;
}

}  // namespace quarn::common::latency
