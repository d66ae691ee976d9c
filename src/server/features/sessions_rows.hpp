#pragma once
// The request families behind handle_session_message, and what they share.

#include <string>

#include "common/async/async.hpp"
#include "server/features/sessions.hpp"
#include "server/session/session_error.hpp"

namespace quarn::server::features::detail {

// Sessions: create, split, list, close, rename, detach, stream start and end.
Async<HandlerResult> handle_session_lifecycle(SessionConnection& connection,
                                              core::protocol::Message& message);
// Tabs, tab groups, layouts and profiles.
Async<HandlerResult> handle_tab_request(SessionConnection& connection, core::protocol::Message& message);
// Input, resize, confirm and the per-session switches.
Async<HandlerResult> handle_terminal_request(SessionConnection& connection, core::protocol::Message& message);
// Raw history paging and export, environment profiles.
Async<HandlerResult> handle_history_request(SessionConnection& connection, core::protocol::Message& message);
// Removal of a recent project folder.
Async<HandlerResult> handle_recent_project_request(SessionConnection& connection,
                                                   core::protocol::Message& message);

// Logged for a kind that reaches the handler but is served by none of the families.
void log_unhandled(const core::protocol::Message& message);

HandlerError handler_error(const session::SessionError& error);
HandlerError handler_error(std::string text);
// The server's own id from a fresh configuration snapshot.
Async<std::string> own_server_id(SessionConnection& connection);
// "Primary connection 127.0.0.1:5000", as log lines name a connection.
std::string connection_label(const SessionConnection& connection);

}  // namespace quarn::server::features::detail
