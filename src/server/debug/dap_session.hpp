#pragma once
// A debug session through the CodeLLDB adapter: the adapter is started without arguments and spoken to
// over its standard input and output. The server sends initialize, then launch (or attach) once the
// initialize response is in, then configurationDone once the adapter says "initialized"; everything
// else goes between the clients and the adapter unchanged. Every adapter message reaches every primary
// client as DebugDap (output events also as DebugOutput); client messages reach the adapter through the
// session registry, one entry per terminal session.

#include <functional>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "core/json/value.hpp"
#include "core/protocol/message.hpp"
#include "core/records/launch.hpp"
#include "core/records/session_id.hpp"
#include "server/debug/error.hpp"
#include "server/debug/tool_files.hpp"

namespace quarn::server::debug {

// Sends a message to every primary client; with none connected it is lost.
using Broadcast = std::function<Async<void>(core::protocol::Message)>;

// The adapter's place under a home folder, and the text when it is missing there.
std::string codelldb_adapter_path(std::string_view home);
std::string missing_adapter_text(std::string_view path);

// The server's three requests (seq 1 to 3).
core::json::Value initialize_request();
// "attach" when `request` is "attach" (any case, blanks around), else "launch". `cwd` is the working
// folder the runner resolved, used when the configuration names none.
core::json::Value launch_request(const core::DebugLaunchConfig& config, std::string_view cwd);
core::json::Value configuration_done_request();

struct DapLaunch {
    core::SessionId session;
    std::string root;                // the adapter runs here
    core::DebugLaunchConfig config;  // with its workspace variables expanded
    std::string cwd;                 // the launch's resolved working folder
    Broadcast broadcast;
};

// Starts the adapter and runs the session until the adapter closes its output. Fails when the adapter
// cannot be started or a request of the server cannot be queued.
Async<quarn::expected<void, ChainError>> start_codelldb(DapLaunch launch);

// Queues a client's message for the session's adapter: "No active DAP session for {id}" without one,
// "DAP session for {id} is closed" once its writer has ended.
quarn::expected<void, ChainError> forward_to_adapter(core::SessionId session, core::json::Value message);

// An adapter message to the clients: an output event's text as DebugOutput on "stdout", then the message
// itself as DebugDap.
Async<void> relay_dap_message(const Broadcast& broadcast, core::SessionId session,
                              const std::string& launch_name, core::json::Value message);

}  // namespace quarn::server::debug
