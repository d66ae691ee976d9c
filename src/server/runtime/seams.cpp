#include "server/runtime/seams.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

#include "bridge/manager.hpp"
#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "server/addon/host.hpp"
#include "server/addon/translation.hpp"
#include "server/agent_history/conversation_watch.hpp"
#include "server/agent_history/conversations.hpp"
#include "server/agent_history/recent_projects.hpp"
#include "server/connection/client_connections.hpp"
#include "server/connection/sessions_adapter.hpp"
#include "server/ddns/manager.hpp"
#include "server/features/debug_tools.hpp"
#include "server/features/files_watch.hpp"
#include "server/features/git.hpp"
#include "server/features/screen.hpp"
#include "server/features/simulators.hpp"
#include "server/features/voice.hpp"
#include "server/mcp/host.hpp"
#include "server/notification/manager.hpp"
#include "server/observer/manager.hpp"
#include "server/port_forward/manager.hpp"
#include "server/relay/manager.hpp"
#include "server/screen/supervisor.hpp"
#include "server/session/recent_commands.hpp"
#include "server/session/relay_manager.hpp"
#include "server/session/session_manager.hpp"
#include "server/voice/supervisor.hpp"
#include "server/volume_watch.hpp"
#include "server/web/access.hpp"
#include "server/web/api/environment.hpp"
#include "server/web/server.hpp"
#include "server/web/static_http/manager.hpp"

namespace quarn::server::runtime {

namespace {

// What the session seams create and the connection and relay seams hand on: the session manager and
// the relay, through which session lists reach primary clients and shared servers' sessions appear.
struct SessionWiring {
    std::shared_ptr<session::SessionManager> manager;
    std::shared_ptr<relay::RelayManager> relay;
    // Created after the connections (step 13), read by their folder-hosting requests.
    std::mutex mutex;
    std::shared_ptr<StaticHostingService> hosting;
};

class ScanStateWatch final : public RecentProjectWatch {
public:
    explicit ScanStateWatch(common::async::WatchReceiver<session::RecentProjectScanState> receiver)
        : receiver_(std::move(receiver)) {}
    std::optional<std::vector<core::RecentProjectDirectory>> current() override {
        return receiver_.borrow_and_update()->directories;
    }
    Async<bool> changed() override { co_return co_await receiver_.changed(); }

private:
    common::async::WatchReceiver<session::RecentProjectScanState> receiver_;
};

// The session manager as start-up and the long-lived tasks use it.
class ManagedSessions final : public SessionService {
public:
    explicit ManagedSessions(std::shared_ptr<session::SessionManager> manager)
        : manager_(std::move(manager)) {}

    void start_recent_project_scan() override { manager_->start_recent_project_scan(); }
    std::unique_ptr<RecentProjectWatch> watch_recent_projects() override {
        return std::make_unique<ScanStateWatch>(manager_->recent_projects().subscribe());
    }
    Status start_command_history_scan() override {
        // A thread that cannot start is logged by the scan itself; the list then stays empty.
        (void)session::start_recent_command_scan(manager_->recent_commands());
        return {};
    }
    Async<void> set_state_change_notifier(common::async::UnboundedSender<Notice> sender) override {
        co_await manager_->set_state_change_notifier(std::move(sender));
    }
    Async<expected<bool, std::string>> apply_observation(const ObservationUpdate& update) override {
        auto shared = co_await manager_->get_session(update.session_id);
        if (!shared) {
            co_return unexpected(
                session::SessionError::session_not_found(update.session_id.to_string()).message());
        }
        auto guard = co_await (*shared)->lock();
        if (guard->app == update.app && guard->app_status == update.app_status &&
            guard->app_status_summary == update.app_status_summary)
            co_return false;
        guard->app = update.app;
        guard->app_status = update.app_status;
        guard->app_status_summary = update.app_status_summary;
        co_return true;
    }
    Async<void> broadcast_session_list() override { (void)co_await manager_->broadcast_session_list(); }
    Async<Status> forward_input(core::SessionId session, std::vector<std::uint8_t> bytes) override {
        auto written = co_await manager_->forward_input(session, std::move(bytes));
        if (!written) co_return unexpected(written.error().message());
        co_return Status{};
    }

private:
    std::shared_ptr<session::SessionManager> manager_;
};

class ManagedDdns final : public DdnsService {
public:
    explicit ManagedDdns(std::shared_ptr<ddns::DdnsManager> manager) : manager_(std::move(manager)) {}
    Async<expected<ddns::DdnsStatus, ddns::DdnsError>> refresh_once() override {
        co_return co_await manager_->refresh_once();
    }
    Async<ddns::DdnsStatus> status() override { co_return co_await manager_->status(); }
    Async<void> run() override { co_await manager_->run(); }

private:
    std::shared_ptr<ddns::DdnsManager> manager_;
};

// The notification manager as start-up and the observer's event pump use it. A refused event is for
// the caller to judge; the pump has nothing to do about one, so it is only traced. The body carries
// terminal content and stays out of the log; the title is the session's name and the event's.
class ManagedNotifications final : public NotificationService {
public:
    explicit ManagedNotifications(std::shared_ptr<notification::NotificationManager> manager)
        : manager_(std::move(manager)) {}

    Async<void> enqueue_event(std::string kind, std::string title, std::string body,
                              std::map<std::string, std::string> data) override {
        notification::NotificationPayload payload{std::move(title), std::move(body), std::move(data)};
        std::string shown = payload.title;
        auto queued = co_await manager_->enqueue_event(std::move(payload), kind);
        if (!queued)
            spdlog::trace("[notification] Event {} not queued: {}", kind, queued.error().to_string());
        else
            spdlog::debug("[notification] Event {} \"{}\" queued for {} target(s)", kind, shown, *queued);
    }
    Async<void> run() override { co_await manager_->run(); }

private:
    std::shared_ptr<notification::NotificationManager> manager_;
};

// The configuration-port server of one server run, shared by the loops of its two listeners.
class WebUiServers {
public:
    std::shared_ptr<web::ConfigHttpServer> for_context(std::shared_ptr<const ServerContext> context) {
        std::lock_guard lock(mutex_);
        auto server = server_.lock();
        if (!server || context_ != context.get()) {
            context_ = context.get();
            server = std::make_shared<web::ConfigHttpServer>(web::WebHandles{std::move(context)});
            server_ = server;
        }
        return server;
    }

private:
    std::mutex mutex_;
    const ServerContext* context_ = nullptr;
    std::weak_ptr<web::ConfigHttpServer> server_;
};

// Translation through the addons; the conversation readers stay those of the feature it wraps, if any.
class AddonAgentHistory final : public connection::AgentHistoryFeature {
public:
    AddonAgentHistory(std::shared_ptr<addon::AddonHost> host, std::shared_ptr<AgentHistoryFeature> readers)
        : host_(std::move(host)), readers_(std::move(readers)) {}

    std::vector<core::AiConversationInfo> list_ai_conversations(const std::string& agent_app,
                                                                const std::string& working_folder) override {
        if (!readers_) return {};
        return readers_->list_ai_conversations(agent_app, working_folder);
    }
    std::vector<core::AiConversationMessage> read_ai_conversation(
        const std::string& agent_app, const std::string& working_folder,
        const std::string& conversation_id) override {
        if (!readers_) return {};
        return readers_->read_ai_conversation(agent_app, working_folder, conversation_id);
    }
    expected<std::string, std::string> translate(const config::TerminalServerConfig& config,
                                                 const std::string& text,
                                                 const std::optional<std::string>& source_file) override {
        return addon::translate_message(config.llm, *host_, text, source_file);
    }

private:
    std::shared_ptr<addon::AddonHost> host_;
    std::shared_ptr<AgentHistoryFeature> readers_;
};

Async<std::shared_ptr<void>> start_fs_watch_service(std::shared_ptr<session::SessionManager> manager,
                                                    boost::asio::any_io_executor executor) {
    std::weak_ptr<session::SessionManager> weak_manager = manager;
    auto watcher = co_await features::start_fs_watch(std::move(manager), executor);
    // The AI conversation watcher runs beside the watch service, on its broadcast.
    if (watcher)
        common::async::spawn(executor, agent_history::global_watch_loop(std::move(weak_manager), watcher));
    co_return watcher;
}

Async<std::shared_ptr<void>> start_observer_service(
    std::shared_ptr<config::ConfigManager> config, std::shared_ptr<addon::AddonHost> addons,
    std::shared_ptr<session::SessionManager> sessions,
    common::async::UnboundedSender<TerminalObserverEvent> events) {
    auto* runtime = common::async::Runtime::current();
    if (!runtime) co_return nullptr;
    co_return co_await observer::start_terminal_observer(
        runtime->executor(), std::move(config), std::move(addons), std::move(sessions), std::move(events));
}

Async<Status> serve_web_ui_listener(std::shared_ptr<web::ConfigHttpServer> server, BoundListener listener) {
    auto serving = server->serve(std::move(listener));
    co_return co_await std::move(serving);
}

}  // namespace

StartupSeams default_startup_seams() {
    // Seams stay empty until their subsystem lands; start-up skips what they would create.
    StartupSeams seams;
    auto wiring = std::make_shared<SessionWiring>();

    seams.create_session_manager =
        [wiring](const ServerContext& context) -> expected<std::shared_ptr<SessionService>, std::string> {
        auto* runtime = common::async::Runtime::current();
        if (!runtime) return unexpected(std::string("the session manager needs the server's runtime"));
        std::optional<session::ScreenLogWriter> screen_log;
        try {
            screen_log.emplace();
        } catch (const std::exception& error) {
            return unexpected(std::string(error.what()));
        }
        // Tasks on the runtime's own executor: a strand would serialise every session.
        session::SessionManager::Options options;
        options.recent_projects = session::RecentProjects(agent_history::scan_recent_project_directories);
        wiring->manager = session::SessionManager::create(runtime->executor(), std::move(*screen_log),
                                                          context.config, std::move(options));
        wiring->relay =
            std::make_shared<relay::RelayManager>(runtime->executor(), context.config, wiring->manager);
        // Installed before any connection is accepted: stream starts carry the project's quick commands.
        runtime->spawn(wiring->manager->set_quick_command_lister(features::make_quick_command_lister()));
        return std::make_shared<ManagedSessions>(wiring->manager);
    };

    seams.start_volume_watch = [](const ServerContext& context) -> std::shared_ptr<void> {
        auto sessions = context.sessions;
        if (!sessions) return nullptr;
        std::shared_ptr<volume_watch::VolumeWatch> watch =
            volume_watch::VolumeWatch::spawn([sessions] { sessions->start_recent_project_scan(); });
        return watch;
    };

    seams.create_port_forwards = [](const ServerContext& context, std::uint16_t start,
                                    std::uint16_t end) -> std::shared_ptr<PortForwardService> {
        auto* runtime = common::async::Runtime::current();
        if (!runtime || !context.tls) return nullptr;
        auto forwards =
            std::make_shared<port_forward::PortForwardManager>(runtime->executor(), context.tls, start, end);
        // A forward of the client or MCP port would let whoever reaches the proxy in as the server's user.
        forwards->set_own_service_ports([config = context.config, client_port = context.client_port](
                                            std::uint16_t port) -> std::optional<std::string> {
            if (port == client_port) return "client port";
            if (config && port == config->current().mcp.port) return "MCP port";
            return std::nullopt;
        });
        return forwards;
    };

    seams.create_connections = [wiring](const ServerContext& context) -> std::shared_ptr<ConnectionService> {
        std::shared_ptr<connection::SessionFeature> sessions;
        if (wiring->manager)
            sessions = std::make_shared<connection::SessionsAdapter>(wiring->manager, wiring->relay);
        auto hosting = [wiring]() -> std::shared_ptr<StaticHostingService> {
            std::lock_guard lock(wiring->mutex);
            return wiring->hosting;
        };
        auto connections = connection::make_client_connections(context, std::move(sessions), wiring->manager,
                                                               wiring->relay, std::move(hosting));
        connections->update_services([](connection::ConnectionServices& services) {
            if (!services.agent_history) services.agent_history = agent_history::make_agent_history_readers();
        });
        if (wiring->relay)
            connections->update_services(
                [&](connection::ConnectionServices& services) { services.relay = wiring->relay->feature(); });
        if (auto supervisor = std::dynamic_pointer_cast<screen::ScreenServerSupervisor>(context.screen)) {
            connections->update_services([&](connection::ConnectionServices& services) {
                services.screens = features::screen_feature_handler(supervisor);
                services.simulators = features::simulator_feature_handler(supervisor);
                services.revoke_screen_tokens =
                    [supervisor](std::string client_id) -> Async<connection::Status> {
                    auto revoked = co_await supervisor->revoke_tokens(std::move(client_id));
                    if (!revoked)
                        co_return unexpected(connection::ConnectionError(std::move(revoked.error())));
                    co_return connection::Status{};
                };
            });
        }
        return connections;
    };

    seams.create_screen_supervisor =
        [](const ServerContext& context) -> std::shared_ptr<ScreenSupervisorService> {
        std::weak_ptr<config::ConfigManager> config = context.config;
        return std::make_shared<screen::ScreenServerSupervisor>([config] {
            auto live = config.lock();
            return live ? live->current().remote_desktop : config::RemoteDesktopConfig{};
        });
    };

    seams.create_speech_supervisor = [](const ServerContext&) -> std::shared_ptr<SpeechSupervisorService> {
        return std::make_shared<voice::AsrSupervisor>();
    };

    seams.create_static_hosting =
        [wiring](const ServerContext& context) -> std::shared_ptr<StaticHostingService> {
        auto* runtime = common::async::Runtime::current();
        if (!runtime || !context.tls) return nullptr;
        auto manager = std::make_shared<web::static_http::StaticHttpManager>(context.config, context.tls,
                                                                             runtime->executor());
        // The relay hosts folders for the requests its hub passes on.
        if (wiring->relay) wiring->relay->set_static_hosting(manager);
        std::lock_guard lock(wiring->mutex);
        wiring->hosting = manager;
        return manager;
    };

    seams.start_fs_watch = [wiring](const ServerContext&, boost::asio::any_io_executor executor) {
        return start_fs_watch_service(wiring->manager, std::move(executor));
    };

    seams.create_relay_manager = [wiring](const ServerContext& context) -> std::shared_ptr<RelayService> {
        if (!wiring->relay) return nullptr;
        wiring->relay->set_port_forwards(context.port_forwards);
        wiring->relay->set_screen_supervisor(
            std::dynamic_pointer_cast<screen::ScreenServerSupervisor>(context.screen));
        return wiring->relay->service();
    };

    seams.load_addons = [wiring](const ServerContext& context) -> std::shared_ptr<addon::AddonHost> {
        auto host = addon::AddonHost::with_dir(addon::default_addons_dir());
        if (auto connections =
                std::dynamic_pointer_cast<connection::ClientConnections>(context.connections)) {
            connections->update_services([&](connection::ConnectionServices& services) {
                services.agent_history = std::make_shared<AddonAgentHistory>(host, services.agent_history);
                if (wiring->manager) services.git = features::git_feature_handler(wiring->manager, host);
                services.voice = features::voice_feature_handler(wiring->manager, host);
            });
        }
        return host;
    };

    seams.start_terminal_observer = [wiring](const ServerContext& context,
                                             common::async::UnboundedSender<TerminalObserverEvent> events) {
        return start_observer_service(context.config, context.addon_host, wiring->manager, std::move(events));
    };

    seams.init_bridge =
        [](const ServerContext&) -> expected<std::shared_ptr<bridge::OstrelBridgeManager>, std::string> {
        auto manager = bridge::OstrelBridgeManager::create();
        if (!manager) return unexpected(manager.error().to_string());
        return std::make_shared<bridge::OstrelBridgeManager>(std::move(*manager));
    };

    seams.create_ddns = [](const ServerContext& context,
                           std::uint64_t poll_interval_secs) -> std::shared_ptr<DdnsService> {
        if (!context.addon_host) return nullptr;
        ddns::DdnsOptions options;
        options.poll_interval = std::chrono::seconds(poll_interval_secs);
        return std::make_shared<ManagedDdns>(std::make_shared<ddns::DdnsManager>(
            context.config, ddns::addons_of(context.addon_host), std::move(options)));
    };
    seams.run_ddns = [](std::shared_ptr<DdnsService> ddns) -> Async<void> { co_await ddns->run(); };

    seams.create_notifications = [](const ServerContext& context,
                                    std::uint32_t queue_capacity) -> std::shared_ptr<NotificationService> {
        return std::make_shared<ManagedNotifications>(
            std::make_shared<notification::NotificationManager>(context.config, queue_capacity));
    };

    auto web_servers = std::make_shared<WebUiServers>();
    seams.serve_web_ui = [web_servers](std::shared_ptr<const ServerContext> context, BoundListener listener,
                                       common::async::UnboundedSender<ServerControl>) {
        return serve_web_ui_listener(web_servers->for_context(std::move(context)), std::move(listener));
    };
    seams.run_mcp = [wiring](std::shared_ptr<const ServerContext> context) -> Async<Status> {
        auto host = std::make_shared<mcp::McpServer>(wiring->manager, context->config, context->bridge,
                                                     context->addon_host, context->tls, context->mcp_status);
        co_return co_await host->run();
    };
    seams.sync_mcp_token_leaf = [](config::TerminalServerConfig& config) {
        return web::api::sync_mcp_token_leaf(config);
    };
    seams.issue_settings_ticket = [](const std::string& purpose) {
        return web::issue_settings_ticket(purpose);
    };
    return seams;
}

}  // namespace quarn::server::runtime
