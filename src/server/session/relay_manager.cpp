#include "server/session/relay_manager.hpp"

#include "common/async/async.hpp"
#include "common/async/timer.hpp"
#include "core/protocol/session_messages.hpp"

namespace quarn::server::session {

Async<RelayManager::Forwarded> RelayManager::forward_to_shared_server(std::string server_id,
                                                                      core::protocol::Message message,
                                                                      std::optional<Viewer> creator) {
    // Not a conditional expression: GCC 12 mishandles co_await inside one.
    std::optional<Viewer> channel;
    if (creator)
        channel = co_await shared_server_channel_for_creator(std::move(server_id), std::move(*creator));
    else
        channel = co_await shared_server_channel(std::move(server_id));
    if (!channel) co_return Forwarded::Unknown;
    if (!channel->send(std::move(message))) co_return Forwarded::Closed;
    co_return Forwarded::Sent;
}

void LocalRelayManager::register_client(Viewer client) {
    std::lock_guard lock(mutex_);
    clients_.push_back(std::move(client));
}

void LocalRelayManager::unregister_client(const Viewer& client) {
    std::lock_guard lock(mutex_);
    std::erase_if(clients_, [&](const Viewer& c) { return c.channel_id() == client.channel_id(); });
}

std::size_t LocalRelayManager::client_count() const {
    std::lock_guard lock(mutex_);
    return clients_.size();
}

std::uint64_t LocalRelayManager::local_state_version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

Async<Result<std::vector<core::SessionInfo>>> LocalRelayManager::list_sessions() {
    co_return co_await sessions_->list_sessions();
}

Async<std::vector<core::TabGroup>> LocalRelayManager::list_tab_groups() {
    co_return co_await sessions_->list_tab_groups();
}

Async<std::vector<core::TabInfo>> LocalRelayManager::list_all_tab_infos() {
    co_return co_await sessions_->list_tab_infos();
}

Async<std::vector<core::TerminalProfile>> LocalRelayManager::list_terminal_profiles() {
    co_return co_await sessions_->list_terminal_profiles();
}

Async<bool> LocalRelayManager::is_remote_session(SessionId) {
    co_return false;
}

Async<std::optional<std::string>> LocalRelayManager::remote_server_for_session(SessionId) {
    co_return std::nullopt;
}

Async<std::optional<Viewer>> LocalRelayManager::shared_server_channel(std::string) {
    co_return std::nullopt;
}

Async<std::optional<Viewer>> LocalRelayManager::shared_server_channel_for_creator(std::string, Viewer) {
    co_return std::nullopt;
}

Async<void> LocalRelayManager::broadcast_session_list() {
    auto snapshot = co_await sessions_->session_lists_snapshot();
    // Named first: GCC 12 destroys an aggregate built inside a co_await expression twice.
    core::protocol::Message sessions = core::protocol::SessionList{std::move(snapshot.sessions)};
    core::protocol::Message groups = core::protocol::TabGroupList{std::move(snapshot.groups)};
    core::protocol::Message tabs = core::protocol::TabInfoList{std::nullopt, std::move(snapshot.tabs)};
    co_await broadcast_message(std::move(sessions));
    co_await broadcast_message(std::move(groups));
    co_await broadcast_message(std::move(tabs));
}

Async<void> LocalRelayManager::broadcast_message(core::protocol::Message message) {
    std::vector<Viewer> clients;
    {
        std::lock_guard lock(mutex_);
        clients = clients_;
    }
    std::vector<const void*> closed;
    // One payload for all: the others share it (a large one, debug output, is not copied), the last
    // viewer takes the message itself.
    for (std::size_t i = 0; i < clients.size(); ++i) {
        auto& client = clients[i];
        const bool sent = i + 1 == clients.size() ? client.send(std::move(message)).has_value()
                                                  : client.send(message.share()).has_value();
        if (!sent) closed.push_back(client.channel_id());
    }
    if (!closed.empty()) {
        std::lock_guard lock(mutex_);
        std::erase_if(clients_, [&](const Viewer& client) {
            return std::find(closed.begin(), closed.end(), client.channel_id()) != closed.end();
        });
    }
    co_return;
}

Async<void> LocalRelayManager::notify_local_state_changed() {
    std::lock_guard lock(mutex_);
    ++version_;
    co_return;
}

Async<void> run_session_list_broadcaster(common::async::Receiver<std::monostate> notifications,
                                         std::shared_ptr<RelayManager> relay, BroadcastTiming timing) {
    using Clock = common::async::Clock;
    for (;;) {
        auto first = co_await notifications.receive();
        if (!first) co_return;
        const auto deadline = Clock::now() + timing.limit;
        auto quiet_until = Clock::now() + timing.quiet;
        bool closed = false;
        while (!closed) {
            const auto until = std::min(quiet_until, deadline);
            if (Clock::now() >= until) break;
            auto next = co_await common::async::with_deadline(until, notifications.receive());
            if (!next) break;  // quiet long enough, or the batch is old enough
            if (!*next) {
                closed = true;
                break;
            }
            quiet_until = Clock::now() + timing.quiet;
        }
        co_await relay->broadcast_session_list();
        co_await relay->notify_local_state_changed();
        if (closed) co_return;
    }
}

}  // namespace quarn::server::session
