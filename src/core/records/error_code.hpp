#pragma once
// ErrorCode: the kind of a protocol error, carried in the "code" of an Error message and written as
// the value's name.

#include <string_view>

#include "core/json/rules.hpp"

namespace quarn::core {

enum class ErrorCode {
    UnknownSession,
    SessionAlreadyExists,
    InvalidMessage,
    EncryptionError,
    AuthenticationFailed,
    ServerError,
    RateLimited,
};
QUARN_DESCRIBE_ENUM(ErrorCode, UnknownSession, SessionAlreadyExists, InvalidMessage, EncryptionError,
                    AuthenticationFailed, ServerError, RateLimited)

// The text shown wherever a code is printed ("Unknown session").
std::string_view error_code_text(ErrorCode code);

}  // namespace quarn::core
