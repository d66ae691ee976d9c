#include "screen/common/error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace quarn::screen::common {

Error Error::from_errno(int error) {
    return {Kind::Io, std::strerror(error), 0, 0, 0, error};
}

std::string Error::message() const {
    switch (kind) {
        case Kind::Io:
            return fmt::format("I/O error: {}", io);
        case Kind::HandshakeRejected:
            return fmt::format("handshake rejected by server, status {}", status);
        case Kind::HandshakeTimeout:
            return "handshake timed out";
        case Kind::PasteTooLong:
            return fmt::format("paste text too long: {} bytes (max {})", length, max);
        case Kind::FrameTooLarge:
            return fmt::format("video frame too large: {} bytes (max {})", length, max);
        case Kind::InvalidAudioSize:
            return fmt::format("invalid audio payload size: {} bytes (max {})", length, max);
        case Kind::MalformedPacket:
            return "malformed packet";
        case Kind::TokenRequired:
            return "a V7 authorization token is required";
        case Kind::EncryptionRequired:
            return "encryption is required but the peer did not negotiate it";
        case Kind::QueueFull:
            return fmt::format("command queue full: {} bytes would exceed the {}-byte limit", length, max);
    }
    return "unknown error";
}

}  // namespace quarn::screen::common
