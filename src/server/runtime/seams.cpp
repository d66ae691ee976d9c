#include "server/runtime/seams.hpp"

#include "server/connection/client_connections.hpp"

namespace quarn::server::runtime {

StartupSeams default_startup_seams() {
    // Seams stay empty until their subsystem lands; start-up skips what they would create.
    StartupSeams seams;
    seams.create_connections = [](const ServerContext& context) -> std::shared_ptr<ConnectionService> {
        return connection::make_client_connections(context);
    };
    return seams;
}

}  // namespace quarn::server::runtime
