#include "server/connection/client_connections.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/async/runtime.hpp"
#include "server/connection/connection.hpp"
#include "server/connection/request_connection.hpp"
#include "server/connection/sessions_adapter.hpp"
#include "server/features/files.hpp"

namespace quarn::server::connection {

ClientConnections::ClientConnections(ConnectionServices services)
    : registry_(services.registry ? services.registry : std::make_shared<ConnectionRegistry>()),
      services_(std::move(services)) {
    services_.registry = registry_;
}

bool ClientConnections::is_auth_limited(const runtime::PeerAddress& peer) {
    return registry_->is_auth_limited(peer.ip);
}

runtime::Async<runtime::Status> ClientConnections::handle(runtime::TlsStream stream,
                                                          std::shared_ptr<const runtime::ServerContext>) {
    auto connection = std::make_shared<Connection>(stream.peer(), co_await services_for_connection());
    co_return co_await connection->handle(std::move(stream));
}

runtime::Async<ConnectionServices> ClientConnections::services_for_connection() {
    {
        auto started = co_await sessions_started_.lock();
        if (!*started) {
            *started = true;
            if (!services().sessions && services().config) {
                // The runtime's own executor: the connection task's strand would serialise every session.
                boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
                if (auto* runtime = common::async::Runtime::current()) executor = runtime->executor();
                auto sessions = co_await SessionsAdapter::start(executor, services().config);
                // Workspace files and the request connection work on the same session manager.
                auto files = std::make_shared<features::WorkspaceFiles>(sessions->manager());
                update_services([&sessions, &files](ConnectionServices& s) {
                    if (!s.sessions) s.sessions = sessions;
                    if (!s.files) s.files = features::file_feature_handler(files);
                    if (!s.request_connection) s.request_connection = make_request_connection_handler(files);
                });
            }
        }
    }
    co_return services();
}

void ClientConnections::update_services(const std::function<void(ConnectionServices&)>& change) {
    std::lock_guard lock(mutex_);
    change(services_);
    services_.registry = registry_;
}

ConnectionServices ClientConnections::services() const {
    std::lock_guard lock(mutex_);
    return services_;
}

std::shared_ptr<ClientConnections> make_client_connections(const runtime::ServerContext& context) {
    ConnectionServices services;
    services.config = context.config;
    return std::make_shared<ClientConnections>(std::move(services));
}

}  // namespace quarn::server::connection
