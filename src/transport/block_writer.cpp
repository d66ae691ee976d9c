#include "transport/block_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quarn::transport {

namespace {

quarn::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return quarn::unexpected(std::error_code(errno, std::generic_category()));
        if (n == 0) return quarn::unexpected(std::make_error_code(std::errc::io_error));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

quarn::expected<void, std::error_code> BlockWriter::write(int fd, std::span<const std::uint8_t> bytes) {
    // A piece that fills the block goes out with it; a whole block's worth goes straight to the file.
    if (buffer_.size() + bytes.size() < kBlockBytes) {
        if (buffer_.capacity() == 0) buffer_.reserve(std::min(kBlockBytes, bytes.size() * 16));
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return {};
    }
    if (auto flushed = flush(fd); !flushed) return flushed;
    if (bytes.size() >= kBlockBytes) return write_all(fd, bytes);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
}

quarn::expected<void, std::error_code> BlockWriter::flush(int fd) {
    if (buffer_.empty()) return {};
    auto written = write_all(fd, buffer_);
    buffer_.clear();
    return written;
}

}  // namespace quarn::transport
