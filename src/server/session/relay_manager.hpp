#pragma once
// What the session code needs of the relay: sessions of shared servers next to the local ones, the
// forwarding of requests to the shared server that owns a session, and the delivery of lists to every
// client connection. `LocalRelayManager` is the relay of a server without shared servers.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/async/async.hpp"
#include "common/async/channel.hpp"
#include "core/protocol/message.hpp"
#include "core/records/server_lists.hpp"
#include "core/records/session.hpp"
#include "server/session/session_manager.hpp"

namespace quarn::server::session {

class RelayManager {
public:
    virtual ~RelayManager() = default;

    // A client connection that receives the broadcasts, and its end.
    virtual void register_client(Viewer client) = 0;
    virtual void unregister_client(const Viewer& client) = 0;

    // The local lists merged with those reported by shared servers.
    virtual Async<Result<std::vector<core::SessionInfo>>> list_sessions() = 0;
    virtual Async<std::vector<core::TabGroup>> list_tab_groups() = 0;
    virtual Async<std::vector<core::TabInfo>> list_all_tab_infos() = 0;
    virtual Async<std::vector<core::TerminalProfile>> list_terminal_profiles() = 0;

    // True when the id names a session or tab of a shared server.
    virtual Async<bool> is_remote_session(SessionId id) = 0;
    // The shared server that owns the session or tab, or nothing for local ids.
    virtual Async<std::optional<std::string>> remote_server_for_session(SessionId id) = 0;
    // The outgoing channel of a registered shared server.
    virtual Async<std::optional<Viewer>> shared_server_channel(std::string server_id) = 0;
    // The same, after queueing `creator` to receive the SessionCreated the shared server will send.
    virtual Async<std::optional<Viewer>> shared_server_channel_for_creator(std::string server_id,
                                                                           Viewer creator) = 0;

    enum class Forwarded { Unknown, Closed, Sent };
    // Passes a request to a registered shared server; with a creator, that client receives the
    // SessionCreated or Error the request brings. By default through the channels above.
    virtual Async<Forwarded> forward_to_shared_server(std::string server_id, core::protocol::Message message,
                                                      std::optional<Viewer> creator);

    // Sends the session, tab-group and tab lists to every client connection.
    virtual Async<void> broadcast_session_list() = 0;
    // A copy of the message to every client connection; closed ones are forgotten.
    virtual Async<void> broadcast_message(core::protocol::Message message) = 0;
    // Wakes whoever follows the local state (the push to an upstream relay).
    virtual Async<void> notify_local_state_changed() = 0;
};

class LocalRelayManager : public RelayManager {
public:
    explicit LocalRelayManager(std::shared_ptr<SessionManager> sessions) : sessions_(std::move(sessions)) {}

    // A client connection that receives the broadcasts.
    void register_client(Viewer client) override;
    void unregister_client(const Viewer& client) override;
    std::size_t client_count() const;
    std::uint64_t local_state_version() const;

    Async<Result<std::vector<core::SessionInfo>>> list_sessions() override;
    Async<std::vector<core::TabGroup>> list_tab_groups() override;
    Async<std::vector<core::TabInfo>> list_all_tab_infos() override;
    Async<std::vector<core::TerminalProfile>> list_terminal_profiles() override;
    Async<bool> is_remote_session(SessionId id) override;
    Async<std::optional<std::string>> remote_server_for_session(SessionId id) override;
    Async<std::optional<Viewer>> shared_server_channel(std::string server_id) override;
    Async<std::optional<Viewer>> shared_server_channel_for_creator(std::string server_id,
                                                                   Viewer creator) override;
    Async<void> broadcast_session_list() override;
    Async<void> broadcast_message(core::protocol::Message message) override;
    Async<void> notify_local_state_changed() override;

private:
    std::shared_ptr<SessionManager> sessions_;
    mutable std::mutex mutex_;
    std::vector<Viewer> clients_;
    std::uint64_t version_ = 0;
};

struct BroadcastTiming {
    std::chrono::milliseconds quiet{100};  // a batch ends after this long without a notification
    std::chrono::milliseconds limit{500};  // or this long after its first one
};

// The session-list broadcaster: gathers wake-ups from SessionManager::broadcast_session_list into
// batches and sends one snapshot per batch through the relay. Ends when every notifier is gone.
Async<void> run_session_list_broadcaster(common::async::Receiver<std::monostate> notifications,
                                         std::shared_ptr<RelayManager> relay, BroadcastTiming timing = {});

}  // namespace quarn::server::session
