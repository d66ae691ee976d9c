#pragma once
// The client connection service that start-up hands to the accept task: the lockout check before TLS
// and one Connection per accepted stream. Services that start after the connection registry are set
// here later; each connection takes the set as it is when it starts.

#include <memory>
#include <mutex>

#include "server/connection/registry.hpp"
#include "server/connection/services.hpp"
#include "server/features/files.hpp"
#include "server/runtime/services.hpp"

namespace quarn::server::session {
class SessionManager;
class RelayManager;
}  // namespace quarn::server::session

namespace quarn::server::connection {

class ClientConnections final : public runtime::ConnectionService {
public:
    explicit ClientConnections(ConnectionServices services);

    std::string source_of(const runtime::PeerAddress& peer,
                          const std::optional<runtime::PeerAddress>& local) override;
    bool is_auth_limited(const std::string& source) override;
    Async<runtime::Status> handle(runtime::TlsStream stream,
                                  std::shared_ptr<const runtime::ServerContext> context) override;

    const std::shared_ptr<ConnectionRegistry>& registry() const { return registry_; }
    // Changes the services that new connections get.
    void update_services(const std::function<void(ConnectionServices&)>& change);
    ConnectionServices services() const;

private:
    std::shared_ptr<ConnectionRegistry> registry_;
    mutable std::mutex mutex_;
    ConnectionServices services_;
};

// The service for start-up: the configuration from the context, the session manager's feature that
// start-up created, the workspace files, debug tools and request connection on that manager (launches
// report to every primary client through `relay`); the rest as other subsystems fill it.
std::shared_ptr<ClientConnections> make_client_connections(
    const runtime::ServerContext& context, std::shared_ptr<SessionFeature> sessions = nullptr,
    std::shared_ptr<session::SessionManager> manager = nullptr,
    std::shared_ptr<session::RelayManager> relay = nullptr,
    std::function<std::shared_ptr<runtime::StaticHostingService>()> hosting = {});

// The workspace files' diff ranges from git, which make_client_connections installs: a file read over
// the request connection then carries them as one read through the session does.
features::WorkspaceFiles::DiffRangesReader git_diff_ranges_reader();

}  // namespace quarn::server::connection
