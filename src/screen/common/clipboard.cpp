/*
 * Collects clipboard chunks that may arrive in any order and hands back the text when its transfer
 * is complete. Bytes are appended as they come and put in index order only at the end. The replay
 * guard is separate state that the caller consults and updates.
 */
#include "screen/common/clipboard.hpp"

#include <algorithm>

namespace quarn::screen::common::clipboard {

bool TransferReplay::accepts(std::uint32_t n) const {
    if (std::find(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(filled_), n) !=
        ring_.begin() + static_cast<std::ptrdiff_t>(filled_))
        return false;
    return !seen_ || n > highest_;
}

// Call this only for a number that accepts() allowed: highest_ is overwritten without a
// comparison.
void TransferReplay::record(std::uint32_t n) {
    ring_[next_] = n;
    next_ = (next_ + 1) % ring_.size();
    filled_ = std::min(filled_ + 1, ring_.size());
    seen_ = true;
    highest_ = n;
}

std::optional<std::vector<std::uint8_t>> Reassembly::add(const ClipboardChunk& c, Clock::time_point now) {
    // A total of 0 fails here too, since a non-empty chunk exceeds it.
    if (c.total > kMaxText || c.bytes.empty() || c.bytes.size() > c.total) return std::nullopt;
    auto it = transfers_.find(c.transfer);
    if (it == transfers_.end()) {
        if (transfers_.size() >= kMaxOpenTransfers) {
            const auto idle = std::min_element(
                transfers_.begin(), transfers_.end(),
                [](const auto& a, const auto& b) { return a.second.last_activity < b.second.last_activity; });
            transfers_.erase(idle);
        }
        it = transfers_.emplace(c.transfer, Transfer{c.total, c.flag, {}, {}, now}).first;
    }
    auto& t = it->second;
    if (t.total != c.total || t.flag != c.flag || t.chunks.contains(c.index) ||
        t.bytes.size() + c.bytes.size() > t.total)
        return std::nullopt;
    t.chunks.emplace(c.index, std::pair{static_cast<std::uint32_t>(t.bytes.size()),
                                        static_cast<std::uint32_t>(c.bytes.size())});
    t.bytes.insert(t.bytes.end(), c.bytes.begin(), c.bytes.end());
    t.last_activity = now;
    // Indexes are unique and sorted, so the last one plus 1 equals the count only without gaps: 0,
    // 1, 3 gives 4 against 3.
    if (t.bytes.size() != t.total || t.chunks.rbegin()->first + 1u != t.chunks.size()) return std::nullopt;
    std::vector<std::uint8_t> text;
    text.reserve(t.total);
    for (const auto& [index, piece] : t.chunks)
        text.insert(text.end(), t.bytes.begin() + piece.first, t.bytes.begin() + piece.first + piece.second);
    transfers_.erase(it);
    return text;
}

// The caller must run this regularly, as add() does not check for age.
void Reassembly::expire(Clock::time_point now) {
    std::erase_if(transfers_, [&](const auto& e) { return now - e.second.last_activity >= kIdleLimit; });
}

std::size_t Reassembly::stored_bytes() const {
    std::size_t n = 0;
    for (const auto& [number, t] : transfers_)
        n += t.bytes.size();
    return n;
}

}  // namespace quarn::screen::common::clipboard
