#pragma once
// The bodies of the server's long-lived service tasks. Start-up (server.cpp) spawns them with the
// service handles of its ServerContext; each runs until its input ends (a closed channel, a configuration
// manager that is gone) or the runtime shuts down. Failures inside are logged and the task goes on.

#include <chrono>
#include <memory>

#include "common/async/channel.hpp"
#include "server/config/store.hpp"
#include "server/runtime/listeners.hpp"
#include "server/runtime/services.hpp"

namespace quarn::server::runtime {

// Keeps the screen server in line with remote_desktop.enabled and pushes its settings on every
// configuration change while a control client is live.
Async<void> run_screen_supervision(config::ConfigReceiver changes,
                                   std::shared_ptr<ScreenSupervisorService> screen);

// Sends ServerInfo to every primary client after every configuration change.
Async<void> run_server_info_broadcaster(config::ConfigReceiver changes,
                                        std::shared_ptr<config::ConfigManager> config,
                                        std::shared_ptr<RelayService> relay);

// Restarts every hosted folder when the static hosting bind address or port range changes.
Async<void> run_static_hosting_watcher(config::ConfigReceiver changes,
                                       std::shared_ptr<StaticHostingService> hosting);

// Hands the port-forwarding switch, idle time-out and proxy range to the manager after every
// configuration change, so a new range holds for the next forward whichever route saved it.
Async<void> run_port_forward_settings(config::ConfigReceiver changes,
                                      std::shared_ptr<PortForwardService> forwards);

// Starts the speech companion when asr.load_on_startup is set, and restarts a supervised one when
// its host, port or token changes.
Async<void> run_speech_supervision(config::ConfigReceiver changes,
                                   std::shared_ptr<SpeechSupervisorService> speech);

// Refreshes the menu-bar item's view of the speech service every `period`.
Async<void> run_tray_voice_poller(std::shared_ptr<config::ConfigManager> config,
                                  std::shared_ptr<SpeechSupervisorService> speech,
                                  std::shared_ptr<TrayVoiceCell> tray,
                                  std::chrono::milliseconds period = std::chrono::seconds(2));

// Carries out the menu-bar item's commands one after another.
Async<void> run_tray_commands(common::async::Receiver<TrayAction> actions,
                              std::shared_ptr<config::ConfigManager> config,
                              std::shared_ptr<SpeechSupervisorService> speech,
                              std::shared_ptr<StaticHostingService> hosting);

struct DebounceTimes {
    std::chrono::milliseconds max_delay{500};  // from the first notice of a burst
    std::chrono::milliseconds quiet{100};      // without a further notice
};

// One session-list broadcast per burst of change notices, then the change counter goes up.
Async<void> run_session_list_broadcaster(common::async::Receiver<Notice> notices,
                                         std::shared_ptr<RelayService> relay, DebounceTimes times = {});

// Sends the recent project folders after each finished scan whose paths differ from the last sent.
Async<void> run_recent_projects_broadcaster(std::unique_ptr<RecentProjectWatch> scans,
                                            std::shared_ptr<config::ConfigManager> config,
                                            std::shared_ptr<RelayService> relay);

// Serves each of the Web UI's listeners (bind_loopback_listeners of the config port) with `serve` until
// all have ended; logs "Config server exited: {e}" when binding failed or the server fails, and keeps
// `status` to what it does.
Async<void> run_web_ui(expected<std::vector<BoundListener>, std::string> listeners, std::uint16_t config_port,
                       std::function<Async<Status>(BoundListener)> serve,
                       std::shared_ptr<ListenerStatus> status);

// Every `period`, while the managed identity is in use, makes sure the certificate still fits.
Async<void> run_ca_maintenance(std::shared_ptr<PrivateCaManager> ca,
                               std::shared_ptr<config::ConfigManager> config,
                               std::chrono::milliseconds period = std::chrono::seconds(10));

// Applies terminal-observer events: session state, client notices and notifications.
Async<void> run_observer_events(common::async::Receiver<TerminalObserverEvent> events,
                                std::shared_ptr<SessionService> sessions, std::shared_ptr<RelayService> relay,
                                std::shared_ptr<NotificationService> notifications,
                                std::shared_ptr<config::ConfigManager> config);

}  // namespace quarn::server::runtime
