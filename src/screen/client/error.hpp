#pragma once
// Errors of a viewer's stream: the transport's, the system's, an unsupported operation, the decoder's.

#include <string>

#include "screen/common/error.hpp"

namespace quarn::screen::client {

struct Error {
    enum class Kind { Transport, Io, Unsupported, Decoder };
    Kind kind = Kind::Decoder;
    std::string detail;

    static Error transport(const common::Error& e) { return {Kind::Transport, e.message()}; }
    static Error decoder(std::string text) { return {Kind::Decoder, std::move(text)}; }
    std::string message() const {
        switch (kind) {
            case Kind::Transport:
                return "transport error: " + detail;
            case Kind::Io:
                return "I/O error: " + detail;
            case Kind::Unsupported:
                return "operation not supported: " + detail;
            case Kind::Decoder:
                break;
        }
        return "decoder error: " + detail;
    }
};

}  // namespace quarn::screen::client
