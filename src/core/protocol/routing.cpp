// The routing questions asked of a message: request connections, terminal connections, and the session
// a message concerns. The answers are columns of message_kinds.inc.

#include "core/protocol/kind_ops.hpp"
#include "core/protocol/session_messages.hpp"
#include "core/protocol/stream_messages.hpp"

namespace quarn::core::protocol {

bool Message::is_request_message() const noexcept {
    return facts_of(kind_).admission == Admission::Request;
}

bool Message::is_terminal_client_message() const noexcept {
    const Admission admission = facts_of(kind_).admission;
    return admission == Admission::Terminal || admission == Admission::TerminalDebug;
}

std::optional<SessionId> Message::session_id() const {
    switch (facts_of(kind_).session) {
        case SessionSource::None:
            return std::nullopt;
        case SessionSource::Field: {
            const SessionId* id = detail::ops_of(kind_).session_field(payload_);
            if (!id) return std::nullopt;
            return *id;
        }
        case SessionSource::Target:
            return get<SplitTerminal>().target_session_id;
        case SessionSource::Attention:
            return get<TerminalAttentionRequired>().attention.session_id;
        case SessionSource::Completion:
            return get<TerminalTaskCompleted>().completion.session_id;
    }
    return std::nullopt;
}

}  // namespace quarn::core::protocol
