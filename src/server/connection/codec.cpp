/*
 * Puts a codec error into the server's words: an oversized message is reported with its byte
 * count, others pass unchanged.
 */
#include "server/connection/codec.hpp"

#include <fmt/format.h>

namespace quarn::server::connection {

std::string codec_error_text(const common::ws::CodecError& error) {
    if (error.kind == common::ws::CodecError::Kind::TooLarge)
        return fmt::format("Message too large for transport: {} bytes", error.size);
    return error.message;
}

}  // namespace quarn::server::connection
