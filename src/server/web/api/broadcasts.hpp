#pragma once
// What the settings routes tell every connected client after a change: the terminal profiles (one per
// serial port among them), and the session lists that carry the environment profiles.

#include <boost/asio/awaitable.hpp>

#include "server/web/router.hpp"

namespace quarn::server::web::api {

// One TerminalProfileList with the relay's merged profiles.
boost::asio::awaitable<void> broadcast_terminal_profiles(const WebHandles& handles);
// SessionList, TabGroupList and TabInfoList, in this order.
boost::asio::awaitable<void> broadcast_terminal_environments(const WebHandles& handles);

}  // namespace quarn::server::web::api
