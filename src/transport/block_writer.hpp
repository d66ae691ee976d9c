#pragma once
// BlockWriter: appends a stream of small pieces (frames of a transfer) to an open file in blocks of up
// to 1 MiB, so that the file costs one write per block instead of one per piece. The caller owns the
// file: it flushes before it closes one and discards what is buffered when it gives a file up.

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include "core/expected.hpp"

namespace quarn::transport {

class BlockWriter {
public:
    static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

    // Appends to the file `fd`; the block is written once full.
    quarn::expected<void, std::error_code> write(int fd, std::span<const std::uint8_t> bytes);
    // Writes what is buffered to `fd`.
    quarn::expected<void, std::error_code> flush(int fd);
    // Forgets what is buffered.
    void discard() noexcept { buffer_.clear(); }

private:
    std::vector<std::uint8_t> buffer_;
};

}  // namespace quarn::transport
