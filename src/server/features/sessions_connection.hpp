#pragma once
// What the session request handlers need of one client connection. The server's connection implements
// it; the handlers never see sockets, frames or encryption, only this.

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/expected.hpp"
#include "core/protocol/message.hpp"
#include "core/records/connection.hpp"
#include "core/records/error_code.hpp"
#include "core/records/session_id.hpp"
#include "server/session/services.hpp"

namespace quarn::server::config {
class ConfigManager;
}
namespace quarn::server::session {
class SessionManager;
class RelayManager;
}  // namespace quarn::server::session

namespace quarn::server::features {

using core::SessionId;
using session::Viewer;

// A failure of a handler. The connection logs it and goes on; only a closed writer channel stops it.
struct HandlerError {
    std::string message;
    bool writer_closed = false;
};
using HandlerResult = quarn::expected<void, HandlerError>;

class SessionConnection {
public:
    virtual ~SessionConnection() = default;

    virtual core::ConnectionKind kind() const = 0;
    // For log lines.
    virtual std::string peer_address() const = 0;
    // The sending side of the connection's outgoing queue; also its identity as a session viewer.
    virtual const Viewer& outgoing() const = 0;
    // Sessions whose output this connection receives (for a Debug connection: sessions it may address).
    virtual std::set<SessionId>& stream_sessions() = 0;
    // Sessions for which this connection installed file-system watchers.
    virtual std::set<SessionId>& fs_watch_sessions() = 0;

    virtual std::shared_ptr<session::SessionManager> session_manager() const = 0;
    virtual std::shared_ptr<config::ConfigManager> config_manager() const = 0;
    virtual std::shared_ptr<session::RelayManager> relay_manager() const = 0;
    // Null while the server runs without a file-system watcher.
    virtual std::shared_ptr<session::FsWatcherManager> fs_watcher_manager() const = 0;

    // Queues the message on the outgoing channel; fails with "Failed to send message" (writer_closed)
    // once the connection has dropped its receiving side.
    virtual HandlerResult send_message(core::protocol::Message message);
    // Queues Error{code, message}; a failed send is ignored.
    virtual void send_error(core::ErrorCode code, std::string message);
};

// "Primary", "Terminal", ... as log lines name a connection's kind.
std::string_view connection_kind_name(core::ConnectionKind kind);

}  // namespace quarn::server::features
