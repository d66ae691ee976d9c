#pragma once
// Counters of every stage of one stream's video pipeline (receive, decode, publish, render), shared by
// the decode thread, the pump, the renderer and the events thread, with the five-second performance
// lines; and the clock offset to the screen server kept from clock probes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "screen/transport/client/types.hpp"

namespace quarn::screen::client {

using Clock = std::chrono::steady_clock;
using common::client::TimingTriple;

// What travels with a decoded picture to the pump and the renderer.
struct FrameMeta {
    std::optional<TimingTriple> timing;  // capture, encode done, send; the server's clock
    Clock::time_point completed;         // reassembled by the media client
    Clock::time_point decoded;
    std::uint64_t arrival_us = 0;  // wall clock
    std::uint32_t number = 0;
};

struct RenderLegs {
    std::uint64_t capture_to_encode = 0, encode_to_send = 0, network = 0, receive_to_decode = 0,
                  decode_to_render = 0, capture_to_render = 0;
};

class PipelineStats {
public:
    static constexpr std::size_t kMaxArrivals = 1200;

    std::atomic<std::uint64_t> received{0}, decoded{0}, dropped{0}, published{0}, rendered{0}, skipped{0},
        gaps{0};
    // Microseconds; the decode loop sets them to 0 at each five-second window.
    std::atomic<std::uint64_t> max_receive_to_decode{0}, max_decode{0}, max_decode_to_render{0},
        max_end_to_end{0};

    static void raise(std::atomic<std::uint64_t>& max, std::uint64_t v) {
        std::uint64_t cur = max.load(std::memory_order_relaxed);
        while (v > cur && !max.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
        }
    }

    // The input sender notes each pointer move; the render window measures input to draw from it.
    void note_input(Clock::time_point now);
    // Arrival instants of the last 5 s (at most 1,200).
    void note_arrival(Clock::time_point completed);
    // Frames per second over the arrivals of the last 5 s before `now`; 0 with fewer than two.
    double cadence(Clock::time_point now);

    // A frame was presented at `rendered_at`.
    void record_rendered(const FrameMeta& meta, Clock::time_point rendered_at);

    void set_clock(std::int64_t offset_us, std::uint64_t rtt_us, bool synced);
    struct ClockCopy {
        std::int64_t offset_us = 0;
        std::uint64_t rtt_us = 0;
        bool synced = false;
    };
    ClockCopy clock() const;

    std::optional<RenderLegs> last_legs() const;
    // Frames counted in the current render window (a frame shown twice counts once).
    std::uint64_t window_frames() const;

private:
    struct RenderWindow {
        std::optional<Clock::time_point> start;
        std::optional<std::uint32_t> last_number;
        std::uint64_t frames = 0;
        std::uint64_t c2r_sum = 0, c2r_min = std::numeric_limits<std::uint64_t>::max(), c2r_max = 0;
        std::uint64_t c2e_sum = 0, e2s_sum = 0, r2d_sum = 0, d2r_sum = 0;
        std::uint64_t net_sum = 0, net_min = std::numeric_limits<std::uint64_t>::max(), net_max = 0;
        std::uint64_t input_n = 0, input_sum = 0, input_max = 0;
    };

    std::atomic<std::uint32_t> last_rendered_{0};
    std::atomic<bool> any_rendered_{false};
    mutable std::mutex legs_mutex_;
    std::optional<RenderLegs> legs_;
    mutable std::mutex clock_mutex_;
    ClockCopy clock_;
    mutable std::mutex input_mutex_;
    std::optional<Clock::time_point> last_input_;
    mutable std::mutex arrivals_mutex_;
    std::deque<Clock::time_point> arrivals_;
    mutable std::mutex window_mutex_;
    RenderWindow window_;
};

// Clock probes of one stream and the offset chosen from their answers.
struct ClockSync {
    struct Probe {
        std::uint16_t sequence = 0;
        std::uint64_t wall_us = 0;
        Clock::time_point sent;
    };
    struct Sample {
        std::uint64_t rtt_us = 0;
        std::int64_t offset_us = 0;
        Clock::time_point at;
    };

    std::mutex probes_mutex;
    std::vector<Probe> outstanding;
    std::mutex last_probe_mutex;
    std::optional<Clock::time_point> last_probe;
    std::atomic<std::uint16_t> next_sequence{0};
    std::atomic<std::uint64_t> probes_sent{0};

    std::mutex samples_mutex;
    std::vector<Sample> samples;
    std::int64_t offset_us = 0;
    std::uint64_t rtt_us = 0;
    bool synced = false;
    std::uint64_t answered = 0;

    // A clock answer received at wall time `t4`: a sample when it matches its probe; then the current
    // choice is copied into `stats`. The offset is the viewer's clock minus the server's.
    void on_pong(const common::client::event::Pong& pong, std::uint64_t t4, Clock::time_point now,
                 PipelineStats& stats);
    // Probes sent in the last 2 s stay outstanding; samples of the last 10 s count.
    std::size_t recent_samples(Clock::time_point now);
    // Whether a probe is due: never sent, 1 s since the last, or 30 ms while fewer than 8 recent samples.
    bool probe_due(Clock::time_point now);
    // Records a probe about to be sent; its sequence number.
    std::uint16_t begin_probe(std::uint64_t wall_us, Clock::time_point now);
};

}  // namespace quarn::screen::client
