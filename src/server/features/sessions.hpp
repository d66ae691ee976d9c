#pragma once
// The server's entry for every session request of a client connection: creating, splitting, listing,
// renaming, detaching and closing sessions, attaching to and leaving their output, tabs, groups, split
// layouts and profiles, terminal input, resizes and per-session switches. Requests for sessions, tabs
// or groups of a shared server are forwarded to it through the relay.

#include <optional>

#include "common/async/async.hpp"
#include "core/protocol/session_messages.hpp"
#include "core/records/terminal_size.hpp"
#include "server/features/sessions_connection.hpp"
#include "server/session/session_manager.hpp"

namespace quarn::server::features {

// One request; success means it was handled, with or without a reply. Replies and Error messages go to
// the connection; a returned error only reaches the server log.
Async<HandlerResult> handle_session_message(SessionConnection& connection, core::protocol::Message message);

// Whether the connection may act on the session's terminal. A Terminal connection that does not stream
// the session yet starts streaming it first.
Async<quarn::expected<bool, HandlerError>> ensure_session_access(SessionConnection& connection, SessionId id);

// Attaches the connection to the session's output (or only replays the screen when it is attached).
Async<HandlerResult> start_session_stream(SessionConnection& connection, SessionId id,
                                          std::optional<core::TerminalSize> initial_size);

// True when a message of this kind is one handle_session_message serves.
bool is_session_message(const core::protocol::Message& message);

// What a CreateSession asks of the session manager (its server id aside).
session::CreateSessionArgs create_session_args(core::protocol::CreateSession request);

}  // namespace quarn::server::features
