#pragma once
// The media transport's error type; its text is what logs and control replies show.

#include <cstdint>
#include <string>

namespace quarn::screen::common {

struct Error {
    enum class Kind {
        Io,
        HandshakeRejected,
        HandshakeTimeout,
        PasteTooLong,
        FrameTooLarge,
        InvalidAudioSize,
        MalformedPacket,
        TokenRequired,
        EncryptionRequired,
        QueueFull,
    };
    Kind kind = Kind::Io;
    std::string io;  // the operating system's text for Io
    std::uint64_t length = 0;
    std::uint64_t max = 0;
    std::uint8_t status = 0;
    int code = 0;  // errno for Io, 0 when the error did not come from the system

    static Error from_errno(int error);
    static Error frame_too_large(std::uint64_t length, std::uint64_t max) {
        return {Kind::FrameTooLarge, {}, length, max, 0};
    }
    std::string message() const;
};

}  // namespace quarn::screen::common
