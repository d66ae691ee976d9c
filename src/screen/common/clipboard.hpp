#pragma once
// Reassembly of a viewer's clipboard transfers, bounded so that one session never holds more than
// four transfers of at most 1 MiB each, and the replay guard that accepts each transfer once.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "screen/common/records.hpp"

namespace quarn::screen::common::clipboard {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kMaxText = 1048576;
inline constexpr std::size_t kMaxOpenTransfers = 4;
inline constexpr std::chrono::seconds kIdleLimit{5};

// The last 64 accepted transfer numbers and the highest one.
class TransferReplay {
public:
    bool accepts(std::uint32_t n) const;
    void record(std::uint32_t n);

private:
    std::array<std::uint32_t, 64> ring_{};
    std::size_t filled_ = 0;
    std::size_t next_ = 0;
    bool seen_ = false;
    std::uint32_t highest_ = 0;
};

class Reassembly {
public:
    // Stores a chunk; the whole text once every byte of its transfer is there. A chunk whose total or
    // flag disagrees with its transfer, an empty chunk, one already stored, or one that would take the
    // transfer past its total is ignored. A fifth open transfer drops the one idle longest.
    std::optional<std::vector<std::uint8_t>> add(const ClipboardChunk& chunk, Clock::time_point now);
    // Forgets transfers without a new chunk for 5 seconds.
    void expire(Clock::time_point now);

    std::size_t open_transfers() const { return transfers_.size(); }
    std::size_t stored_bytes() const;

private:
    struct Transfer {
        std::uint32_t total = 0;
        std::uint8_t flag = 0;
        // Chunks in arrival order in one buffer; the map holds each index's offset and length.
        std::vector<std::uint8_t> bytes;
        std::map<std::uint16_t, std::pair<std::uint32_t, std::uint32_t>> chunks;
        Clock::time_point last_activity;
    };
    std::map<std::uint32_t, Transfer> transfers_;
};

}  // namespace quarn::screen::common::clipboard
