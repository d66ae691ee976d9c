#pragma once
// Frames of the screen-control socket: a 4-byte little-endian body length, then the body, one `Frame`
// as compact JSON. Bodies are at most 1 MiB in both directions. Reading and writing block: each
// caller reads on a thread of its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "core/expected.hpp"
#include "screen_ctl/records.hpp"

namespace quarn::screen_ctl {

inline constexpr std::size_t kFrameCap = 1048576;

// A request: the id that its response carries back, then the command's tag and fields.
struct Request {
    std::uint64_t id = 0;
    Cmd cmd;
    bool operator==(const Request&) const = default;
};
QUARN_DESCRIBE(Request, (id, cmd))
QUARN_JSON_RECORD(Request, json::plain, json::flatten("cmd"))

// A response: the id of the request answered, then the result's tag and fields.
struct Response {
    std::uint64_t id = 0;
    ResponsePayload result;
    bool operator==(const Response&) const = default;
};
QUARN_DESCRIBE(Response, (id, result))
QUARN_JSON_RECORD(Response, json::plain, json::flatten("result"))

// One frame. Untagged: a reader tells the kinds apart by their keys, trying Hello ({"hello": ...}),
// Request, Response and Event in this order.
struct Frame : std::variant<Hello, Request, Response, Event> {
    using variant::variant;
};

struct IoError {
    enum class Kind : std::uint8_t {
        InvalidData,    // a frame that is too large or does not decode
        UnexpectedEof,  // the stream ended inside a frame's body
        System,         // the operating system's error `code`
    };
    Kind kind = Kind::System;
    int code = 0;  // errno, for System
    std::string message;
};

// The body of a frame; fails with "path contains invalid UTF-8 characters" for a tool path (or with
// the writer's text for another string) that is not UTF-8.
quarn::expected<std::string, std::string> encode_frame(const Frame& frame);
// As encode_frame, appending to `out`.
quarn::expected<void, std::string> encode_frame_to(const Frame& frame, std::string& out);
// A frame from its body; the parser's message, or "data did not match any variant of untagged enum
// Frame" when the JSON fits none of the four kinds.
quarn::expected<Frame, std::string> decode_frame(std::string_view body);

// An event on its own (the frame reader folds its faults into the untagged text); the codec's text
// of the first fault otherwise.
quarn::expected<Event, std::string> decode_event(std::string_view json);

// The byte streams that frames travel over.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Reads at least one byte into `buffer`; 0 at the end of the stream.
    virtual quarn::expected<std::size_t, IoError> read_some(std::span<std::byte> buffer) = 0;
};

class ByteWriter {
public:
    virtual ~ByteWriter() = default;
    // Writes all of `bytes`.
    virtual quarn::expected<void, IoError> write_all(std::span<const std::byte> bytes) = 0;
    virtual quarn::expected<void, IoError> flush() { return {}; }
};

// A blocking file descriptor (a stream socket, a pipe) read through a buffer and written directly.
// Owns the descriptor when told to.
class FdStream final : public ByteReader, public ByteWriter {
public:
    explicit FdStream(int fd, bool owned = false) : fd_(fd), owned_(owned) {}
    ~FdStream() override;
    FdStream(const FdStream&) = delete;
    FdStream& operator=(const FdStream&) = delete;

    int fd() const { return fd_; }

    quarn::expected<std::size_t, IoError> read_some(std::span<std::byte> buffer) override;
    quarn::expected<void, IoError> write_all(std::span<const std::byte> bytes) override;

private:
    int fd_;
    bool owned_;
    std::string buffer_;  // bytes read ahead
    std::size_t begin_ = 0;
};

// Writes one frame: length and body back to back, then a flush. A body over the cap fails with
// "frame too large to send" and nothing is written. After a failed write the stream's position is
// unknown: callers give up the request or the connection.
quarn::expected<void, IoError> write_frame(ByteWriter& out, const Frame& frame);

// Reads one frame; nothing when the stream ends between frames or inside a length. A length over the
// cap fails with "frame length N exceeds the 1048576-byte cap" before anything is allocated; the
// stream cannot be used after it.
quarn::expected<std::optional<Frame>, IoError> read_frame(ByteReader& in);

}  // namespace quarn::screen_ctl
