#pragma once
// What the settings routes tell every connected client after a change: the terminal profiles (one per
// serial port among them), and the session lists that carry the environment profiles.

#include "common/async/async.hpp"
#include "server/web/router.hpp"

namespace quarn::server::web::api {

// One TerminalProfileList with the relay's merged profiles.
Async<void> broadcast_terminal_profiles(const WebHandles& handles);
// SessionList, TabGroupList and TabInfoList, in this order.
Async<void> broadcast_terminal_environments(const WebHandles& handles);

}  // namespace quarn::server::web::api
