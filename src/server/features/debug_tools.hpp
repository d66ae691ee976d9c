#pragma once
// The requests of the debug tab and the project tooling: launch lists, quick commands, starter tool
// files and the MCP set-up text of an agent. Every request that names a session first checks that the
// connection may act on it: a refusal is not answered.

#include <functional>
#include <memory>
#include <string>

#include "common/async/async.hpp"
#include "core/expected.hpp"
#include "core/protocol/message.hpp"
#include "server/connection/error.hpp"
#include "server/debug/dap_session.hpp"
#include "server/session/services.hpp"

namespace quarn::server::config {
class ConfigManager;
}
namespace quarn::server::connection {
class Connection;
}
namespace quarn::server::session {
class SessionManager;
}

namespace quarn::server::features {

using DebugToolStatus = connection::Status;

class DebugTools {
public:
    // `broadcast` reaches every primary client: the output and end of launches go there.
    DebugTools(std::shared_ptr<session::SessionManager> manager, std::shared_ptr<config::ConfigManager> config,
               debug::Broadcast broadcast = {});

    // DebugLaunchList, DebugStart, DebugDap, QuickCommandList, RunQuickCommand, GenerateQuarnConfig and
    // SetupMcpApp; anything else is logged and dropped. Fails only when the answer cannot be queued or
    // the access check fails.
    Async<DebugToolStatus> handle(connection::Connection& connection, core::protocol::Message message);

private:
    std::shared_ptr<session::SessionManager> manager_;
    std::shared_ptr<config::ConfigManager> config_;
    debug::Broadcast broadcast_;
};

// The dispatcher's route (ConnectionServices::debug_tools).
std::function<Async<DebugToolStatus>(connection::Connection&, core::protocol::Message)> debug_tools_handler(
    std::shared_ptr<DebugTools> tools);

// The quick-command list sent when a client starts streaming a session.
std::shared_ptr<session::QuickCommandLister> make_quick_command_lister();

}  // namespace quarn::server::features
