/*
 * Builds screen server errors from a transport error or an errno value, turns an error into
 * display text, and tests for the one failure callers can tell apart by code.
 */
#include "screen/server/error.hpp"

#include <cerrno>
#include <cstring>

namespace quarn::screen::server {

Error Error::from_transport(common::Error e) {
    // Read before `e` is moved into the result, which needs the text as well as the error.
    std::string text = e.message();
    return {Kind::Transport, std::move(text), std::move(e), 0};
}

Error Error::io(int errno_value) {
    return {Kind::Io, std::strerror(errno_value), std::nullopt, errno_value};
}

std::string Error::message() const {
    const char* prefix = "";
    switch (kind) {
        case Kind::Transport:
            prefix = "transport error: ";
            break;
        case Kind::Io:
            prefix = "I/O error: ";
            break;
        case Kind::Unsupported:
            prefix = "operation not supported: ";
            break;
        case Kind::Capture:
            prefix = "capture error: ";
            break;
        case Kind::Encoder:
            prefix = "encoder error: ";
            break;
        case Kind::SourceNotFound:
            prefix = "capture source not found: ";
            break;
        case Kind::PermissionDenied:
            prefix = "capture permission denied: ";
            break;
        case Kind::Input:
            prefix = "input injection error: ";
            break;
        case Kind::Clipboard:
            prefix = "clipboard error: ";
            break;
    }
    return prefix + detail;
}

// The wrapped error is tested for presence before it is read. A direct `Error::io(EADDRINUSE)`
// gives false, since its kind is Io and not Transport.
bool is_addr_in_use(const Error& error) {
    return error.kind == Error::Kind::Transport && error.transport &&
           error.transport->kind == common::Error::Kind::Io && error.transport->code == EADDRINUSE;
}

}  // namespace quarn::screen::server
