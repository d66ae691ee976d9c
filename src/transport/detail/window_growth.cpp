/*
 * Judges each full round of chunks by its delivery rate and returns the window to ask for.
 */
#include "transport/detail/window_growth.hpp"

#include <algorithm>

namespace quarn::transport::detail {

std::uint32_t WindowGrowth::on_chunk(std::size_t bytes, Clock::time_point now, std::uint32_t cap) noexcept {
    if (!growing_) return chunks_;
    round_bytes_ += bytes;
    if (++round_chunks_ < chunks_) return chunks_;
    const auto elapsed = now - round_start_;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double rate = seconds > 0 ? static_cast<double>(round_bytes_) / seconds : 0;
    round_chunks_ = 0;
    round_bytes_ = 0;
    round_start_ = now;
    if (elapsed >= kMinRoundTime) {
        // `best_rate_` starts at 0, so the first judged round sets it.
        if (rate >= best_rate_ * kRateGrowth) {
            best_rate_ = rate;
            flat_rounds_ = 0;
        } else if (++flat_rounds_ >= kFlatRounds) {
            growing_ = false;
            return chunks_;
        }
    }
    // Doubled in 64 bits, so it cannot wrap. A cap below the current window never shrinks it: 8
    // chunks with cap 6 stay 8.
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{chunks_} * 2, std::max(cap, chunks_)));
}

}  // namespace quarn::transport::detail
