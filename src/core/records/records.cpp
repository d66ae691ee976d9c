#include "core/records/git.hpp"
#include "core/records/screen.hpp"
#include "core/records/session.hpp"

namespace quarn::core {

std::string default_rebase_action() {
    return "pick";
}

std::string default_screen_codec() {
    return "h264";
}

std::string default_screen_format() {
    return "nv12";
}

void fresh_session_id(void* id) {
    *static_cast<SessionId*>(id) = SessionId::new_random();
}

}  // namespace quarn::core
