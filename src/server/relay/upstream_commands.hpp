#pragma once
// What this server does with each message its hub sends on the link, and how it keeps the hub's copy
// of its state current.

#include <array>
#include <optional>
#include <string>

#include "common/async/async.hpp"
#include "common/async/channel.hpp"
#include "core/expected.hpp"
#include "core/protocol/message.hpp"
#include "server/session/session_error.hpp"

namespace quarn::server::relay {

class RelayManager;

// The link's outbound queue: bounded in bytes, so a send fails when the link is gone or over its bound.
using UpstreamSender = common::async::UnboundedSender<core::protocol::Message>;
using LinkStatus = expected<void, std::string>;

// Carries out one command of the hub. A session failure goes to the hub as an Error and counts as
// success; an error ends the link.
Async<LinkStatus> handle_upstream_command(std::shared_ptr<RelayManager> relay, UpstreamSender& out,
                                          core::protocol::Message message);

// Error { UnknownSession for a missing session, else ServerError; the error's text }.
LinkStatus send_upstream_session_error(UpstreamSender& out, const session::SessionError& error);

// The JSON texts last sent, per kind of state: sessions, tab groups, profiles, recent projects,
// command history, known apps, server info, tabs. All absent on a new link.
using Snapshots = std::array<std::optional<std::string>, 8>;

// Sends each kind whose text differs from the one last sent.
Async<LinkStatus> send_local_state_if_changed(std::shared_ptr<RelayManager> relay, UpstreamSender& out,
                                              Snapshots& last);

}  // namespace quarn::server::relay
