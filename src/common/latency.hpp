#pragma once
// Latency probes along a session's input and output path. Off unless QUARN_LATENCY_LOG is set to a
// non-empty value; then `sample` keeps per-stage statistics, tells the caller which samples are slow
// (the caller logs those) and logs a summary every 500 samples of a stage and session. A keystroke's
// hops are traced in microseconds from the socket read of its Input to the socket write of its echo.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quarn::common::latency {

using SessionKey = std::array<std::uint8_t, 16>;
using TimePoint = std::chrono::steady_clock::time_point;
inline constexpr const char* kSwitchVariable = "QUARN_LATENCY_LOG";

// On for a set, non-empty, valid UTF-8 value.
bool switch_from_env_value(const char* value);

// The hops of a keystroke through the server, in the order it passes them.
enum class Hop : std::uint8_t {
    SocketRead,      // the WebSocket message of the Input was read (TLS and WebSocket framing done)
    ReadLoop,        // the connection's read loop took it from the socket's reader
    Decoded,         // decrypted and decoded
    Dispatched,      // the session's input handler has it
    SessionLocked,   // the session lock is held
    PtyWritten,      // written to the PTY, or queued for its writer thread
    PtyRead,         // the PTY reader has the echo
    OutputDequeued,  // the output road took it from the reader
    Parsed,          // history and emulator updated
    FannedOut,       // queued for the viewers
    WriterPicked,    // a viewer's writer took it
    Encoded,         // encoded and encrypted
    SocketWritten,   // written to the socket
};
inline constexpr std::size_t kHopCount = static_cast<std::size_t>(Hop::SocketWritten) + 1;
const char* hop_name(Hop hop);

// The hops of a keystroke through the application, in the order it passes them. The server's own hops
// (logged by the server) lie between Sent and SocketRead.
enum class AppHop : std::uint8_t {
    Key,         // the model sent the key's input towards the terminal connection
    Sent,        // the terminal connection wrote the Input to its socket
    SocketRead,  // the terminal connection read the echo
    Model,       // the emulator holds the echo
    View,        // the terminal view painted it into a frame, which went to the render thread
    Render,      // the render thread took that frame
    Present,     // the frame is drawn and presented
};
inline constexpr std::size_t kAppHopCount = static_cast<std::size_t>(AppHop::Present) + 1;
const char* app_hop_name(AppHop hop);

struct AppHopTrace {
    std::array<std::chrono::steady_clock::time_point, kAppHopCount> at{};
    std::array<std::thread::id, kAppHopCount> thread{};
    std::uint64_t frame = 0;  // the frame that shows the echo, once View is passed
    bool open = false;
};
// "sent=40 socket-read=210^ ...": as hop_line, over the application's hops.
std::string app_hop_line(const AppHopTrace& trace);

// One keystroke's marks: when each hop was passed and on which thread; unset hops were not passed.
struct HopTrace {
    std::array<std::chrono::steady_clock::time_point, kHopCount> at{};
    std::array<std::thread::id, kHopCount> thread{};
    bool open = false;
};

// "read-loop=12^ decoded=3 ...": the microseconds from the previous passed hop to each passed hop, a "^"
// where the hop ran on another thread than the one before, then the total and the count of hand-offs.
std::string hop_line(const HopTrace& trace);

// The hops of an Input before its session is known; the decode is marked by `trace_input` itself.
struct InputMarks {
    std::chrono::steady_clock::time_point socket_read;
    std::thread::id reader;
    std::chrono::steady_clock::time_point picked;
};

struct StageStats {
    std::uint64_t samples = 0;
    std::uint64_t slow = 0;
    bool has_baseline = false;
    double baseline_ms = 0;
    double max_ms = 0;
};

class Probes {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit Probes(bool enabled, Clock clock = std::chrono::steady_clock::now);

    bool enabled() const { return enabled_; }
    // True when the sample is slow: at least slow_floor_ms and at least slow_factor times the
    // stage's baseline (a moving average of the samples that were not slow).
    bool sample(std::string_view stage, const SessionKey& session, double ms, double slow_floor_ms,
                double slow_factor);
    // The echo time to report for the session's current output, or nothing.
    std::optional<std::uint64_t> echo_ms_since_input(const SessionKey& session) const;
    // A keystroke was sent to the session: starts a new echo measurement.
    void stamp_input(const SessionKey& session);
    // Output of the session arrived: remembered once per input.
    void note_first_output(const SessionKey& session);
    // Output of the session was queued for the application's UI thread.
    void note_output_enqueued(const SessionKey& session);
    // Whole milliseconds since the session's last stamped input or queued output; nothing without one.
    std::optional<std::uint64_t> ms_since_input(const SessionKey& session) const;
    std::optional<std::uint64_t> ms_since_output_enqueued(const SessionKey& session) const;

    std::optional<StageStats> stats(std::string_view stage, const SessionKey& session) const;

    // An Input of the session was read: starts a new trace with the hops before the session was known.
    void trace_input(const SessionKey& session, const InputMarks& marks);
    // The session's open trace passed `hop`; only the first pass after the Input counts.
    void trace_hop(const SessionKey& session, Hop hop);
    // The echo was written to a socket: closes the trace and logs its line; nothing without an open one.
    std::optional<HopTrace> trace_written(const SessionKey& session);

    // The application's side. A key's input starts a new trace of the session; a hop counts only when
    // it comes right after the last hop passed, so a frame painted before the echo arrived is not taken
    // for the one that shows it.
    void app_trace_key(const SessionKey& session);
    void app_trace_hop(const SessionKey& session, AppHop hop);
    // A frame went to the render thread: traces that passed View and have no frame yet wait for it.
    void app_frame_submitted(std::uint64_t frame);
    // The render thread took (Render) or presented (Present) a frame: the hop of the traces waiting for
    // it or an earlier frame (replaced by it in the queue). Present closes them and logs their lines.
    void app_frame_hop(std::uint64_t frame, AppHop hop);
    // The closed traces kept since the last call (at most kKeptAppTraces).
    std::vector<AppHopTrace> take_app_traces();
    static constexpr std::size_t kKeptAppTraces = 10000;

private:
    bool enabled_;
    Clock clock_;
    mutable std::mutex stats_mutex_;
    std::map<std::pair<std::string, SessionKey>, StageStats> stats_;
    mutable std::mutex input_mutex_;
    std::map<SessionKey, std::chrono::steady_clock::time_point> last_input_;
    mutable std::mutex output_mutex_;
    std::map<SessionKey, std::chrono::steady_clock::time_point> first_output_;
    mutable std::mutex enqueued_mutex_;
    std::map<SessionKey, std::chrono::steady_clock::time_point> output_enqueued_;
    std::mutex trace_mutex_;
    std::map<SessionKey, HopTrace> traces_;
    std::mutex app_trace_mutex_;
    std::map<SessionKey, AppHopTrace> app_traces_;
    std::vector<AppHopTrace> app_closed_;
};

// The process-wide probes; the switch is read from the environment at first use.
Probes& probes();
bool enabled();
bool sample(std::string_view stage, const SessionKey& session, double ms, double slow_floor_ms,
            double slow_factor);
std::optional<std::uint64_t> echo_ms_since_input(const SessionKey& session);
void stamp_input(const SessionKey& session);
void note_first_output(const SessionKey& session);
void note_output_enqueued(const SessionKey& session);
std::optional<std::uint64_t> ms_since_input(const SessionKey& session);
std::optional<std::uint64_t> ms_since_output_enqueued(const SessionKey& session);

// The time now while logging is on; otherwise the clock's epoch, without reading the clock.
std::chrono::steady_clock::time_point now_if_enabled();
void trace_input(const SessionKey& session, const InputMarks& marks);
void trace_hop(const SessionKey& session, Hop hop);
void trace_written(const SessionKey& session);
void app_trace_key(const SessionKey& session);
void app_trace_hop(const SessionKey& session, AppHop hop);
void app_frame_submitted(std::uint64_t frame);
void app_frame_hop(std::uint64_t frame, AppHop hop);
std::vector<AppHopTrace> take_app_traces();

// Performance logging of remote screen streams: QUARN_SCREEN_PERF_LOG set to anything but "" or "0".
// Read once; later calls read the cached flag only.
bool screen_perf_switch_from_env_value(const char* value);
bool screen_perf_log_enabled();

}  // namespace quarn::common::latency
