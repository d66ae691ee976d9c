#pragma once
// ConnectionError: why a step of a client connection, or a feature handler running on it, did not
// complete. Code branches on the kind; the text is an English sentence for the log, and for the peer
// only where a step says so.

#include <fmt/format.h>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "core/expected.hpp"

namespace quarn::server::connection {

struct ConnectionError {
    enum class Kind : std::uint8_t {
        WriterClosed,  // the connection's outgoing queue is gone: the reader loop stops quietly
        PeerGone,      // the peer closed or reset the stream
        TooLarge,      // a message beyond the size limits
        Protocol,      // the peer broke the protocol: a wrong or undecodable frame, a missed deadline
        Refused,       // the peer was not admitted: authentication, lockout, missing route
        Handler,       // a feature handler or service failed; the connection goes on
    };

    Kind kind = Kind::Handler;
    std::string text;

    ConnectionError() = default;
    ConnectionError(Kind k, std::string t) : kind(k), text(std::move(t)) {}
    // A handler's failure from its text: feature code returns unexpected(std::string(...)).
    ConnectionError(std::string t) : text(std::move(t)) {}  // NOLINT(google-explicit-constructor)
    ConnectionError(const char* t) : text(t) {}             // NOLINT(google-explicit-constructor)

    // "Failed to send message": what every send on a connection whose writer is gone returns.
    static ConnectionError writer_closed();

    bool is(Kind k) const { return kind == k; }
    friend bool operator==(const ConnectionError&, const ConnectionError&) = default;
};

std::string_view error_kind_name(ConnectionError::Kind kind);
// For test output and streams: the text alone.
std::ostream& operator<<(std::ostream& out, const ConnectionError& error);

// A feature handler's outcome: handled (with or without a reply), or why not.
using Status = expected<void, ConnectionError>;

}  // namespace quarn::server::connection

// Formats as the text alone, so log lines and error texts read as before.
template <>
struct fmt::formatter<quarn::server::connection::ConnectionError> : fmt::formatter<std::string_view> {
    auto format(const quarn::server::connection::ConnectionError& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.text, ctx);
    }
};
