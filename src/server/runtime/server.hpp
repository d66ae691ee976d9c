#pragma once
// run_server_inner: the server's main routine. In one fixed order it loads the configuration, chooses
// the ports, binds the client listeners, settles the TLS identity, creates the shared services through
// their seams, starts the long-lived tasks, reports the Web UI port to the main thread and accepts
// connections until an elevated restart or a stop signal asks for the ordered shutdown.

#include <memory>
#include <optional>
#include <string>

#include "common/async/channel.hpp"
#include "server/runtime/seams.hpp"
#include "server/runtime/services.hpp"

namespace quarn::server::runtime {

struct ServerInputs {
    // Receives the config (Web UI) port once, for the main thread.
    std::optional<common::async::UnboundedSender<std::uint16_t>> config_port;
    // The menu-bar item's view of the speech service.
    std::shared_ptr<TrayVoiceCell> tray_voice;
    // Commands chosen in the menu-bar item.
    std::optional<common::async::Receiver<TrayAction>> tray_actions;
    // What the Web UI's listeners do, for the main thread's sign-in tickets; start-up makes its own
    // when none is given.
    std::shared_ptr<ListenerStatus> web_ui_status;
    // SIGTERM and SIGINT run the ordered shutdown. Process-wide, so only the program's own server
    // takes them.
    bool stop_on_signals = false;
};

struct ServerError {
    std::string message;
    // The failure was logged where it happened and ends the process at once (a TLS identity that
    // cannot be set up): the caller exits with status 1 without a further record.
    bool reported = false;
};

// Success only after the ordered shutdown, with the request that asked for it (an elevated restart or
// a stop signal).
Async<expected<ServerControl, ServerError>> run_server_inner(ServerInputs inputs, StartupSeams seams);

// TERMINAL_SERVER_DDNS_POLL_INTERVAL_SECS as a positive number of seconds, else 300.
std::uint64_t ddns_poll_interval_secs();

}  // namespace quarn::server::runtime
