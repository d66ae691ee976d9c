#pragma once
// The server's side of the persistent request connection: a Request connection whose every binary
// message is one encrypted "VRQ1" frame (behind the transport type byte 3). The reading task feeds the
// inbound multiplexer, starts one task per complete request, streams folder uploads to disk as they
// arrive and hands flow-control credit to the writer; the writer task sends every answer.
//
// The connection ends on the first broken frame, a closed peer, a stopped writer or the end of the
// primary connection that admitted it. A request that breaks a rule or a limit is answered with an
// Error frame of its own and the connection goes on.

#include <chrono>
#include <memory>

#include "common/async/async.hpp"
#include "common/async/semaphore.hpp"
#include "server/connection/request_execution.hpp"
#include "server/connection/services.hpp"
#include "transport/limits.hpp"

namespace quarn::server::features {
class WorkspaceFiles;
}

namespace quarn::server::connection {

// The server's transport limits: the spool folder "quarn-request-transport" in the per-user temporary
// folder, 10 MiB metadata, 8 MiB bodies in memory, 2 GiB bodies, 128 open requests, 64 open messages,
// 8 spool files and 4 GiB spooled per connection, credits 2 per message and 128 per connection; windows
// that grow up to 8 MiB in flight, 64 MiB of unsent answers, and 120 s for a peer to grant credit.
transport::TransportLimits request_transport_limits();

struct RequestConnectionOptions {
    transport::TransportLimits limits = request_transport_limits();
    std::size_t connection_permits = kConnectionRequestPermits;
    std::shared_ptr<common::async::Semaphore> process_permits;  // null: the process's
    std::chrono::milliseconds response_idle = kRequestResponseIdle;
    std::chrono::milliseconds voice_response_idle = kVoiceResponseIdle;
};

// Serves one request connection after its handshake; returns the error that ended it.
Async<Status> handle_persistent_request_connection(Connection& connection, std::shared_ptr<WebSocket> socket,
                                                   std::shared_ptr<SharedCrypto> crypto,
                                                   std::shared_ptr<features::WorkspaceFiles> files,
                                                   RequestConnectionOptions options = {});

// The handler for ConnectionServices::request_connection.
RequestConnectionHandler make_request_connection_handler(std::shared_ptr<features::WorkspaceFiles> files,
                                                         RequestConnectionOptions options = {});

}  // namespace quarn::server::connection
