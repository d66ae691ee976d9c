#include "server/runtime/accept_task.hpp"

#include <spdlog/spdlog.h>

#include "common/async/semaphore.hpp"
#include "server/runtime/env.hpp"

namespace quarn::server::runtime {

namespace {

common::async::Semaphore& connection_slots() {
    // Created on first use and never closed: it outlives every connection task.
    static auto* slots = new common::async::Semaphore(kConnectionSlots);
    return *slots;
}

class CloseAfterHandshake final : public ConnectionService {
public:
    bool is_auth_limited(const PeerAddress&, const std::optional<PeerAddress>&) override { return false; }
    Async<Status> handle(TlsStream stream, std::shared_ptr<const ServerContext>) override {
        co_await stream.shutdown();
        co_return Status{};
    }
};

}  // namespace

std::size_t free_connection_slots() {
    return connection_slots().available_permits();
}

std::shared_ptr<ConnectionService> close_after_handshake_connections() {
    return std::make_shared<CloseAfterHandshake>();
}

Async<void> run_connection_task(TcpConnection connection, std::shared_ptr<const ServerContext> context,
                                AcceptOptions options) {
    const PeerAddress peer = connection.peer();
    const std::string peer_text = peer.to_string();
    if (auto nodelay = connection.set_nodelay(); !nodelay)
        server_log()->warn("Failed to enable TCP_NODELAY for {}: {}", peer_text, nodelay.error());

    ConnectionService& connections = *context->connections;
    if (connections.is_auth_limited(peer, connection.local())) {
        server_log()->trace("Dropping connection from {} (auth failure lockout)", peer_text);
        co_return;
    }

    auto stream = co_await accept_tls(std::move(connection), *context->tls, options.handshake_timeout);
    if (!stream) {
        const auto& failure = stream.error();
        switch (failure.kind) {
            case TlsHandshakeFailure::Kind::TimedOut:
                server_log()->trace("TLS handshake timed out for {}", peer_text);
                break;
            case TlsHandshakeFailure::Kind::EndedEarly:
                server_log()->trace("TLS handshake ended early for {}: {} ({})", peer_text, failure.message,
                                    failure.error_kind);
                break;
            case TlsHandshakeFailure::Kind::Failed:
                server_log()->warn("TLS handshake failed for {}: {} ({})", peer_text, failure.message,
                                   failure.error_kind);
                break;
        }
        co_return;
    }

    // Beyond the limit a connection waits here with its TLS session established.
    common::async::SemaphorePermit slot = co_await connection_slots().acquire();
    auto outcome = co_await connections.handle(std::move(*stream), context);
    if (!outcome)
        server_log()->trace("Connection error debug details from {}: {}", peer_text, outcome.error());
}

}  // namespace quarn::server::runtime
