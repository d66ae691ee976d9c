#pragma once
// The git requests of a client connection: each checks the connection's access to the session, runs
// its git work on the blocking pool in the session's folder (the git folder for reads, the git write
// folder for changes) and queues the answer on the connection. A request whose answer has an `error`
// field always gets that answer, also for an unknown session or a session without a folder; the
// others get an Error message ("Not a git repository" as InvalidMessage, anything else as ServerError).
// The rebase steps that change the repository (apply, resolve, continue, skip, abort) run one at a time
// across the server. The AI requests are answered as a feature this server does not offer yet.

#include <functional>
#include <memory>
#include <string>

#include "common/async/async.hpp"
#include "core/expected.hpp"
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

// The git route for the dispatcher (ConnectionServices::git); the AI requests reach their models through
// `addons` (none: they report that no LLM is configured).
std::function<Async<connection::Status>(connection::Connection&, core::protocol::Message)>
git_feature_handler(std::shared_ptr<session::SessionManager> manager,
                    std::shared_ptr<const addon::AddonHost> addons = nullptr);

}  // namespace quarn::server::features
