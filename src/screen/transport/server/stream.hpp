#pragma once
// A stream's frames on their way out: the queue waiting for admission and the frames in flight, with
// the timing knobs the send loop uses for them.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "screen/common/crypto.hpp"
#include "screen/common/records.hpp"
#include "screen/common/token.hpp"

namespace quarn::screen::common::server {

using token::Clock;

inline constexpr std::size_t kStreamQueueFrames = 3;

struct StreamKnobs {
    std::chrono::nanoseconds resend_deadline = std::chrono::seconds(1);
    std::chrono::nanoseconds stall_time = std::chrono::milliseconds(500);
    std::chrono::nanoseconds rto_min = std::chrono::milliseconds(15);
    std::chrono::nanoseconds rto_max = std::chrono::milliseconds(800);
};

struct QueuedFrame {
    crypto::Bytes bytes;
    Clock::time_point queued;
    std::optional<Clock::time_point> captured;
};

inline constexpr std::size_t kTimingPrefix = 28;

struct InFlightFrame {
    std::uint32_t number = 0;
    // The frame as sent: the timing prefix (when the viewers take one), then the encoder's bytes,
    // kept apart so that admission copies nothing.
    std::array<std::uint8_t, kTimingPrefix> prefix{};
    std::size_t prefix_len = 0;
    crypto::Bytes bytes;
    std::uint32_t trunks = 0;
    Clock::time_point admitted;
    Clock::time_point queued;
    std::optional<Clock::time_point> captured;
    std::optional<Clock::time_point> first_send;
    std::optional<Clock::time_point> last_first_send;
    std::uint64_t retransmissions_at_admission = 0;

    std::size_t size() const { return prefix_len + bytes.size(); }
    // Bytes [from, from + n) of the frame as sent.
    void copy(std::size_t from, std::size_t n, std::uint8_t* out) const {
        for (; n > 0 && from < prefix_len; --n)
            *out++ = prefix[from++];
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(from - prefix_len), n, out);
    }
};

struct StreamState {
    std::string spec;
    std::deque<QueuedFrame> queue;
    std::deque<InFlightFrame> in_flight;
    std::optional<VideoInfo> video_info;
    StreamKnobs knobs;
    std::uint64_t pacing_bps = 0;
    std::uint32_t frame_counter = 0;
    bool running = false;
    std::uint64_t retransmissions = 0;

    const InFlightFrame* find_in_flight(std::uint32_t number) const {
        for (const auto& f : in_flight)
            if (f.number == number) return &f;
        return nullptr;
    }
};

}  // namespace quarn::screen::common::server
