#pragma once
// The error of session operations; its message is what clients and logs show.

#include <string>

namespace quarn::server::session {

struct SessionError {
    enum class Kind {
        SessionNotFound,
        ResizeNotAllowed,
        PtyError,
        FileSystemError,
        InvalidState,
        Unsupported,
        InvalidName,
        InputFull,
        LimitReached,
        RefusedInput
    };

    Kind kind;
    std::string detail;  // the session id for SessionNotFound and ResizeNotAllowed, else the text

    static SessionError session_not_found(std::string session_id) {
        return {Kind::SessionNotFound, std::move(session_id)};
    }
    static SessionError resize_not_allowed(std::string session_id) {
        return {Kind::ResizeNotAllowed, std::move(session_id)};
    }
    static SessionError pty_error(std::string text) { return {Kind::PtyError, std::move(text)}; }
    static SessionError file_system_error(std::string text) {
        return {Kind::FileSystemError, std::move(text)};
    }
    static SessionError invalid_state(std::string text) { return {Kind::InvalidState, std::move(text)}; }
    static SessionError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }
    static SessionError invalid_name(std::string text) { return {Kind::InvalidName, std::move(text)}; }
    static SessionError input_full() { return {Kind::InputFull, {}}; }
    static SessionError limit_reached(std::string text) { return {Kind::LimitReached, std::move(text)}; }
    // A value from the client refused before anything runs; the text says what is wrong with it.
    static SessionError refused_input(std::string text) { return {Kind::RefusedInput, std::move(text)}; }

    // "Failed to manage PTY: PTY writer closed", ...
    std::string message() const;
    // The variant name with its payload: PtyError("PTY writer closed").
    std::string debug() const;

    friend bool operator==(const SessionError&, const SessionError&) = default;
};

}  // namespace quarn::server::session
