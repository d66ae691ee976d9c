#include "core/records/error_code.hpp"

namespace quarn::core {

std::string_view error_code_text(ErrorCode code) {
    switch (code) {
        case ErrorCode::UnknownSession:
            return "Unknown session";
        case ErrorCode::SessionAlreadyExists:
            return "Session already exists";
        case ErrorCode::InvalidMessage:
            return "Invalid message";
        case ErrorCode::EncryptionError:
            return "Encryption error";
        case ErrorCode::AuthenticationFailed:
            return "Authentication failed";
        case ErrorCode::ServerError:
            return "Server error";
        case ErrorCode::RateLimited:
            return "Rate limited";
    }
    return "Unknown error";
}

}  // namespace quarn::core
