#pragma once
// Client connections and the session manager: the session request handler sees a connection through
// its SessionConnection interface, and the connection reaches the manager's lists, viewers and
// conversation state through SessionFeature.

#include <memory>

#include "server/connection/services.hpp"

namespace quarn::server::session {
class SessionManager;
class RelayManager;
}  // namespace quarn::server::session

namespace quarn::server::connection {

class SessionsAdapter final : public SessionFeature {
public:
    SessionsAdapter(std::shared_ptr<session::SessionManager> manager,
                    std::shared_ptr<session::RelayManager> relay);

    Async<Status> handle_session_message(Connection& connection, core::protocol::Message message) override;
    Async<Status> start_session_stream(Connection& connection, core::SessionId session) override;
    Async<void> remove_viewer(core::SessionId session, Outbound viewer) override;
    Async<std::vector<core::TerminalProfile>> terminal_profiles() override;
    Async<expected<std::vector<core::SessionInfo>, std::string>> list_sessions() override;
    Async<expected<std::vector<core::TabGroup>, std::string>> list_tab_groups() override;
    Async<std::vector<core::TabInfo>> all_tab_infos() override;
    Async<std::vector<core::RecentProjectDirectory>> recent_project_directories(
        const config::TerminalServerConfig& config) override;
    Async<std::vector<core::TerminalCommandHistory>> recent_terminal_commands() override;
    Async<std::vector<core::KnownAppInfo>> known_apps() override;
    void register_client(Outbound client) override;
    void unregister_client(const Outbound& client) override;
    Async<std::optional<AgentView>> agent_view(core::SessionId session) override;
    Async<void> set_active_conversation(core::SessionId session, std::string conversation_id,
                                        std::size_t delivered) override;
    Async<bool> clear_active_conversation(core::SessionId session, std::string conversation_id) override;

    const std::shared_ptr<session::SessionManager>& manager() const { return manager_; }

private:
    std::shared_ptr<session::SessionManager> manager_;
    std::shared_ptr<session::RelayManager> relay_;
};

}  // namespace quarn::server::connection
