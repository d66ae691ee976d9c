#include "server/connection/sessions_adapter.hpp"

#include "common/async/task.hpp"
#include "server/connection/connection.hpp"
#include "server/features/sessions.hpp"
#include "server/session/relay_manager.hpp"
#include "server/session/session_manager.hpp"

namespace quarn::server::connection {

namespace {

// One connection as the session handlers see it, for the length of one call.
class ConnectionView final : public features::SessionConnection {
public:
    ConnectionView(Connection& connection, std::shared_ptr<session::SessionManager> manager,
                   std::shared_ptr<session::RelayManager> relay,
                   std::shared_ptr<session::FsWatcherManager> watcher)
        : connection_(connection),
          outgoing_(connection.outbound()),
          manager_(std::move(manager)),
          relay_(std::move(relay)),
          watcher_(std::move(watcher)) {}

    core::ConnectionKind kind() const override { return connection_.kind(); }
    std::string peer_address() const override { return connection_.peer_text(); }
    const session::Viewer& outgoing() const override { return outgoing_; }
    std::set<core::SessionId>& stream_sessions() override { return connection_.attached_sessions_table(); }
    std::set<core::SessionId>& fs_watch_sessions() override { return connection_.watched_sessions_table(); }
    std::shared_ptr<session::SessionManager> session_manager() const override { return manager_; }
    std::shared_ptr<config::ConfigManager> config_manager() const override {
        return connection_.services().config;
    }
    std::shared_ptr<session::RelayManager> relay_manager() const override { return relay_; }
    std::shared_ptr<session::FsWatcherManager> fs_watcher_manager() const override { return watcher_; }

private:
    Connection& connection_;
    session::Viewer outgoing_;
    std::shared_ptr<session::SessionManager> manager_;
    std::shared_ptr<session::RelayManager> relay_;
    std::shared_ptr<session::FsWatcherManager> watcher_;
};

Status to_status(const features::HandlerResult& result) {
    if (result) return {};
    if (result.error().writer_closed) return unexpected(ConnectionError::writer_closed());
    return unexpected(ConnectionError(ConnectionError::Kind::Handler, result.error().message));
}

}  // namespace

SessionsAdapter::SessionsAdapter(std::shared_ptr<session::SessionManager> manager,
                                 std::shared_ptr<session::RelayManager> relay)
    : manager_(std::move(manager)), relay_(std::move(relay)) {}

Async<Status> SessionsAdapter::handle_session_message(Connection& connection,
                                                      core::protocol::Message message) {
    ConnectionView view(connection, manager_, relay_, co_await manager_->fs_watcher_manager());
    co_return to_status(co_await features::handle_session_message(view, std::move(message)));
}

Async<Status> SessionsAdapter::start_session_stream(Connection& connection, core::SessionId session) {
    ConnectionView view(connection, manager_, relay_, co_await manager_->fs_watcher_manager());
    co_return to_status(co_await features::start_session_stream(view, session, std::nullopt));
}

Async<void> SessionsAdapter::remove_viewer(core::SessionId session, Outbound viewer) {
    (void)co_await manager_->remove_viewer(session, std::move(viewer));
}

Async<std::vector<core::TerminalProfile>> SessionsAdapter::terminal_profiles() {
    co_return co_await relay_->list_terminal_profiles();
}

Async<expected<std::vector<core::SessionInfo>, std::string>> SessionsAdapter::list_sessions() {
    auto sessions = co_await relay_->list_sessions();
    if (!sessions) co_return unexpected(sessions.error().message());
    co_return std::move(*sessions);
}

Async<expected<std::vector<core::TabGroup>, std::string>> SessionsAdapter::list_tab_groups() {
    co_return co_await relay_->list_tab_groups();
}

Async<std::vector<core::TabInfo>> SessionsAdapter::all_tab_infos() {
    co_return co_await relay_->list_all_tab_infos();
}

Async<std::vector<core::RecentProjectDirectory>> SessionsAdapter::recent_project_directories(
    const config::TerminalServerConfig&) {
    co_return manager_->recent_project_directories();
}

Async<std::vector<core::TerminalCommandHistory>> SessionsAdapter::recent_terminal_commands() {
    co_return manager_->recent_terminal_commands();
}

Async<std::vector<core::KnownAppInfo>> SessionsAdapter::known_apps() {
    co_return co_await manager_->known_apps();
}

void SessionsAdapter::register_client(Outbound client) {
    relay_->register_client(std::move(client));
}

void SessionsAdapter::unregister_client(const Outbound& client) {
    relay_->unregister_client(client);
}

Async<std::optional<SessionFeature::AgentView>> SessionsAdapter::agent_view(core::SessionId id) {
    auto shared = co_await manager_->get_session(id);
    if (!shared) co_return std::nullopt;
    auto session = co_await (*shared)->lock();
    co_return AgentView{session->app.name, session->current_working_path};
}

Async<void> SessionsAdapter::set_active_conversation(core::SessionId session, std::string conversation_id,
                                                     std::size_t delivered) {
    {
        auto active = co_await manager_->active_conversations().lock();
        (*active)[session] = std::move(conversation_id);
    }
    auto counters = co_await manager_->conversation_counters().lock();
    (*counters)[session] = delivered;
}

Async<bool> SessionsAdapter::clear_active_conversation(core::SessionId session, std::string conversation_id) {
    {
        auto active = co_await manager_->active_conversations().lock();
        auto it = active->find(session);
        if (it == active->end() || it->second != conversation_id) co_return false;
        active->erase(it);
    }
    auto counters = co_await manager_->conversation_counters().lock();
    counters->erase(session);
    co_return true;
}

}  // namespace quarn::server::connection
