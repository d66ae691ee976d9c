#pragma once
// The screen server's error type: every module of the program returns it. Its text is a fixed prefix
// naming the kind, then the detail.

#include <optional>
#include <string>

#include "screen/common/error.hpp"

namespace quarn::screen::server {

struct Error {
    enum class Kind {
        Transport,         // "transport error: {}"
        Io,                // "I/O error: {}"
        Unsupported,       // "operation not supported: {}"
        Capture,           // "capture error: {}"
        Encoder,           // "encoder error: {}"
        SourceNotFound,    // "capture source not found: {}"
        PermissionDenied,  // "capture permission denied: {}"
        Input,             // "input injection error: {}"
        Clipboard,         // "clipboard error: {}"
    };
    Kind kind = Kind::Io;
    std::string detail;                      // the text after the prefix
    std::optional<common::Error> transport;  // for Transport
    int code = 0;                            // errno for Io, when it came from the system

    static Error from_transport(common::Error e);
    static Error io(int errno_value);
    static Error io_text(std::string text) { return {Kind::Io, std::move(text), std::nullopt, 0}; }
    static Error capture(std::string text) { return {Kind::Capture, std::move(text), std::nullopt, 0}; }
    static Error source_not_found(std::string text) {
        return {Kind::SourceNotFound, std::move(text), std::nullopt, 0};
    }
    static Error input(std::string text) { return {Kind::Input, std::move(text), std::nullopt, 0}; }
    static Error unsupported(std::string text) {
        return {Kind::Unsupported, std::move(text), std::nullopt, 0};
    }

    std::string message() const;
};

// True exactly for a transport error that wraps an "address in use" I/O error.
bool is_addr_in_use(const Error& error);

}  // namespace quarn::screen::server
