#include "screen_ctl/frame.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarn::screen_ctl {

namespace {

constexpr std::size_t kReadAhead = 64 * 1024;

IoError system_error(int code) {
    return IoError{IoError::Kind::System, code, std::strerror(code)};
}

IoError invalid_data(std::string message) {
    return IoError{IoError::Kind::InvalidData, 0, std::move(message)};
}

// Fills `buffer` completely; false (with nothing to report) when the stream ends first. `got` tells
// how far it came.
quarn::expected<bool, IoError> read_exact(ByteReader& in, std::span<std::byte> buffer, std::size_t& got) {
    got = 0;
    while (got < buffer.size()) {
        auto n = in.read_some(buffer.subspan(got));
        if (!n) return quarn::unexpected(std::move(n.error()));
        if (*n == 0) return false;
        got += *n;
    }
    return true;
}

}  // namespace

// ---- FdStream -------------------------------------------------------------------------------------

FdStream::~FdStream() {
    if (owned_ && fd_ >= 0) ::close(fd_);
}

quarn::expected<std::size_t, IoError> FdStream::read_some(std::span<std::byte> buffer) {
    if (buffer.empty()) return 0;
    if (begin_ == buffer_.size()) {
        // Large reads go straight into the caller's buffer; small ones read ahead, so that a stream
        // of small frames costs one system call for many of them.
        const bool direct = buffer.size() >= kReadAhead;
        if (!direct && buffer_.size() != kReadAhead) buffer_.resize(kReadAhead);
        for (;;) {
            const ssize_t n = direct ? ::read(fd_, buffer.data(), buffer.size())
                                     : ::read(fd_, buffer_.data(), buffer_.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return quarn::unexpected(system_error(errno));
            if (direct) return static_cast<std::size_t>(n);
            begin_ = 0;
            buffer_.resize(static_cast<std::size_t>(n));
            if (n == 0) return 0;
            break;
        }
    }
    const std::size_t n = std::min(buffer.size(), buffer_.size() - begin_);
    std::memcpy(buffer.data(), buffer_.data() + begin_, n);
    begin_ += n;
    return n;
}

quarn::expected<void, IoError> FdStream::write_all(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return quarn::unexpected(system_error(errno));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// ---- Frames ---------------------------------------------------------------------------------------

quarn::expected<void, IoError> write_frame(ByteWriter& out, const Frame& frame) {
    // The length goes in front of the body in one buffer: one write per frame.
    std::string bytes(4, '\0');
    if (auto ok = encode_frame_to(frame, bytes); !ok)
        return quarn::unexpected(invalid_data(std::move(ok.error())));
    const std::size_t n = bytes.size() - 4;
    if (n > kFrameCap) return quarn::unexpected(invalid_data("frame too large to send"));
    for (int i = 0; i < 4; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
    if (auto ok = out.write_all(std::as_bytes(std::span(bytes))); !ok) return ok;
    return out.flush();
}

quarn::expected<std::optional<Frame>, IoError> read_frame(ByteReader& in) {
    std::array<std::byte, 4> prefix{};
    std::size_t got = 0;
    auto complete = read_exact(in, prefix, got);
    if (!complete) return quarn::unexpected(std::move(complete.error()));
    if (!*complete) return std::nullopt;  // the peer closed between frames or inside a length
    const std::uint32_t n =
        static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
        static_cast<std::uint32_t>(prefix[2]) << 16 | static_cast<std::uint32_t>(prefix[3]) << 24;
    if (n > kFrameCap) {
        return quarn::unexpected(invalid_data("frame length " + std::to_string(n) + " exceeds the " +
                                              std::to_string(kFrameCap) + "-byte cap"));
    }
    std::string body(n, '\0');
    complete = read_exact(in, std::as_writable_bytes(std::span(body)), got);
    if (!complete) return quarn::unexpected(std::move(complete.error()));
    if (!*complete)
        return quarn::unexpected(IoError{IoError::Kind::UnexpectedEof, 0, "failed to fill whole buffer"});
    auto frame = decode_frame(body);
    if (!frame) return quarn::unexpected(invalid_data(std::move(frame.error())));
    return std::optional<Frame>(std::move(*frame));
}

}  // namespace quarn::screen_ctl
