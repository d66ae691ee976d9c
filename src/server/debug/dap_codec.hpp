#pragma once
// The Debug Adapter Protocol's framing: "Content-Length: N" header lines, an empty line, then N bytes of
// JSON. Messages written are compact with object keys in byte order. The reader takes bytes as they come
// from the adapter and gives whole messages; a body may not exceed 16 MiB, and is refused before memory
// is set aside for it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "server/debug/error.hpp"

namespace quarn::server::debug {

inline constexpr std::size_t kMaxDapMessage = std::size_t{16} << 20;
// A header line is far shorter; an adapter that never ends one cannot make the buffer grow past this.
inline constexpr std::size_t kMaxDapHeaderLine = std::size_t{64} << 10;

// The header and the compact body of one message.
std::string encode_dap_message(const core::json::Value& message);

class DapReader {
public:
    struct Next {
        enum class Kind { Message, NeedMore, End, Error };
        Kind kind = Kind::NeedMore;
        core::json::Value message;        // Message
        std::optional<ChainError> error;  // Error
    };

    // Bytes from the adapter, and the end of its stream.
    void feed(std::string_view bytes);
    void finish() { finished_ = true; }

    // The next message, or what stands in its way. After End or Error nothing more comes.
    Next next();

private:
    Next fail(ChainError error);

    std::string buffer_;
    std::size_t pos_ = 0;  // start of what is not consumed
    std::optional<std::size_t> length_;
    std::optional<std::size_t> body_;  // the length of the body being read
    bool finished_ = false;
    bool done_ = false;
};

}  // namespace quarn::server::debug
