#pragma once
// WindowGrowth: how far the receiver of one message widens the window it grants the peer, in chunks.
// It starts at message_credit and doubles every round (a window's worth of chunks) while the measured
// delivery rate keeps growing, as it does while the window, not the wire or this side, limits the
// transfer; once the rate has been flat for a few rounds the window has passed the bandwidth-delay
// product and stays where it is. It never shrinks.
//
// A round shorter than kMinRoundTime is not judged and the window doubles: the first chunks of a
// transfer often arrive as a burst the sender had ready (or late, behind its start-up), and a rate
// measured over a few milliseconds would set a best that the real transfer never beats, stopping the
// window long before the bandwidth-delay product.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quarn::transport::detail {

class WindowGrowth {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kMinRoundTime{20};
    // A round whose rate grew by less than this counts as flat; after kFlatRounds flat rounds in a row
    // the window stops growing.
    static constexpr double kRateGrowth = 1.25;
    static constexpr int kFlatRounds = 3;

    WindowGrowth() = default;
    WindowGrowth(std::uint32_t chunks, Clock::time_point now) : chunks_(chunks), round_start_(now) {}

    std::uint32_t chunks() const noexcept { return chunks_; }
    bool growing() const noexcept { return growing_; }

    // One data chunk of `bytes` delivered at `now`: the window the round asks for, at most `cap` (the
    // current one while the round goes on or once the window stopped growing).
    std::uint32_t on_chunk(std::size_t bytes, Clock::time_point now, std::uint32_t cap) noexcept;
    // The window granted: `wanted`, or less when the connection's bound leaves no more room.
    void set_chunks(std::uint32_t chunks) noexcept { chunks_ = chunks; }

private:
    std::uint32_t chunks_ = 0;
    bool growing_ = true;
    std::uint32_t round_chunks_ = 0;
    std::uint64_t round_bytes_ = 0;
    Clock::time_point round_start_{};
    double best_rate_ = 0;
    int flat_rounds_ = 0;
};

}  // namespace quarn::transport::detail
