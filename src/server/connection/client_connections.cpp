/*
 * Turns accepted TLS streams into Connection objects and keeps the set of services they work with.
 * make_client_connections builds that set from the server context, the session manager and the
 * relay. handle copies it for each stream, so a change made through update_services reaches later
 * connections but not running ones. The registry is the fixed part: it is put back after every
 * change, so that all connections share one.
 */
#include "server/connection/client_connections.hpp"

#include "common/async/task.hpp"
#include "server/connection/connection.hpp"
#include "server/connection/local_peer.hpp"
#include "server/connection/request_connection.hpp"
#include "server/features/debug_tools.hpp"
#include "server/features/files.hpp"
#include "server/features/git.hpp"
#include "server/git/repo.hpp"
#include "server/session/relay_manager.hpp"
#include "server/session/session_manager.hpp"
#include "server/web/access.hpp"

namespace quarn::server::connection {

namespace {

// The port-forward manager as the connection's requests use it: errors by their display text.
class ForwardsFeature final : public PortForwardFeature {
public:
    explicit ForwardsFeature(std::shared_ptr<runtime::PortForwardService> forwards)
        : forwards_(std::move(forwards)) {}
    // Waits for the service and passes on both the port and whether an existing forward was
    // reused; a failure is reduced to its text.
    Async<expected<Forward, std::string>> ensure_forward(std::uint16_t target_port) override {
        auto outcome = co_await forwards_->ensure_forward(target_port);
        if (!outcome) co_return unexpected(outcome.error().to_string());
        co_return Forward{outcome->proxy_port, outcome->reused_existing};
    }
    Async<std::vector<core::PortForwardInfo>> list_forwards() override {
        co_return co_await forwards_->list_forwards();
    }

private:
    std::shared_ptr<runtime::PortForwardService> forwards_;
};

}  // namespace

features::WorkspaceFiles::DiffRangesReader git_diff_ranges_reader() {
    return [](const std::string& repo_folder, const std::string& file_path)
               -> expected<std::optional<std::vector<core::FileDiffRange>>, std::string> {
        auto ranges = git::worktree_file_diff_ranges(repo_folder, file_path);
        if (!ranges) return unexpected(ranges.error().message());
        // An empty list is reported as no ranges at all, so callers need to handle just one form
        // of "nothing".
        if (ranges->empty()) return std::nullopt;
        return std::move(*ranges);
    };
}

// registry_ is declared before services_, so the registry is read before `services` is moved from.
// If none was given, one is created, and the body writes it into the set as well.
ClientConnections::ClientConnections(ConnectionServices services)
    : registry_(services.registry ? services.registry : std::make_shared<ConnectionRegistry>()),
      services_(std::move(services)) {
    services_.registry = registry_;
}

std::string ClientConnections::source_of(const runtime::PeerAddress& peer,
                                         const std::optional<runtime::PeerAddress>& local) {
    return auth_source_key(peer, local);
}

bool ClientConnections::is_auth_limited(const std::string& source) {
    return registry_->is_auth_limited(source);
}

Async<runtime::Status> ClientConnections::handle(runtime::TlsStream stream,
                                                 std::shared_ptr<const runtime::ServerContext>) {
    // The copy of the services is taken here, before the upgrade and the handshake. The coroutine
    // holds the connection until handling ends.
    auto connection = std::make_shared<Connection>(stream.peer(), services());
    auto handled = co_await connection->handle(std::move(stream));
    // The caller gets just the text; the kind of the error is dropped.
    if (!handled) co_return unexpected(std::move(handled.error().text));
    co_return runtime::Status{};
}

void ClientConnections::update_services(const std::function<void(ConnectionServices&)>& change) {
    // `change` runs with the mutex held and must not call services() or update_services() on this
    // object, because std::mutex cannot be locked twice by one thread.
    std::lock_guard lock(mutex_);
    change(services_);
    services_.registry = registry_;
}

// Returns a copy, so the lock is not held while a connection uses its services.
ConnectionServices ClientConnections::services() const {
    std::lock_guard lock(mutex_);
    return services_;
}

// Without a manager the git, file, debug and request connection services stay unset, and
// Connection then refuses request connections with a message.
std::shared_ptr<ClientConnections> make_client_connections(
    const runtime::ServerContext& context, std::shared_ptr<SessionFeature> sessions,
    std::shared_ptr<session::SessionManager> manager, std::shared_ptr<session::RelayManager> relay,
    std::function<std::shared_ptr<runtime::StaticHostingService>()> hosting) {
    ConnectionServices services;
    services.config = context.config;
    services.config_port = context.config_port;
    services.sessions = std::move(sessions);
    if (context.port_forwards)
        services.port_forwards = std::make_shared<ForwardsFeature>(context.port_forwards);
    // No ticket while the Web UI does not listen: its port may be another program's.
    services.issue_settings_ticket =
        [status = context.web_ui_status](const std::string& owner) -> expected<std::string, std::string> {
        // The state is read at each call and not when the services are wired, so a listener that
        // fails later is noticed too.
        if (const auto state = status ? status->get() : runtime::ListenerState{};
            state.kind == runtime::ListenerState::Kind::Failed)
            return unexpected("The Web UI is not running: " + state.detail);
        return web::issue_settings_ticket(owner);
    };
    services.revoke_web_access = [](const std::string& owner) { web::revoke_web_access(owner); };
    if (manager) {
        services.remove_watches_if_owner = [manager](core::SessionId session, const Outbound& owner) {
            // The caller does not wait: the removal runs as a task on the manager's executor. The
            // captured shared pointer keeps the manager alive until then.
            common::async::spawn(manager->executor(), [manager, session, owner]() -> Async<void> {
                if (auto watcher = co_await manager->fs_watcher_manager())
                    co_await watcher->remove_session_if_owner(session, owner);
            });
        };
        services.git = features::git_feature_handler(manager);
        // Workspace files and the request connection work on the same session manager.
        features::WorkspaceFiles::Options options;
        options.hosting = std::move(hosting);
        options.diff_ranges = git_diff_ranges_reader();
        // The manager is moved away here, so the handlers that need their own copy are set up
        // above. Code below reaches it through files->manager().
        auto files = std::make_shared<features::WorkspaceFiles>(std::move(manager), std::move(options));
        services.files = features::file_feature_handler(files);
        services.request_connection = make_request_connection_handler(files);
        // Launches report to every primary client through the relay's broadcast.
        debug::Broadcast broadcast;
        // Without a relay the broadcast function stays empty and is handed on that way.
        if (relay) {
            broadcast = [relay](core::protocol::Message message) {
                return relay->broadcast_message(std::move(message));
            };
        }
        services.debug_tools = features::debug_tools_handler(
            std::make_shared<features::DebugTools>(files->manager(), context.config, std::move(broadcast)));
    }
    return std::make_shared<ClientConnections>(std::move(services));
}

}  // namespace quarn::server::connection
