// Connecting to the selected server, switching servers and forgetting what came from the old one.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>

#include "app/app_state/app_state.hpp"
#include "client/connection/streaming_client.hpp"
#include "common/async/spawn_blocking.hpp"
#include "common/async/timer.hpp"
#include "common/unicode_trim.hpp"
#include "common/ws/client_tls.hpp"

namespace quarn::app::app_state {

namespace cc = client::connection;
namespace ws = common::ws;
using i18n::t_fmt1;

namespace {

struct ConnectRequest {
    explicit ConnectRequest(ui::Sender<AppMessage> s) : sender(std::move(s)) {}
    std::string address;
    std::string url;
    std::string secret_key;
    ws::TlsOptions tls;
    ui::Sender<AppMessage> sender;
    std::shared_ptr<common::async::Runtime> runtime;
    std::uint64_t epoch = 0;
    std::uint64_t generation = 0;
    bool local_start = false;
    local_server::ReadinessTimings readiness;
};

// Forwards the connection's events to the UI thread in their order until the channel closes.
boost::asio::awaitable<void> forward_events(cc::ClientEventReceiver events, ui::Sender<AppMessage> sender) {
    while (auto event = co_await events.receive()) {
        (void)sender.send(AppMessage::Streaming{std::move(event->message), event->epoch});
    }
}

boost::asio::awaitable<void> connect_task(ConnectRequest request) {
    bool started = false;
    if (request.local_start) {
        auto readiness = request.readiness;
        auto wait_for_server = [readiness] { return local_server::ensure_local_server_ready(readiness); };
        // Awaitables are named first: GCC 12 destroys temporaries inside a co_await expression twice.
        auto waiting =
            common::async::spawn_blocking(request.runtime->blocking_pool(), std::move(wait_for_server));
        const local_server::Readiness ready = co_await std::move(waiting);
        // Another program on the port gets neither the connection nor the login proof.
        if (ready.refusal) {
            spdlog::error("Not connecting to {}: {}", request.address, *ready.refusal);
            (void)request.sender.send(
                AppMessage::ConnectionError{*ready.refusal, request.epoch, request.generation, true});
            co_return;
        }
        started = ready.started;
    }
    const auto since = std::chrono::steady_clock::now();
    while (true) {
        auto [events_tx, events_rx] = common::async::make_channel<cc::ClientEvent>(cc::kClientEventCapacity);
        cc::ConnectParams params;
        params.executor = request.runtime->executor();
        params.url = request.url;
        params.tls = request.tls;
        params.secret_key = request.secret_key;
        params.events =
            std::move(events_tx);  // the client holds the only senders: the channel closes with it
        params.epoch = request.epoch;
        auto connecting = cc::StreamingClient::connect(std::move(params));
        auto client = co_await std::move(connecting);
        // A server just started opens its port before its TLS identity is written: it is tried again
        // until the start-up deadline.
        if (!client && started && std::chrono::steady_clock::now() - since < request.readiness.deadline) {
            spdlog::info("Connection to the local server it just started failed, trying again: {}",
                         client.error());
            co_await common::async::sleep_for(request.readiness.pause);
            continue;
        }
        if (!client) {
            spdlog::error("Streaming connection to {} failed: {}", request.address, client.error());
            // The local server is checked against its own root: a certificate that fails is another
            // program's (a server of this user's runs, but elsewhere).
            const auto port = local_server::host_port_of(request.url);
            if (request.local_start && port &&
                client.error().find("certificate verify failed") != std::string::npos) {
                (void)request.sender.send(AppMessage::ConnectionError{
                    local_server::port_in_use_text(port->port), request.epoch, request.generation, true});
                co_return;
            }
            (void)request.sender.send(
                AppMessage::ConnectionError{client.error(), request.epoch, request.generation});
            co_return;
        }
        // The client first, then its events: the UI thread applies them in this order.
        (void)request.sender.send(
            AppMessage::ConnectedToServer{wrap_streaming_client(*client), request.epoch, request.generation});
        request.runtime->spawn(forward_events(std::move(events_rx), request.sender.clone()));
        co_return;
    }
}

}  // namespace

UiEvents AppState::connect_to_server() {
    const ClientManagedServer server = current_server();
    ConnectRequest request(ui_sender.clone());
    request.address = server.host;
    request.secret_key = server.secret_key;
    if (const char* env = std::getenv("TERMINAL_GUI_SECRET_KEY")) {
        auto trimmed = common::trim_unicode_whitespace(env);
        if (!trimmed.empty()) request.secret_key = std::string(trimmed);
    }
    if (!common::trim_unicode_whitespace(server.ca_pem).empty()) request.tls.ca_pem = server.ca_pem;
    request.tls.strict = server.strict_tls;
    request.tls.pinned_key = server.pinned_key;
    request.runtime = runtime;
    request.epoch = connection_epoch;
    request.generation = ++connection_generation;
    request.local_start = server_index == -1;
    request.readiness = local_server_timings;
    connection_state = ConnectionState::Connecting;
    show_focused_status_message(StatusLevel::Info, t_fmt1("status.connecting", server.host));

    request.url = ws::normalize_websocket_url(server.host);
    // The TLS warm-up only pays before a connect, and connects run on the runtime.
    if (runtime) {
        ws::prewarm_tls_with_options(request.url, request.tls);
        runtime->spawn(connect_task(std::move(request)));
    }
    return {window_event(focused_window_id, model_event::ConnectionStateChanged{})};
}

std::optional<UiEvents> AppState::restart_lost_local_server() {
    if (server_index != -1 || !local_server_id) return std::nullopt;
    // A server that still holds its lock lives on (only the connection ended): its terminals too. A
    // killed one's lock can outlast its sockets for a moment, and the check does not count a dying owner.
    if (local_server::own_server_running()) return std::nullopt;
    const auto now = steady_now();
    std::erase_if(local_server_restarts, [&](auto at) { return now - at > std::chrono::minutes(1); });
    if (local_server_restarts.size() >= 3) {
        spdlog::warn(
            "[connection] The local server was lost three times within a minute; not starting it again");
        return std::nullopt;
    }
    local_server_restarts.push_back(now);
    const std::size_t ended = static_cast<std::size_t>(std::count_if(
        sessions.begin(), sessions.end(),
        [&](const core::SessionInfo& s) { return !s.server_id || s.server_id == connected_server_id; }));
    spdlog::warn(
        "[connection] The local server stopped; its {} terminal(s) ended; starting a new local server",
        ended);
    const std::string notice = t_fmt1("status.server_stopped", std::to_string(ended));
    // Whatever the old connection still delivers belongs to the server that is gone.
    ++connection_epoch;
    reset_remote_state(StatusLevel::Warning, notice);
    local_server_lost = ended;
    UiEvents events = full_sync_events(focused_window_id);
    append_events(events, connect_to_server());
    // Over the "Connecting" that the connect shows: what happened is the news.
    show_focused_status_message(StatusLevel::Warning, notice);
    return events;
}

void AppState::reset_remote_state(StatusLevel level, std::string text) {
    spdlog::info("reset_remote_state: {} (streaming_client={})", text, client != nullptr);
    if (auto old = std::exchange(client, nullptr)) old->close_all_terminal_sessions();
    connected_server_id.reset();
    local_server_id.reset();
    connection_refusal.reset();
    pending_settings_port.reset();
    pending_static_share.reset();
    transfers.reset();
    reset_screen_streams();
    fs_watch_configs.clear();
    sessions.clear();
    profiles.clear();
    relay_servers.clear();
    recent_project_dirs.clear();
    command_histories.clear();
    known_apps.clear();
    server_infos.clear();
    session_runtimes.clear();
    session_persist_states.clear();
    quick_commands.clear();
    explorer_clipboard_paths.clear();
    explorer_clipboard_clear_after_paste = false;
    explorer_clipboard_source.reset();
    resize_generations.clear();
    streamed_sessions.clear();
    stream_retry_attempts.clear();
    session_windows.clear();
    pending_session_windows.clear();
    pending_session_activations.clear();
    pending_split_focus.clear();
    pending_window_creations.clear();
    pending_startup_cwd.reset();
    pending_startup_file.reset();
    pending_startup_env.clear();
    pending_window_files.clear();
    tab_groups = TabGroup::defaults();
    next_group_id = 1;
    focused_window_id = main_window_id;
    for (auto it = windows.begin(); it != windows.end();) {
        it = it->first == main_window_id ? std::next(it) : windows.erase(it);
    }
    if (WindowState* main = find_window(main_window_id)) {
        main->tabs = {TabInfo::placeholder()};
        main->active_tab_id.reset();
        main->focused_session.reset();
        main->previous_active_session.reset();
        main->attention.clear();
    } else {
        windows[main_window_id] = std::make_unique<WindowState>(main_window_id);
    }
    show_focused_status_message(level, std::move(text));
}

void AppState::begin_server_switch(std::int32_t index) {
    ++connection_epoch;
    server_index = index;
    reset_remote_state(StatusLevel::Info, t_fmt1("status.connecting", current_server_address()));
}

void AppState::set_pending_startup_cwd(std::optional<std::string> folder,
                                       std::map<std::string, std::string> env,
                                       std::optional<std::string> file) {
    pending_startup_cwd = std::move(folder);
    pending_startup_env = std::move(env);
    pending_startup_file = std::move(file);
}

}  // namespace quarn::app::app_state
