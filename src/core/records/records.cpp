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

bool EnvironmentGroupNode::operator==(const EnvironmentGroupNode& o) const {
    return id == o.id && name == o.name && children == o.children;
}

bool TerminalLayoutSplit::operator==(const TerminalLayoutSplit& o) const {
    return direction == o.direction && first_percent == o.first_percent && first == o.first &&
           second == o.second;
}

void fresh_session_id(void* id) {
    *static_cast<SessionId*>(id) = SessionId::new_random();
}

}  // namespace quarn::core
