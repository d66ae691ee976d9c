#include "server/session/raw_history.hpp"

#include <algorithm>

namespace quarn::server::session {

void RawHistoryBuffer::push(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    while (!bytes.empty()) {
        // The newest piece fills up to the limit first: a busy session's reads cost no allocation each.
        if (!chunks_.empty() && chunks_.back().data.size() < kChunkLimit) {
            auto& last = chunks_.back().data;
            const std::size_t n = std::min(kChunkLimit - last.size(), bytes.size());
            if (last.size() + n > last.capacity())
                last.reserve(std::min(kChunkLimit, std::max(last.size() + n, last.capacity() * 2)));
            last.insert(last.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
            end_offset_ += n;
            total_bytes_ += n;
            bytes = bytes.subspan(n);
            continue;
        }
        const std::size_t n = std::min(kChunkLimit, bytes.size());
        chunks_.push_back(
            RawHistoryChunk{end_offset_, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + n)});
        end_offset_ += n;
        total_bytes_ += n;
        bytes = bytes.subspan(n);
    }
    while (total_bytes_ > max_bytes_ && !chunks_.empty()) {
        const auto& oldest = chunks_.front();
        total_bytes_ -= std::min(total_bytes_, oldest.data.size());
        start_offset_ = oldest.start_offset + oldest.data.size();
        chunks_.pop_front();
    }
    if (chunks_.empty()) start_offset_ = end_offset_;
}

void RawHistoryBuffer::clear() {
    chunks_.clear();
    total_bytes_ = 0;
    start_offset_ = end_offset_;
}

std::vector<std::uint8_t> RawHistoryBuffer::snapshot() const {
    std::vector<std::uint8_t> out;
    out.reserve(total_bytes_);
    for (const auto& chunk : chunks_)
        out.insert(out.end(), chunk.data.begin(), chunk.data.end());
    return out;
}

}  // namespace quarn::server::session
