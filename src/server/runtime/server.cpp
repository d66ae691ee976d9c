#include "server/runtime/server.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "common/async/task.hpp"
#include "common/logging.hpp"
#include "server/config/store.hpp"
#include "server/mcp/templates.hpp"
#include "server/private_ca.hpp"
#include "server/runtime/accept_task.hpp"
#include "server/runtime/env.hpp"
#include "server/runtime/listeners.hpp"
#include "server/runtime/service_tasks.hpp"
#include "server/runtime/tls_config.hpp"
#include "server/runtime/tls_identity.hpp"

namespace quarn::server::runtime {

namespace async = common::async;

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

// The handles that the ordered shutdown stops, in its order.
struct ShutdownHandles {
    std::unique_ptr<AcceptLoops> listeners;
    std::shared_ptr<PortForwardService> port_forwards;
    async::TaskHandle<void> web_ui;
    async::TaskHandle<void> mcp;
    std::shared_ptr<SpeechSupervisorService> speech;
    std::shared_ptr<ScreenSupervisorService> screen;
};

Async<void> ordered_shutdown(ShutdownHandles handles, ServerControl request) {
    const auto log = server_log();
    const bool restart = request.signal == 0;
    if (restart)
        log->info("Elevated restart requested pid={}", ::getpid());
    else
        log->info("Stop requested by SIG{} pid={}", ::sigabbrev_np(request.signal), ::getpid());

    log->info("Stopping relay server listeners");
    co_await handles.listeners->stop();
    handles.listeners.reset();
    log->info("Relay server listeners stopped");

    if (handles.port_forwards) {
        co_await handles.port_forwards->shutdown_all();
    } else {
        // Nothing forwarded: the same records a manager without forwards writes.
        const auto forwards = common::logger_for("quarn_server::port_forward::manager");
        forwards->info("Stopping redirect/port-forwarding listeners count=0");
        forwards->info("All redirect/port-forwarding listeners stopped");
    }

    log->info("Stopping config HTTP server");
    if (handles.web_ui.valid()) {
        handles.web_ui.abort();
        co_await handles.web_ui.join();
    }
    log->info("Config HTTP server stopped");

    log->info("Stopping MCP HTTP server");
    if (handles.mcp.valid()) {
        handles.mcp.abort();
        co_await handles.mcp.join();
    }
    log->info("MCP HTTP server stopped");

    log->info(restart ? "Stopping managed ASR child before elevated restart" : "Stopping managed ASR child");
    if (handles.speech) co_await handles.speech->stop();
    log->info("Managed ASR child stopped; shutting down local server runtime");

    if (handles.screen) co_await handles.screen->stop();
}

using Executor = boost::asio::any_io_executor;

// Turns the first SIGTERM or SIGINT into a stop request. Later ones are taken and dropped while the
// shutdown runs, which is bounded.
Async<void> forward_stop_signals(std::shared_ptr<boost::asio::signal_set> signals,
                                 async::UnboundedSender<ServerControl> control) {
    auto [error, signal] = co_await signals->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) co_return;
    control.send(ServerControl{signal});
    for (;;) {
        auto [again, ignored] =
            co_await signals->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (again) co_return;
    }
}
using Started = expected<void, ServerError>;

unexpected<ServerError> startup_failure(std::string message) {
    return unexpected(ServerError{std::move(message), false});
}

// The configuration (with the MCP token synced into it), the start-up snapshot and the ports.
Async<Started> load_configuration(ServerContext& context, const StartupSeams& seams) {
    auto loaded = co_await config::ConfigManager::load();
    if (!loaded) co_return startup_failure(loaded.error().to_string());
    context.config = std::move(*loaded);
    if (seams.sync_mcp_token_leaf) {
        config::TerminalServerConfig synced = co_await context.config->snapshot();
        if (seams.sync_mcp_token_leaf(synced)) {
            auto stored = co_await context.config->replace(std::move(synced));
            if (!stored) co_return startup_failure(stored.error().to_string());
        }
    }
    context.startup_config = co_await context.config->snapshot();
    // Settings refuse such a token now; one stored earlier keeps working until the user replaces it.
    if (const std::string& token = context.startup_config.mcp.access_token;
        !mcp::presentable_mcp_token(token))
        server_log()->warn(
            "[mcp] The MCP access token ({}...) holds characters that the agents' set-up commands cannot "
            "carry; "
            "set a new token in the MCP settings",
            token.substr(0, 8));
    context.client_port = read_env_u16("PORT").value_or(context.startup_config.server.relay_port);
    context.config_port = read_env_u16("CONFIG_PORT").value_or(context.startup_config.server.config_port);
    co_return Started{};
}

// The session manager with its scans and the volume watch, and port forwarding.
Started start_sessions(ServerContext& context, const StartupSeams& seams) {
    const config::TerminalServerConfig& startup = context.startup_config;
    if (seams.create_session_manager) {
        auto sessions = seams.create_session_manager(context);
        if (!sessions) return startup_failure(std::move(sessions.error()));
        context.sessions = std::move(*sessions);
        context.sessions->start_recent_project_scan();
    }
    if (seams.start_volume_watch) context.volume_watch = seams.start_volume_watch(context);
    if (context.sessions) {
        if (auto started = context.sessions->start_command_history_scan(); !started)
            common::logger_for("quarn_server::session::recent_commands")
                ->warn("Failed to spawn terminal command history scan thread: {}", started.error());
    }
    if (seams.create_port_forwards) {
        const std::uint16_t low = std::min(startup.server.proxy_port_start, startup.server.proxy_port_end);
        const std::uint16_t high = std::max(startup.server.proxy_port_start, startup.server.proxy_port_end);
        context.port_forwards = seams.create_port_forwards(context, low, high);
        if (context.port_forwards)
            context.port_forwards->update_settings(startup.server.proxy_enabled,
                                                   startup.server.proxy_idle_timeout_minutes);
    }
    return {};
}

// The supervisors that follow the configuration: screens, the relay (after the connection registry),
// static hosting, speech with the tray's voice state, the tray's commands, then the session and
// project lists broadcast to the relay.
Async<void> start_supervisors(const Executor& executor, ServerContext& context, ServerInputs& inputs,
                              const StartupSeams& seams) {
    if (seams.create_screen_supervisor) context.screen = seams.create_screen_supervisor(context);
    if (context.screen)
        async::spawn(executor, run_screen_supervision(context.config->subscribe(), context.screen));

    if (seams.create_connections) context.connections = seams.create_connections(context);
    if (!context.connections) context.connections = close_after_handshake_connections();
    if (seams.create_relay_manager) context.relay = seams.create_relay_manager(context);
    if (context.relay)
        async::spawn(executor,
                     run_server_info_broadcaster(context.config->subscribe(), context.config, context.relay));

    if (context.port_forwards)
        async::spawn(executor, run_port_forward_settings(context.config->subscribe(), context.port_forwards));

    if (seams.create_static_hosting) context.static_hosting = seams.create_static_hosting(context);
    if (context.static_hosting)
        async::spawn(executor,
                     run_static_hosting_watcher(context.config->subscribe(), context.static_hosting));

    if (seams.create_speech_supervisor) context.speech = seams.create_speech_supervisor(context);
    if (context.speech) {
        async::spawn(executor, run_speech_supervision(context.config->subscribe(), context.speech));
        if (inputs.tray_voice) {
            const std::optional<std::string> endpoint = co_await context.speech->endpoint();
            inputs.tray_voice->write(TrayVoiceState{trayicon::VoiceIdle{}, context.startup_config.asr.enabled,
                                                    endpoint.has_value()});
            async::spawn(executor, run_tray_voice_poller(context.config, context.speech, inputs.tray_voice));
        }
    }

    // The kit's channel is already safe to feed from the main thread.
    if (inputs.tray_actions)
        async::spawn(executor, run_tray_commands(std::move(*inputs.tray_actions), context.config,
                                                 context.speech, context.static_hosting));

    if (context.sessions && context.relay) {
        auto notices = async::make_unbounded_channel<Notice>();
        co_await context.sessions->set_state_change_notifier(std::move(notices.first));
        async::spawn(executor, run_session_list_broadcaster(std::move(notices.second), context.relay));
        async::spawn(executor, run_recent_projects_broadcaster(context.sessions->watch_recent_projects(),
                                                               context.config, context.relay));
    }
}

// Addons, dynamic DNS and the bridge device.
Started start_extensions(ServerContext& context, const StartupSeams& seams) {
    if (seams.load_addons) context.addon_host = seams.load_addons(context);
    if (seams.create_ddns) context.ddns = seams.create_ddns(context, ddns_poll_interval_secs());
    if (seams.init_bridge) {
        auto bridge = seams.init_bridge(context);
        if (!bridge) return startup_failure("failed to init Ostrel Bridge manager: " + bridge.error());
        context.bridge = std::move(*bridge);
    }
    return {};
}

// The network services: the Web UI (its own task, so one that fails leaves the terminals served), CA
// maintenance, the MCP host, dynamic DNS and the relay's upstream connector. The handles of those the
// shutdown stops are filled in.
void start_network_services(const Executor& executor, const std::shared_ptr<const ServerContext>& shared,
                            const StartupSeams& seams, const async::UnboundedSender<ServerControl>& control,
                            ShutdownHandles& handles) {
    if (seams.serve_web_ui) {
        auto serve = [serve_web_ui = seams.serve_web_ui, shared, control](BoundListener listener) {
            return serve_web_ui(shared, std::move(listener), control);
        };
        // Bound here, so that what the Web UI does is known before its port is reported.
        auto listeners = bind_loopback_listeners(shared->config_port);
        if (!listeners)
            shared->web_ui_status->set({ListenerState::Kind::Failed, shared->config_port, listeners.error()});
        handles.web_ui = async::spawn(executor, run_web_ui(std::move(listeners), shared->config_port,
                                                           std::move(serve), shared->web_ui_status));
    }
    async::spawn(executor, run_ca_maintenance(shared->ca, shared->config));
    if (seams.run_mcp) {
        auto body = [run_mcp = seams.run_mcp, shared]() -> Async<void> {
            if (auto ended = co_await run_mcp(shared); !ended)
                server_log()->error("MCP host exited: {}", ended.error());
        };
        handles.mcp = async::spawn(executor, std::move(body));
    }
    if (shared->ddns && seams.run_ddns) async::spawn(executor, seams.run_ddns(shared->ddns));
    if (shared->relay) {
        auto relay = shared->relay;
        auto body = [relay]() -> Async<void> { co_await relay->run_upstream_connector(); };
        async::spawn(executor, std::move(body));
    }
}

// File-system watches, notifications and the terminal observer with its event pump.
Async<void> start_watchers(const Executor& executor, ServerContext& context, const StartupSeams& seams) {
    if (seams.start_fs_watch) context.fs_watch = co_await seams.start_fs_watch(context, executor);
    if (seams.create_notifications)
        context.notifications =
            seams.create_notifications(context, context.startup_config.notification.queue_capacity);
    if (context.notifications) {
        auto notifications = context.notifications;
        auto body = [notifications]() -> Async<void> { co_await notifications->run(); };
        async::spawn(executor, std::move(body));
    }
    if (seams.start_terminal_observer && context.sessions) {
        auto events = async::make_unbounded_channel<TerminalObserverEvent>();
        context.observer = co_await seams.start_terminal_observer(context, std::move(events.first));
        async::spawn(executor, run_observer_events(std::move(events.second), context.sessions, context.relay,
                                                   context.notifications, context.config));
    }
}

}  // namespace

std::uint64_t ddns_poll_interval_secs() {
    auto text = read_env_text("TERMINAL_SERVER_DDNS_POLL_INTERVAL_SECS");
    if (!text || text->empty() || text->size() > 19) return 300;
    std::uint64_t value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return 300;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value == 0 ? 300 : value;
}

Async<expected<ServerControl, ServerError>> run_server_inner(ServerInputs inputs, StartupSeams seams) {
    const auto log = server_log();
    const Executor executor = co_await boost::asio::this_coro::executor;
    auto context = std::make_shared<ServerContext>();
    if (inputs.web_ui_status) context->web_ui_status = inputs.web_ui_status;

    // Start-up keeps a sender of its own, so a Web UI that fails leaves the control channel open. Stop
    // signals are taken before any child is started, so that none is left behind by an early one.
    auto control = async::make_unbounded_channel<ServerControl>();
    async::Receiver<ServerControl> control_receiver = std::move(control.second);
    if (inputs.stop_on_signals) {
        auto signals = std::make_shared<boost::asio::signal_set>(executor, SIGTERM, SIGINT);
        async::spawn(executor, forward_stop_signals(std::move(signals), control.first));
    }

    if (auto loaded = co_await load_configuration(*context, seams); !loaded)
        co_return unexpected(std::move(loaded.error()));

    auto listeners = ServerListeners::bind(executor, context->client_port);
    if (!listeners) {
        std::string failure =
            "Failed to bind terminal relay server listener: " + join(listeners.error(), "; ");
        const std::string in_use = "(" + std::string(std::strerror(EADDRINUSE)) + ")";
        if (std::any_of(listeners.error().begin(), listeners.error().end(),
                        [&](const std::string& e) { return e.ends_with(in_use); }))
            failure += ". " + port_in_use_text(context->client_port, "relay_port", "PORT");
        co_return startup_failure(std::move(failure));
    }
    context->client_port = listeners->port();
    log->info("Starting terminal relay server on port {}", context->client_port);

    // Without a TLS identity the process cannot serve at all.
    auto selection = select_tls_identity(context->startup_config);
    if (!selection) {
        log->error("Failed to load TLS configuration: {}", selection.error());
        co_return unexpected(ServerError{selection.error(), true});
    }
    context->tls = std::move(selection->tls);
    context->ca = std::move(selection->ca);

    if (auto started = start_sessions(*context, seams); !started)
        co_return unexpected(std::move(started.error()));
    co_await start_supervisors(executor, *context, inputs, seams);
    if (auto started = start_extensions(*context, seams); !started)
        co_return unexpected(std::move(started.error()));

    ShutdownHandles handles;
    start_network_services(executor, context, seams, control.first, handles);
    co_await start_watchers(executor, *context, seams);

    // The config port for the main thread.
    if (inputs.config_port) {
        if (!inputs.config_port->send(context->config_port))
            co_return startup_failure("Failed to send config_port to main thread");
        inputs.config_port.reset();
    }

    // Accept connections until an elevated restart or a stop signal asks for the shutdown.
    for (const auto& address : listeners->addresses())
        log->info("Server listening on {} with TLS enabled", address);
    std::shared_ptr<const ServerContext> shared = context;
    auto on_connection = [executor, shared](TcpConnection connection) {
        async::spawn(executor, run_connection_task(std::move(connection), shared));
    };
    handles.listeners = std::make_unique<AcceptLoops>(std::move(*listeners), std::move(on_connection));
    handles.port_forwards = context->port_forwards;
    handles.speech = context->speech;
    handles.screen = context->screen;

    auto request = co_await control_receiver.receive();
    if (!request) co_return startup_failure("server control channel closed");
    co_await ordered_shutdown(std::move(handles), *request);
    co_return *request;
}

}  // namespace quarn::server::runtime
