// The growth of a receiver's window over scripted deliveries: each round of a window's worth of chunks
// delivered evenly over a given time.

#include "transport/detail/window_growth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "transport/limits.hpp"

namespace quarn::transport {
namespace {

using detail::WindowGrowth;
using namespace std::chrono_literals;

constexpr std::uint32_t kCap = 136;  // 8 MiB of chunks

// Delivers rounds until the window stops changing for `settle` rounds in a row or `rounds` have run;
// `seconds_for(round, window)` is how long that round's chunks take to arrive.
std::uint32_t run(const std::function<double(int, std::uint32_t)>& seconds_for, int rounds = 40,
                  int settle = 6) {
    WindowGrowth::Clock::time_point now{};
    WindowGrowth w(2, now);
    int unchanged = 0;
    for (int round = 0; round < rounds && unchanged < settle; ++round) {
        const std::uint32_t chunks = w.chunks();
        const auto step = std::chrono::duration_cast<WindowGrowth::Clock::duration>(
            std::chrono::duration<double>(seconds_for(round, chunks) / chunks));
        std::uint32_t wanted = chunks;
        for (std::uint32_t i = 0; i < chunks; ++i) {
            now += step;
            wanted = std::max(wanted, w.on_chunk(kMaxFramePayload, now, kCap));
        }
        w.set_chunks(wanted);
        unchanged = wanted == chunks ? unchanged + 1 : 0;
    }
    return w.chunks();
}

double seconds_at(double bytes_per_second, std::uint32_t chunks) {
    return static_cast<double>(chunks) * kMaxFramePayload / bytes_per_second;
}

TEST(WindowGrowth, GrowsToTheBandwidthDelayProductAndStops) {
    // A burst the sender had ready, then a slow start, then the transfer at 65 MB/s on loopback: the
    // first rounds are too short to judge, so the window reaches its bound.
    const double startup[] = {0.3e6, 75e6, 32e6, 28e6, 16e6};
    EXPECT_EQ(run([&](int round, std::uint32_t chunks) {
                  return seconds_at(round < 5 ? startup[round] : 65e6, chunks);
              }),
              kCap);

    // A link of 20 MB/s with 50 ms of delay (about 16 chunks in flight): the rate stops growing once the
    // window holds that much, and the window stops within a few doublings of it.
    const std::uint32_t settled =
        run([](int, std::uint32_t chunks) { return std::max(0.05, seconds_at(20e6, chunks)); });
    EXPECT_GE(settled, 16u);
    EXPECT_LT(settled, kCap);
}

}  // namespace
}  // namespace quarn::transport
