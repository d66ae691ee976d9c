#include "server/connection/error.hpp"

#include <ostream>

namespace quarn::server::connection {

ConnectionError ConnectionError::writer_closed() {
    return ConnectionError(Kind::WriterClosed, "Failed to send message");
}

std::string_view error_kind_name(ConnectionError::Kind kind) {
    switch (kind) {
        case ConnectionError::Kind::WriterClosed:
            return "writer closed";
        case ConnectionError::Kind::PeerGone:
            return "peer gone";
        case ConnectionError::Kind::TooLarge:
            return "too large";
        case ConnectionError::Kind::Protocol:
            return "protocol";
        case ConnectionError::Kind::Refused:
            return "refused";
        case ConnectionError::Kind::Handler:
            return "handler";
    }
    return "unknown";
}

std::ostream& operator<<(std::ostream& out, const ConnectionError& error) {
    return out << error.text;
}

}  // namespace quarn::server::connection
