#pragma once
// The voice requests of a client connection. TranscribeAudio: with voice recognition switched on, a task
// inflates the audio (bounded), runs the configured voice addon on the blocking pool and answers with
// the transcript and its timings. PolishVoiceInputText: after the connection's access check for the
// context's session, the terminal, file or git context is gathered before the handler returns, then a
// task has the voice-polish LLM rewrite the text. Each task sends exactly one result; a connection that
// has gone by then simply does not get it.

#include <functional>
#include <memory>

#include "common/async/async.hpp"
#include "core/protocol/message.hpp"
#include "server/connection/error.hpp"

namespace quarn::server::session {
class SessionManager;
}
namespace quarn::server::connection {
class Connection;
}
namespace quarn::server::addon {
class AddonHost;
}

namespace quarn::server::features {

// The voice route for the dispatcher (ConnectionServices::voice).
std::function<Async<connection::Status>(connection::Connection&, core::protocol::Message)>
voice_feature_handler(std::shared_ptr<session::SessionManager> manager,
                      std::shared_ptr<const addon::AddonHost> addons);

}  // namespace quarn::server::features
