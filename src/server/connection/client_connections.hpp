#pragma once
// The client connection service that start-up hands to the accept task: the lockout check before TLS
// and one Connection per accepted stream. Services that start after the connection registry are set
// here later; each connection takes the set as it is when it starts.

#include <memory>
#include <mutex>

#include "common/async/mutex.hpp"
#include "server/connection/registry.hpp"
#include "server/connection/services.hpp"
#include "server/runtime/services.hpp"

namespace quarn::server::connection {

class ClientConnections final : public runtime::ConnectionService {
public:
    explicit ClientConnections(ConnectionServices services);

    bool is_auth_limited(const runtime::PeerAddress& peer) override;
    runtime::Async<runtime::Status> handle(runtime::TlsStream stream,
                                           std::shared_ptr<const runtime::ServerContext> context) override;

    const std::shared_ptr<ConnectionRegistry>& registry() const { return registry_; }
    // Changes the services that new connections get.
    void update_services(const std::function<void(ConnectionServices&)>& change);
    ConnectionServices services() const;

private:
    // The services for the next connection, with the session manager started on first use when
    // start-up has not provided one.
    runtime::Async<ConnectionServices> services_for_connection();

    std::shared_ptr<ConnectionRegistry> registry_;
    common::async::AsyncMutex<bool> sessions_started_{false};
    mutable std::mutex mutex_;
    ConnectionServices services_;
};

// The service for start-up: the configuration from the context, the rest as other subsystems fill it.
// Until start-up creates the session manager, the first connection starts one for all.
std::shared_ptr<ClientConnections> make_client_connections(const runtime::ServerContext& context);

}  // namespace quarn::server::connection
