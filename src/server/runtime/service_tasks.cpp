#include "server/runtime/service_tasks.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include "common/async/spawn_blocking.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "core/protocol/handshake_messages.hpp"
#include "core/protocol/session_messages.hpp"
#include "core/protocol/stream_messages.hpp"
#include "server/private_ca.hpp"
#include "server/runtime/env.hpp"

namespace quarn::server::runtime {

namespace protocol = core::protocol;
using common::async::Clock;

// ---- screen supervision -----------------------------------------------------------------------------

Async<void> run_screen_supervision(config::ConfigReceiver changes,
                                   std::shared_ptr<ScreenSupervisorService> screen) {
    bool enabled = changes.borrow_and_update()->remote_desktop.enabled;
    if (enabled) {
        if (auto up = co_await screen->bring_up(); !up)
            server_log()->error("initial screen-server bring-up failed: {}", up.error());
    }
    for (;;) {
        if (!co_await changes.changed()) {
            co_await screen->stop();
            co_return;
        }
        const config::RemoteDesktopConfig settings = changes.borrow_and_update()->remote_desktop;
        if (enabled && !settings.enabled) {
            enabled = false;
            server_log()->info("remote desktop disabled; stopping screen-server");
            co_await screen->stop();
            continue;
        }
        if (!enabled && settings.enabled) {
            enabled = true;
            server_log()->info("remote desktop enabled; starting screen-server");
            if (auto up = co_await screen->bring_up(); !up)
                server_log()->error("screen-server bring-up after enable failed: {}", up.error());
        }
        if (!screen->has_live_client()) continue;
        if (auto pushed = co_await screen->push_paths(settings); !pushed)
            server_log()->warn("screen-server config push failed: {}", pushed.error());
        if (auto pushed = co_await screen->push_stream_config(settings); !pushed)
            server_log()->warn("screen-server stream-config push failed: {}", pushed.error());
    }
}

// ---- server info ------------------------------------------------------------------------------------

Async<void> run_server_info_broadcaster(config::ConfigReceiver changes,
                                        std::shared_ptr<config::ConfigManager> config,
                                        std::shared_ptr<RelayService> relay) {
    while (co_await changes.changed()) {
        changes.borrow_and_update();
        const config::TerminalServerConfig snapshot = co_await config->snapshot();
        protocol::ServerInfo info;
        info.server_id = snapshot.server.server_id;
        info.info = config::public_server_info(snapshot);
        protocol::Message message = std::move(info);
        co_await relay->broadcast_client_message(std::move(message));
    }
}

// ---- static hosting ---------------------------------------------------------------------------------

namespace {

struct HostingSettings {
    config::StaticHttpBindAddress bind_address;
    std::uint16_t port_start;
    std::uint16_t port_end;
    bool operator==(const HostingSettings&) const = default;
};

HostingSettings hosting_settings(const config::TerminalServerConfig& c) {
    return {c.server.static_http_bind_address, c.server.static_http_port_start,
            c.server.static_http_port_end};
}

}  // namespace

Async<void> run_static_hosting_watcher(config::ConfigReceiver changes,
                                       std::shared_ptr<StaticHostingService> hosting) {
    HostingSettings remembered = hosting_settings(*changes.borrow_and_update());
    while (co_await changes.changed()) {
        const HostingSettings current = hosting_settings(*changes.borrow_and_update());
        if (current == remembered) continue;
        remembered = current;
        const std::vector<std::string> roots = hosting->hosted_roots();
        server_log()->info("static HTTP settings changed; restarting hosted services count={}", roots.size());
        for (const auto& root : roots) {
            co_await hosting->stop_directory(root);
            if (auto hosted = co_await hosting->host_directory(root); !hosted)
                server_log()->warn(
                    "failed to restart static HTTP server after settings change root={} error={}", root,
                    hosted.error());
        }
    }
}

// ---- port forwarding --------------------------------------------------------------------------------

Async<void> run_port_forward_settings(config::ConfigReceiver changes,
                                      std::shared_ptr<PortForwardService> forwards) {
    (void)changes.borrow_and_update();
    while (co_await changes.changed()) {
        const config::ServerConfig server = changes.borrow_and_update()->server;
        forwards->update_settings(server.proxy_enabled, server.proxy_idle_timeout_minutes);
        forwards->set_range(server.proxy_port_start, server.proxy_port_end);
    }
}

// ---- speech companion -------------------------------------------------------------------------------

Async<void> run_speech_supervision(config::ConfigReceiver changes,
                                   std::shared_ptr<SpeechSupervisorService> speech) {
    const config::AsrConfig initial = changes.borrow_and_update()->asr;
    if (initial.load_on_startup) {
        if (auto started = co_await speech->ensure_running(initial); !started)
            server_log()->error("Initial asr-server bring-up failed: {}", started.error());
    }
    for (;;) {
        if (!co_await changes.changed()) {
            co_await speech->stop();
            co_return;
        }
        const config::AsrConfig next = changes.borrow_and_update()->asr;
        const std::optional<config::AsrConfig> running = speech->supervised_config();
        if (!running) continue;
        if (running->bind_address == next.bind_address && running->port == next.port &&
            running->effective_token() == next.effective_token()) {
            continue;
        }
        server_log()->warn("ASR endpoint config changed; restarting supervised asr-server");
        co_await speech->stop();
        if (auto started = co_await speech->ensure_running(next); !started)
            server_log()->error("asr-server restart failed: {}", started.error());
    }
}

// ---- menu-bar voice state ---------------------------------------------------------------------------

Async<void> run_tray_voice_poller(std::shared_ptr<config::ConfigManager> config,
                                  std::shared_ptr<SpeechSupervisorService> speech,
                                  std::shared_ptr<TrayVoiceCell> tray, std::chrono::milliseconds period) {
    for (;;) {
        co_await common::async::sleep_for(period);
        const config::TerminalServerConfig snapshot = co_await config->snapshot();
        const std::optional<std::string> endpoint = co_await speech->endpoint();
        VoiceServiceState service = co_await speech->model_status();
        tray->write(TrayVoiceState{std::move(service), snapshot.asr.enabled, endpoint.has_value()});
    }
}

// ---- menu-bar commands ------------------------------------------------------------------------------

Async<void> run_tray_commands(common::async::Receiver<TrayAction> actions,
                              std::shared_ptr<config::ConfigManager> config,
                              std::shared_ptr<SpeechSupervisorService> speech,
                              std::shared_ptr<StaticHostingService> hosting) {
    while (auto action = co_await actions.receive()) {
        if (std::holds_alternative<trayicon::StartVoice>(*action)) {
            if (!speech) continue;
            const config::TerminalServerConfig snapshot = co_await config->snapshot();
            server_log()->info("Tray: starting quarn-voice (supervised asr-server)");
            if (auto started = co_await speech->ensure_running(snapshot.asr); !started)
                server_log()->warn("Failed to start quarn-voice: {}", started.error());
        } else if (std::holds_alternative<trayicon::StopVoice>(*action)) {
            if (!speech) continue;
            server_log()->info("Tray: stopping quarn-voice (supervised asr-server)");
            co_await speech->stop();
        } else if (const auto* stop = std::get_if<trayicon::StopHostedHttp>(&*action)) {
            // The display path is what identifies a hosted folder.
            if (hosting) co_await hosting->stop_directory(stop->display_path);
        }
    }
}

// ---- session list -----------------------------------------------------------------------------------

Async<void> run_session_list_broadcaster(common::async::Receiver<Notice> notices,
                                         std::shared_ptr<RelayService> relay, DebounceTimes times) {
    for (;;) {
        if (!co_await notices.receive()) co_return;
        const Clock::time_point deadline = Clock::now() + times.max_delay;
        for (;;) {
            const Clock::time_point now = Clock::now();
            if (now >= deadline) break;
            auto next = co_await common::async::with_deadline(std::min(now + times.quiet, deadline),
                                                              notices.receive());
            if (!next) break;       // quiet long enough
            if (!*next) co_return;  // channel closed
        }
        co_await relay->broadcast_session_list();
        relay->bump_session_list_counter();
    }
}

// ---- recent project folders -------------------------------------------------------------------------

Async<void> run_recent_projects_broadcaster(std::unique_ptr<RecentProjectWatch> scans,
                                            std::shared_ptr<config::ConfigManager> config,
                                            std::shared_ptr<RelayService> relay) {
    std::optional<std::vector<std::string>> last_sent;
    bool first = true;
    for (;;) {
        if (!first && !co_await scans->changed()) co_return;
        first = false;
        std::optional<std::vector<core::RecentProjectDirectory>> list = scans->current();
        if (!list) continue;
        std::vector<std::string> paths;
        paths.reserve(list->size());
        for (const auto& entry : *list)
            paths.push_back(entry.path);
        if (last_sent && *last_sent == paths) continue;
        last_sent = std::move(paths);
        const config::TerminalServerConfig snapshot = co_await config->snapshot();
        server_log()->trace("Broadcasting {} recent project directory/directories after scan completion",
                            list->size());
        protocol::RecentProjectDirectoryList payload;
        payload.server_id = snapshot.server.server_id;
        payload.directories = std::move(*list);
        protocol::Message message = std::move(payload);
        co_await relay->broadcast_client_message(std::move(message));
    }
}

// ---- Web UI -----------------------------------------------------------------------------------------

Async<void> run_web_ui(expected<std::vector<BoundListener>, std::string> listeners, std::uint16_t config_port,
                       std::function<Async<Status>(BoundListener)> serve,
                       std::shared_ptr<ListenerStatus> status) {
    using Kind = ListenerState::Kind;
    if (!listeners) {
        server_log()->error("Config server exited: {}", listeners.error());
        status->set({Kind::Failed, config_port, listeners.error()});
        co_return;
    }
    std::string addresses;
    for (const auto& listener : *listeners)
        addresses += (addresses.empty() ? "" : ", ") + listener.address;
    status->set({Kind::Listening, config_port, addresses});
    server_log()->info("Config server listening on http://localhost:{}", config_port);
    const auto executor = co_await boost::asio::this_coro::executor;
    std::vector<common::async::TaskHandle<Status>> serving;
    // Aborting this task (the ordered shutdown) ends the accept loops too.
    struct AbortOnExit {
        std::vector<common::async::TaskHandle<Status>>& tasks;
        ~AbortOnExit() {
            for (auto& task : tasks)
                task.abort();
        }
    } abort_on_exit{serving};
    for (auto& listener : *listeners) {
        BoundListener one = listener;
        auto body = [serve, one]() -> Async<Status> { co_return co_await serve(one); };
        serving.push_back(common::async::spawn(executor, std::move(body)));
    }
    std::optional<std::string> failure;
    for (auto& task : serving) {
        auto outcome = co_await task.join();
        if (!failure && outcome && !*outcome) failure = outcome->error();
        if (!failure && !outcome) failure = outcome.error().message;
    }
    if (failure) {
        server_log()->error("Config server exited: {}", *failure);
        status->set({Kind::Failed, config_port, *failure});
    }
}

// ---- CA maintenance ---------------------------------------------------------------------------------

Async<void> run_ca_maintenance(std::shared_ptr<PrivateCaManager> ca,
                               std::shared_ptr<config::ConfigManager> config,
                               std::chrono::milliseconds period) {
    for (;;) {
        co_await common::async::sleep_for(period);
        if (!ca->in_use()) continue;
        const config::TerminalServerConfig snapshot = co_await config->snapshot();
        auto job = [ca, extra = snapshot.server.tls_extra_sans] { (void)ca->ensure_certificate(extra); };
        // The manager records and logs failures itself.
        co_await common::async::spawn_blocking(std::move(job));
    }
}

// ---- terminal observer events -----------------------------------------------------------------------

Async<void> run_observer_events(common::async::Receiver<TerminalObserverEvent> events,
                                std::shared_ptr<SessionService> sessions, std::shared_ptr<RelayService> relay,
                                std::shared_ptr<NotificationService> notifications,
                                std::shared_ptr<config::ConfigManager> config) {
    while (auto event = co_await events.receive()) {
        if (auto* update = std::get_if<ObservationUpdate>(&*event)) {
            auto changed = co_await sessions->apply_observation(*update);
            if (!changed) {
                server_log()->warn("Failed to update observed terminal state for session {}: {}",
                                   update->session_id.to_string(), changed.error());
            } else if (*changed) {
                co_await sessions->broadcast_session_list();
            }
        } else if (auto* attention = std::get_if<core::TerminalAttention>(&*event)) {
            protocol::TerminalAttentionRequired payload;
            payload.attention = *attention;
            protocol::Message message = std::move(payload);
            if (relay) co_await relay->broadcast_client_message(std::move(message));
            if (notifications) {
                std::map<std::string, std::string> data;
                data["session_id"] = attention->session_id.to_string();
                data["kind"] =
                    attention->kind == core::TerminalAttentionKind::Selection ? "selection" : "confirmation";
                data["summary"] = attention->summary;
                co_await notifications->enqueue_event("terminal_input_required",
                                                      attention->title + " needs input",
                                                      attention->matched_line, std::move(data));
            }
        } else if (auto* completion = std::get_if<core::TerminalCompletion>(&*event)) {
            protocol::TerminalTaskCompleted payload;
            payload.completion = *completion;
            protocol::Message message = std::move(payload);
            if (relay) co_await relay->broadcast_client_message(std::move(message));
            const config::TerminalServerConfig snapshot = co_await config->snapshot();
            if (notifications && snapshot.terminal.notify_on_completion) {
                std::map<std::string, std::string> data;
                data["session_id"] = completion->session_id.to_string();
                data["summary"] = completion->summary;
                co_await notifications->enqueue_event("terminal_task_completed",
                                                      completion->title + " completed",
                                                      completion->matched_line, std::move(data));
            }
        } else if (auto* confirm = std::get_if<AutoConfirmRequest>(&*event)) {
            std::vector<std::uint8_t> enter{0x0D};
            if (auto sent = co_await sessions->forward_input(confirm->session_id, std::move(enter)); !sent)
                server_log()->warn("Failed to auto-confirm terminal prompt for session {}: {}",
                                   confirm->session_id.to_string(), sent.error());
        }
    }
}

}  // namespace quarn::server::runtime
