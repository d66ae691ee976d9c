#pragma once
// Video frames rebuilt from 1,200-byte trunks, the acknowledgement decision per 32-trunk group, and each
// stream's frames waiting for in-order delivery.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "screen/transport/client/types.hpp"

namespace quarn::screen::common::client {

inline constexpr std::size_t kTrunkBytes = 1200;
inline constexpr std::size_t kGroupTrunks = 32;
// A frame has at most 16,383 trunks: the received bitmap holds 16,384 bits.
inline constexpr std::uint32_t kMaxTrunks = 16383;
inline constexpr std::size_t kMaxFramesInReassembly = 8;
// How long after a frame the server may still send trunks of it: its resend deadline.
inline constexpr auto kLateTrunkHorizon = std::chrono::seconds(1);
inline constexpr std::size_t kMaxBufferedBytes = 24u << 20;
// All streams of a session together: a server naming ever new streams cannot multiply the bound above.
inline constexpr std::size_t kMaxBufferedTotal = 96u << 20;

struct GroupState {
    std::optional<Clock::time_point> stamp;
    std::uint32_t retries = 0;
};

class FrameReassembly {
public:
    FrameReassembly(std::uint32_t frame, std::uint32_t trunk_count);

    // Stores a trunk (index < count, checked by the caller). True when an acknowledgement of its group
    // is due: a new trunk that completes the group, or a duplicate whose group was last acknowledged at
    // least `dup_interval` ago.
    bool put(std::uint16_t index, std::span<const std::uint8_t> payload, Clock::time_point now,
             Clock::duration dup_interval);
    // The stored bytes of a received trunk, `length` at most 1,200.
    std::span<const std::uint8_t> trunk(std::uint16_t index, std::size_t length) const {
        return std::span(buffer_).subspan(std::size_t{index} * kTrunkBytes, std::min(length, kTrunkBytes));
    }
    bool has(std::uint16_t index) const { return (bits_[index / 32] >> (index % 32)) & 1u; }
    // The group's bitmap word as acknowledged: bit k is trunk group*32 + k.
    std::uint32_t word(std::size_t group) const { return bits_[group]; }
    bool group_complete(std::size_t group) const;
    bool complete() const { return received_ == count_; }
    // The frame's bytes: every trunk, the last one cut to its length.
    Bytes take_payload();

    std::uint32_t frame() const { return frame_; }
    std::uint32_t count() const { return count_; }
    std::uint32_t received() const { return received_; }
    std::size_t groups() const { return groups_.size(); }
    GroupState& group(std::size_t g) { return groups_[g]; }
    std::uint32_t total_retries() const;
    std::optional<Clock::time_point> first_trunk() const { return first_trunk_; }
    bool active = true;

private:
    std::uint32_t frame_;
    std::uint32_t count_;
    Bytes buffer_;
    std::optional<std::size_t> last_len_;
    std::array<std::uint32_t, 512> bits_{};
    std::uint32_t received_ = 0;
    std::vector<GroupState> groups_;
    std::optional<Clock::time_point> first_trunk_;
};

struct CompletedFrame {
    Bytes payload;
    Clock::time_point completed;
    std::optional<Clock::time_point> first_trunk;
    std::uint32_t frame = 0;
    std::uint32_t retries = 0;
};

struct StreamRx {
    explicit StreamRx(Clock::time_point now) : created(now) {}

    std::deque<CompletedFrame> completed;  // sorted by frame number
    std::map<std::uint32_t, FrameReassembly> reassembly;
    std::uint32_t watermark = 0;
    std::uint32_t highest_seen = 0;
    std::optional<Clock::time_point> last_delivery;
    Clock::time_point created;
    std::optional<Clock::time_point> last_nack;
    std::uint64_t trunks_since_delivery = 0;
    std::size_t buffered = 0;
    // The watermark of one to two resend horizons ago, and the one to take its place: a trunk of a frame
    // between it and the watermark is a late retransmission of a frame delivered or skipped since, not a
    // rewind of the server's numbering (the server resends a frame until its resend deadline, while the
    // watermark passes many frames in that time).
    std::uint32_t late_floor = 0, next_late_floor = 0;
    Clock::time_point floor_moved = created;

    // Forgets every frame; the watermark moves to `watermark_at`.
    void reset(std::uint32_t watermark_at);
    // Moves the late floor on once a resend horizon passed since it last moved.
    void age_late_floor(Clock::time_point now);
    // Whether a frame behind the watermark is one the watermark passed within the resend horizon.
    bool passed_recently(std::uint32_t frame) const;
    // The frame under reassembly with this number, created within the bounds (`others`: what the
    // session's other streams hold); nothing when refused.
    FrameReassembly* frame_for(std::uint32_t frame, std::uint32_t trunk_count, std::size_t others);
    // Inserts a completed frame at its sorted place.
    void insert_completed(CompletedFrame frame);
};

// Signed 32-bit distance a - b of frame numbers.
inline std::int32_t frame_diff(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b);
}

}  // namespace quarn::screen::common::client
