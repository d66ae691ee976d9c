#include "server/session/session_error.hpp"

#include <fmt/format.h>

namespace quarn::server::session {

std::string SessionError::message() const {
    switch (kind) {
        case Kind::SessionNotFound:
            return fmt::format("Session not found: {}", detail);
        case Kind::ResizeNotAllowed:
            return fmt::format("Resize not allowed for session: {}", detail);
        case Kind::PtyError:
            return fmt::format("Failed to manage PTY: {}", detail);
        case Kind::FileSystemError:
            return fmt::format("Failed to access file system: {}", detail);
        case Kind::InvalidState:
            return fmt::format("Invalid session state: {}", detail);
        case Kind::Unsupported:
            return fmt::format("Operation not supported: {}", detail);
        case Kind::InvalidName:
            return fmt::format("Invalid session name: {}", detail);
        case Kind::InputFull:
            return "input buffer full: the program is not reading";
        case Kind::LimitReached:
            return fmt::format("Session limit reached: {}", detail);
        case Kind::RefusedInput:
            return detail;
    }
    return detail;
}

std::string SessionError::debug() const {
    const char* name = "";
    switch (kind) {
        case Kind::SessionNotFound:
            name = "SessionNotFound";
            break;
        case Kind::ResizeNotAllowed:
            name = "ResizeNotAllowed";
            break;
        case Kind::PtyError:
            name = "PtyError";
            break;
        case Kind::FileSystemError:
            name = "FileSystemError";
            break;
        case Kind::InvalidState:
            name = "InvalidState";
            break;
        case Kind::Unsupported:
            name = "Unsupported";
            break;
        case Kind::InvalidName:
            name = "InvalidName";
            break;
        case Kind::InputFull:
            name = "InputFull";
            break;
        case Kind::LimitReached:
            name = "LimitReached";
            break;
        case Kind::RefusedInput:
            name = "RefusedInput";
            break;
    }
    return fmt::format("{}({:?})", name, detail);
}

}  // namespace quarn::server::session
