#pragma once
// The factory seams through which start-up creates the services of other subsystems, in start-up order.
// An empty seam means the service is not built yet: start-up skips its step (and the tasks that need
// it) and goes on. Each subsystem fills its seam in default_startup_seams() when it lands; tests pass
// their own.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/runtime/listeners.hpp"
#include "server/runtime/services.hpp"

namespace quarn::server::runtime {

struct StartupSeams {
    // Step 2: brings the read-only "mcp-token" environment leaf in line with the MCP token; true when
    // it changed the configuration (which start-up then stores).
    std::function<bool(config::TerminalServerConfig&)> sync_mcp_token_leaf;

    // Step 7: the session manager with its single "default-shell" profile. An error (the screen-log
    // thread could not start) ends start-up.
    std::function<expected<std::shared_ptr<SessionService>, std::string>(const ServerContext&)>
        create_session_manager;

    // Step 8: the volume watch (mount changes rescan the recent projects). Never fails: what cannot be
    // watched is logged. The handle is kept for the server's life.
    std::function<std::shared_ptr<void>(const ServerContext&)> start_volume_watch;

    // Step 10: the port-forward manager over the TLS configuration and the proxy port range (smaller
    // bound first).
    std::function<std::shared_ptr<PortForwardService>(const ServerContext&, std::uint16_t start,
                                                      std::uint16_t end)>
        create_port_forwards;

    // Step 11: the screen-server supervisor (a 64-entry broadcast of screen-control events inside).
    std::function<std::shared_ptr<ScreenSupervisorService>(const ServerContext&)> create_screen_supervisor;

    // Step 12: the connection registry with the client connection, then the relay manager.
    std::function<std::shared_ptr<ConnectionService>(const ServerContext&)> create_connections;
    std::function<std::shared_ptr<RelayService>(const ServerContext&)> create_relay_manager;

    // Step 13: static directory hosting, hosting nothing yet.
    std::function<std::shared_ptr<StaticHostingService>(const ServerContext&)> create_static_hosting;

    // Step 14: the speech-recognition supervisor (its HTTP client: no proxy, 180 s per request).
    std::function<std::shared_ptr<SpeechSupervisorService>(const ServerContext&)> create_speech_supervisor;

    // Step 17: the addon host with the built-in and uploaded addons (it also gives the connections their
    // translation job).
    std::function<std::shared_ptr<addon::AddonHost>(const ServerContext&)> load_addons;

    // Step 18: the dynamic-DNS manager with its poll interval in seconds; its loop (task T12) runs at
    // step 20 with run_ddns.
    std::function<std::shared_ptr<DdnsService>(const ServerContext&, std::uint64_t poll_interval_secs)>
        create_ddns;
    std::function<Async<void>(std::shared_ptr<DdnsService> ddns)> run_ddns;

    // Step 19: the bridge-device manager. An error ends start-up with
    // "failed to init Ostrel Bridge manager: {error}".
    std::function<expected<std::shared_ptr<::quarn::bridge::OstrelBridgeManager>, std::string>(
        const ServerContext&)>
        init_bridge;

    // Step 20, task T9: serves the Web UI on one bound loopback listener (taking its descriptor) until
    // it fails. The sender asks for the elevated restart.
    std::function<Async<Status>(std::shared_ptr<const ServerContext>, BoundListener,
                                common::async::UnboundedSender<ServerControl>)>
        serve_web_ui;

    // Step 20, task T11: runs the MCP server until it fails.
    std::function<Async<Status>(std::shared_ptr<const ServerContext>)> run_mcp;

    // Step 21: the file-system watch service: registers with the session manager and spawns the
    // conversation watch loop and the watch service loop (tasks T14, T15) on the executor.
    std::function<Async<std::shared_ptr<void>>(const ServerContext&, boost::asio::any_io_executor)>
        start_fs_watch;

    // Step 22: the notification manager with its queue capacity; its loop is task T16.
    std::function<std::shared_ptr<NotificationService>(const ServerContext&, std::uint32_t queue_capacity)>
        create_notifications;

    // Step 23: the terminal observer manager: fills its application-addon cache, registers with the
    // session manager, and reports on `events`.
    std::function<Async<std::shared_ptr<void>>(const ServerContext&,
                                               common::async::UnboundedSender<TerminalObserverEvent> events)>
        start_terminal_observer;

    // The first-start help page: a one-time Web UI ticket for the purpose ("local-first-run").
    std::function<expected<std::string, std::string>(const std::string& purpose)> issue_settings_ticket;
};

// The seams of the services that exist in this build.
StartupSeams default_startup_seams();

}  // namespace quarn::server::runtime
