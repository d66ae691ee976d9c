#pragma once
// Random keys of the connection code (login nonces, tunnel keys).

#include <algorithm>
#include <string>

#include "core/records/session_id.hpp"

namespace quarn::server::connection {

// A random version-4 UUID without hyphens: 32 lower-case hex digits.
inline std::string simple_uuid() {
    std::string text = core::SessionId::new_random().to_string();
    std::erase(text, '-');
    return text;
}

}  // namespace quarn::server::connection
