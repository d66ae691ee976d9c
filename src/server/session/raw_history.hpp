#pragma once
// The most recent raw bytes a session's transport delivered, with absolute offsets into the session's
// output stream. Bytes are held in pieces of at most 131072 bytes (the newest filled before another
// starts), so trimming drops whole pieces without moving bytes. No lock of its own: it lives under the
// session's mutex.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace quarn::server::session {

struct RawHistoryChunk {
    std::uint64_t start_offset = 0;
    std::vector<std::uint8_t> data;
};

class RawHistoryBuffer {
public:
    static constexpr std::size_t kChunkLimit = 131072;
    static constexpr std::size_t kDefaultMaxBytes = 1048576;

    explicit RawHistoryBuffer(std::size_t max_bytes = kDefaultMaxBytes) : max_bytes_(max_bytes) {}

    // Appends the bytes, then drops the oldest pieces while more than max_bytes are held.
    void push(std::span<const std::uint8_t> bytes);
    // Drops everything; the start offset moves up to the end offset.
    void clear();
    // A copy of every retained byte, oldest first.
    std::vector<std::uint8_t> snapshot() const;

    std::uint64_t start_offset() const { return start_offset_; }
    std::uint64_t end_offset() const { return end_offset_; }
    std::size_t total_bytes() const { return total_bytes_; }
    std::size_t max_bytes() const { return max_bytes_; }
    const std::deque<RawHistoryChunk>& chunks() const { return chunks_; }

private:
    std::deque<RawHistoryChunk> chunks_;
    std::uint64_t start_offset_ = 0;
    std::uint64_t end_offset_ = 0;
    std::size_t total_bytes_ = 0;
    std::size_t max_bytes_;
};

}  // namespace quarn::server::session
