/*
 * Collects the trunks of a frame in one preallocated buffer and keeps a stream's finished frames
 * in order. frame_for finds or creates the FrameReassembly, put copies a trunk in and tells
 * whether to acknowledge, and take_payload gives up the bytes, once. StreamRx ties these to
 * `buffered`, the byte count its limits are checked against, and to the watermark that separates
 * frames already passed from those still awaited.
 */
#include "screen/transport/client/reassembly.hpp"

#include <algorithm>
#include <cstring>

namespace quarn::screen::common::client {

FrameReassembly::FrameReassembly(std::uint32_t frame, std::uint32_t trunk_count)
    : frame_(frame),
      count_(trunk_count),
      buffer_(std::size_t{trunk_count} * kTrunkBytes),
      groups_((trunk_count + kGroupTrunks - 1) / kGroupTrunks) {}

bool FrameReassembly::group_complete(std::size_t g) const {
    const std::size_t first = g * kGroupTrunks;
    const std::size_t n = std::min<std::size_t>(kGroupTrunks, count_ - first);
    // Shifting a 32-bit one by 32 is undefined, hence the separate full mask. The last group may
    // be shorter: a frame of 40 trunks has 8 in group 1, so its mask is 0xFF.
    const std::uint32_t want = n == 32 ? 0xFFFFFFFFu : (std::uint32_t{1} << n) - 1;
    return (bits_[g] & want) == want;
}

bool FrameReassembly::put(std::uint16_t index, std::span<const std::uint8_t> payload, Clock::time_point now,
                          Clock::duration dup_interval) {
    auto& group = groups_[index / kGroupTrunks];
    if (has(index)) {
        if (!group.stamp || now - *group.stamp < dup_interval) return false;
        ++group.retries;
        group.stamp = now;
        return true;
    }
    const std::size_t at = std::size_t{index} * kTrunkBytes;
    const std::size_t n = std::min(payload.size(), kTrunkBytes);
    if (n > 0) std::memcpy(buffer_.data() + at, payload.data(), n);
    if (index + 1u == count_) last_len_ = n;
    bits_[index / 32] |= std::uint32_t{1} << (index % 32);
    // Counted for new trunks only, so a duplicate cannot make complete() true early.
    ++received_;
    if (!first_trunk_) first_trunk_ = now;
    if (group_complete(index / kGroupTrunks)) {
        ++group.retries;
        group.stamp = now;
        return true;
    }
    // An incomplete group is stamped at its first trunk, which starts the wait that tick()
    // measures before asking again.
    if (!group.stamp) group.stamp = now;
    return false;
}

std::uint32_t FrameReassembly::total_retries() const {
    std::uint32_t n = 0;
    for (const auto& g : groups_)
        n += g.retries;
    return n;
}

Bytes FrameReassembly::take_payload() {
    buffer_.resize((std::size_t{count_} - 1) * kTrunkBytes + last_len_.value_or(kTrunkBytes));
    return std::move(buffer_);
}

void StreamRx::reset(std::uint32_t watermark_at) {
    completed.clear();
    reassembly.clear();
    buffered = 0;
    watermark = watermark_at;
    trunks_since_delivery = 0;
    // A jump forward keeps the floor; one back (a rewind) starts it at the new watermark.
    if (frame_diff(watermark_at, late_floor) < 0) late_floor = next_late_floor = watermark_at;
    if (frame_diff(watermark_at, next_late_floor) < 0) next_late_floor = watermark_at;
}

void StreamRx::age_late_floor(Clock::time_point now) {
    if (now - floor_moved < kLateTrunkHorizon) return;
    late_floor = next_late_floor;
    next_late_floor = watermark;
    floor_moved = now;
}

bool StreamRx::passed_recently(std::uint32_t frame) const {
    // With a floor of 100 and a watermark of 160, frames 101 to 160 count as late and 100 does
    // not.
    return frame_diff(frame, late_floor) > 0 && frame_diff(frame, watermark) <= 0;
}

FrameReassembly* StreamRx::frame_for(std::uint32_t frame, std::uint32_t trunk_count, std::size_t others) {
    if (const auto it = reassembly.find(frame); it != reassembly.end()) return &it->second;
    if (trunk_count == 0 || trunk_count > kMaxTrunks || reassembly.size() >= kMaxFramesInReassembly ||
        buffered + std::size_t{trunk_count} * kTrunkBytes > kMaxBufferedBytes ||
        others + buffered + std::size_t{trunk_count} * kTrunkBytes > kMaxBufferedTotal)
        return nullptr;
    // The full slot size is reserved up front. A frame already present returned above without its
    // trunk count being compared, so the caller has to compare it.
    buffered += std::size_t{trunk_count} * kTrunkBytes;
    return &reassembly.try_emplace(frame, frame, trunk_count).first->second;
}

void StreamRx::insert_completed(CompletedFrame frame) {
    const auto at = std::find_if(completed.begin(), completed.end(), [&](const CompletedFrame& c) {
        return frame_diff(c.frame, frame.frame) > 0;
    });
    completed.insert(at, std::move(frame));
}

}  // namespace quarn::screen::common::client
