// The model's side of remote screens: the source catalogue, the wanted streams and their reconnects,
// the stream threads it starts, and the slots windows read; with the handlers of the server's screen
// and device messages and of the stream threads' UI messages.

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "app/app_state/app_state.hpp"
#include "app/app_state/state/screen_stream/input_sender.hpp"
#include "app/app_state/state/screen_stream/screen_stream.hpp"
#include "app/i18n/i18n.hpp"
#include "common/async/timer.hpp"
#include "core/protocol/message.hpp"

namespace quarn::app::app_state {
namespace {

using namespace std::chrono_literals;
namespace protocol = core::protocol;
namespace um = ui_message;
using i18n::t;
using i18n::t_fmt1;
using i18n::t_fmt2;

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string debug_id(const std::optional<std::string>& id) {
    return id ? fmt::format("Some(\"{}\")", *id) : std::string("None");
}

// Runs `action` on the runtime after `delay`.
quarn::Async<void> later_task(std::chrono::seconds delay, std::function<void()> action) {
    co_await common::async::sleep_for(delay);
    action();
}

// The X display this application's windows are on, and the host it runs on: the screen server drops a
// viewer's input only where it would come back to that display.
std::pair<std::optional<std::string>, std::optional<std::string>> viewer_place() {
    std::optional<std::string> display, host;
    if (const char* d = std::getenv("DISPLAY"); d && *d) display = d;
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0]) host = name;
    return {display, host};
}

template <class T>
std::optional<T> find_in(screen::Locked<T>& map, const std::string& key) {
    std::lock_guard lock(map.mutex);
    auto it = map.map.find(key);
    if (it == map.map.end()) return std::nullopt;
    return it->second;
}

}  // namespace

void AppState::list_screen_sources(const std::optional<std::string>& server_id) {
    if (!client) return;
    (void)client->send_message(protocol::Message(protocol::ListScreenSources{server_id}));
}

void AppState::refresh_screen_sources_later(std::uint32_t seconds,
                                            const std::optional<std::string>& server_id) {
    if (!client) return;
    std::weak_ptr<ClientConnection> connection = client;
    screen_timer(std::chrono::seconds(seconds), [connection, server_id] {
        if (auto c = connection.lock())
            (void)c->send_message(protocol::Message(protocol::ListScreenSources{server_id}));
    });
}

void AppState::start_screen_stream(const std::string& source, const std::optional<std::string>& server_id) {
    if (!client) {
        spdlog::warn(
            "start_screen_stream: source={} skipped — no streaming connection (disconnected; reconnect "
            "before "
            "retrying)",
            source);
        return;
    }
    spdlog::info("start_screen_stream: source={}, server_id={}", source, debug_id(server_id));
    wanted_screen_streams[source] = server_id;
    screen_stream_keys.erase(source);
    auto [display, host] = viewer_place();
    (void)client->send_message(protocol::Message(
        protocol::StartScreenStream{source, server_id, std::move(display), std::move(host)}));
}

void AppState::stop_screen_stream(const std::string& source, const std::optional<std::string>& server_id) {
    wanted_screen_streams.erase(source);
    screen_reconnect_attempts.erase(source);
    screen_stream_keys.erase(source);
    remove_screen_stream(source);
    if (client)
        (void)client->send_message(protocol::Message(protocol::StopScreenStream{source, server_id}));
    else
        spdlog::warn("stop_screen_stream: source={} — no streaming connection (already disconnected)",
                     source);
}

void AppState::remove_screen_stream(const std::string& source) {
    screen::SharedStream removed;
    {
        std::lock_guard lock(screen_streams->mutex);
        if (auto it = screen_streams->map.find(source); it != screen_streams->map.end()) {
            removed = std::move(it->second);
            screen_streams->map.erase(it);
        }
    }
    if (removed) {
        removed->stop->store(true);
        return;
    }
    if (auto flag = find_in(*screen_stream_stop_flags, source)) (*flag)->store(true);
}

bool AppState::screen_stream_active(const std::string& source) const {
    std::lock_guard lock(screen_streams->mutex);
    return screen_streams->map.contains(source);
}

std::optional<screen::LatestFrame> AppState::screen_frame_latest(const std::string& source) const {
    if (auto stream = find_in(*screen_streams, source))
        if (auto frame = (*stream)->latest_frame()) return frame;
    return find_in(*latest_frames, source);
}

std::optional<screen::GpuFrameInfo> AppState::screen_gpu_frame(const std::string& source) const {
    auto stream = find_in(*screen_streams, source);
    return stream ? (*stream)->latest_gpu_frame() : std::nullopt;
}

screen::ScreenDrawState AppState::screen_draw_state(const std::string& source) const {
    screen::ScreenDrawState state;
    state.nv12_available = screen_nv12 && screen_nv12->available();
    state.gpu_frame = screen_gpu_frame(source);
    if (!state.nv12_available || !state.gpu_frame) state.frame = screen_frame_latest(source);
    return state;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> AppState::screen_frame_size(
    const std::string& source) const {
    auto stream = find_in(*screen_streams, source);
    if (!stream) return std::nullopt;
    if (auto f = (*stream)->latest_frame()) return std::pair{f->width, f->height};
    if (auto g = (*stream)->latest_gpu_frame()) return std::pair{g->width, g->height};
    if (auto r = find_in(*latest_frames, source)) return std::pair{r->width, r->height};
    return std::nullopt;
}

std::optional<screen::ScreenCursor> AppState::screen_cursor(const std::string& source) const {
    auto stream = find_in(*screen_streams, source);
    if (!stream) return std::nullopt;
    std::lock_guard lock(*(*stream)->cursor_mutex);
    const auto& [shape, pos] = *(*stream)->cursor;
    if (!shape || !pos) return std::nullopt;
    return screen::ScreenCursor{shape->shape.width, shape->shape.height, shape->shape.hot_x,
                                shape->shape.hot_y, *pos};
}

void AppState::send_screen_input(const std::string& source,
                                 std::vector<quarn::screen::common::InputEvent> events) const {
    if (events.empty()) return;
    // The map's lock is held only to find the queue.
    auto stream = find_in(*screen_streams, source);
    if (!stream) return;
    screen::push_input(*(*stream)->input, std::move(events));
}

void AppState::set_screen_quality(const std::string& source, std::uint8_t level) const {
    auto stream = find_in(*screen_streams, source);
    if (!stream) return;
    std::lock_guard lock(*(*stream)->quality_mutex);
    *(*stream)->quality_request = level;
}

std::optional<std::uint8_t> AppState::screen_platform(const std::string& source) const {
    auto stream = find_in(*screen_streams, source);
    if (!stream) return std::nullopt;
    return (*stream)->platform;
}

void AppState::screen_frame_rendered(const std::string& source) const {
    auto stream = find_in(*screen_streams, source);
    if (!stream) return;
    const bool nv12 = screen_nv12 && screen_nv12->available();
    auto gpu = (*stream)->latest_gpu_frame();
    if (nv12 && gpu) return;  // the renderer reports these itself
    if (gpu)
        (*stream)->stats->record_rendered(gpu->meta, screen::Clock::now());
    else if (auto f = (*stream)->latest_frame())
        (*stream)->stats->record_rendered(f->meta, screen::Clock::now());
}

void AppState::discard_screen_frame(const std::string& source) {
    {
        std::lock_guard lock(latest_frames->mutex);
        latest_frames->map.erase(source);
    }
    if (auto stream = find_in(*screen_streams, source)) {
        std::lock_guard lock(*(*stream)->frame_mutex);
        (*stream)->frame->reset();
    }
}

std::optional<std::string> AppState::screen_server_id(WindowId window) const {
    auto id = active_server_id_for_window(window);
    if (!id || id == local_server_id) return std::nullopt;
    return id;
}

std::vector<WindowId> AppState::screen_source_event_window_ids(
    const std::optional<std::string>& server_id) const {
    std::vector<WindowId> out;
    for (const auto& [id, _] : windows)
        if (screen_server_id(id) == server_id) out.push_back(id);
    if (out.empty()) out.push_back(focused_window_id);
    return out;
}

bool AppState::display_source_gone_from_catalog(const std::string& source) const {
    if (!source.starts_with("display:")) return false;
    auto wanted = wanted_screen_streams.find(source);
    if (wanted == wanted_screen_streams.end()) return false;
    auto catalog = screen_sources_by_server.find(wanted->second);
    if (catalog == screen_sources_by_server.end() || catalog->second.empty()) return false;
    return std::none_of(catalog->second.begin(), catalog->second.end(),
                        [&](const core::ScreenSourceInfo& s) { return s.spec == source; });
}

UiEvents AppState::abandon_invalid_screen_stream(const std::string& source) {
    std::optional<std::string> server_id;
    if (auto it = wanted_screen_streams.find(source); it != wanted_screen_streams.end()) {
        server_id = it->second;
        wanted_screen_streams.erase(it);
    }
    screen_reconnect_attempts.erase(source);
    screen_stream_keys.erase(source);
    spdlog::info(
        "screen stream {}: source not available on server {}; dropping it and re-picking from a fresh "
        "catalog",
        source, debug_id(server_id));
    list_screen_sources(server_id);
    UiEvents events = screen_stream_events(focused_window_id, source);
    for (WindowId w : screen_source_event_window_ids(server_id))
        events.push_back(window_event(w, model_event::ScreenSourceAbandoned{source, server_id}));
    return events;
}

void AppState::schedule_screen_stream_reconnect(const std::string& source) {
    if (!wanted_screen_streams.contains(source)) {
        spdlog::info("screen stream {}: died; not reconnecting (no longer wanted)", source);
        return;
    }
    const std::uint32_t n = ++screen_reconnect_attempts[source];
    if (n > kScreenReconnectAttempts) {
        spdlog::warn("screen stream {}: giving up after {} reconnect attempts", source,
                     kScreenReconnectAttempts);
        return;
    }
    const auto delay = std::chrono::seconds(1u << std::min<std::uint32_t>(n - 1, 3));
    spdlog::info("screen stream {}: reconnecting in {}s (attempt {}/{})", source, delay.count(), n,
                 kScreenReconnectAttempts);
    auto sender = ui_sender.clone();
    screen_timer(delay,
                 [sender, source] { (void)sender.send(AppMessage::Ui{um::ScreenStreamRetry{source}}); });
}

void AppState::reset_screen_streams() {
    {
        std::lock_guard lock(screen_streams->mutex);
        for (auto& [_, s] : screen_streams->map)
            s->stop->store(true);
        screen_streams->map.clear();
    }
    {
        std::lock_guard lock(screen_stream_stop_flags->mutex);
        for (auto& [_, f] : screen_stream_stop_flags->map)
            f->store(true);
        screen_stream_stop_flags->map.clear();
    }
    screen_sources.clear();
    screen_sources_by_server.clear();
    wanted_screen_streams.clear();
    screen_reconnect_attempts.clear();
    screen_stream_keys.clear();
    screen_stream_stats.reset();
}

// ---- server messages -------------------------------------------------------------------------------

UiEvents AppState::handle_screen_stream_ready(protocol::ScreenStreamReady& m) {
    const std::string& source = m.source;
    if (m.error) {
        const std::string text = lower(*m.error);
        static constexpr std::string_view kGone[] = {"no scdisplay", "no such source", "invalid source",
                                                     "capture source not found", "nosource"};
        const bool gone = std::any_of(std::begin(kGone), std::end(kGone),
                                      [&](std::string_view p) { return text.find(p) != std::string::npos; });
        UiEvents events;
        if (gone)
            events = abandon_invalid_screen_stream(source);
        else
            schedule_screen_stream_reconnect(source);
        append_events(events, error_status_events(focused_window_id, fmt::format("Screen stream {}", source),
                                                  *m.error));
        return events;
    }
    {
        std::lock_guard lock(latest_frames->mutex);
        latest_frames->map.erase(source);
    }
    remove_screen_stream(source);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(screen_stream_stop_flags->mutex);
        auto& slot = screen_stream_stop_flags->map[source];
        if (slot) slot->store(true);
        slot = stop;
    }
    std::string host;
    std::uint16_t port = 0;
    if (auto* relay = std::get_if<core::StreamEndpointRelay>(&m.endpoint)) {
        host = relay->host;
        port = relay->port;
        if (host.empty()) {
            const std::string address = current_server_address();
            host = screen::host_from_server_address(address);
            spdlog::info("screen stream {}: relay host was empty, resolved to '{}' from server address '{}'",
                         source, host, address);
        }
        spdlog::info("screen stream {} uses relay pairing {} at {}:{}", source, relay->pairing, host, port);
    } else {
        const auto& direct = std::get<core::StreamEndpointDirect>(m.endpoint);
        host = direct.host.empty() ? screen::host_from_server_address(current_server_address()) : direct.host;
        port = direct.port;
    }
    screen::StreamThreadArgs args;
    args.streams = screen_streams;
    args.stop_flags = screen_stream_stop_flags;
    auto sender = ui_sender.clone();
    args.post = [sender](AppMessage message) { (void)sender.send(std::move(message)); };
    args.window = focused_window_id;
    args.source = source;
    args.host = std::move(host);
    args.port = port;
    args.token = m.token;
    args.codec = m.codec;
    args.stop = stop;
    args.nv12 = screen_nv12;
    args.local_display = screen_local_display;
    if (auto started = spawn_screen_stream_thread(std::move(args)); !started) {
        {
            std::lock_guard lock(screen_stream_stop_flags->mutex);
            screen_stream_stop_flags->map.erase(source);
        }
        show_focused_status_message(
            StatusLevel::Error, t_fmt2("status.error", "Screen stream",
                                       fmt::format("failed to spawn stream thread: {}", started.error())));
    }
    list_screen_sources(m.server_id);
    return {};
}

std::optional<UiEvents> AppState::handle_screen_message(protocol::Message& message) {
    using K = protocol::MessageKind;
    const WindowId focused = focused_window_id;
    auto success = [&](std::string text) {
        return status_message_events(focused, StatusLevel::Success, std::move(text));
    };
    switch (message.kind()) {
        case K::ScreenSourcesResult: {
            auto& m = message.get<protocol::ScreenSourcesResult>();
            if (m.error) return error_status_events(focused, "Screen sources", *m.error);
            spdlog::debug("ScreenSourcesResult: {} sources for server {}", m.sources.size(),
                          debug_id(m.server_id));
            screen_sources_by_server[m.server_id] = m.sources;
            screen_sources = m.sources;
            if (std::getenv("QUARN_DUMP_FRAME") && !screen_dump_autostart_done()->exchange(true)) {
                auto first = std::find_if(
                    m.sources.begin(), m.sources.end(),
                    [](const core::ScreenSourceInfo& s) { return s.kind == core::ScreenSourceKind::Screen; });
                if (first != m.sources.end()) {
                    spdlog::info("QUARN_DUMP_FRAME: auto-starting stream {} (server {})", first->spec,
                                 debug_id(m.server_id));
                    start_screen_stream(first->spec, m.server_id);
                }
            }
            UiEvents events;
            for (WindowId w : screen_source_event_window_ids(m.server_id))
                events.push_back(window_event(w, model_event::ScreenCatalogueChanged{}));
            return events;
        }
        case K::ScreenStreamReady:
            return handle_screen_stream_ready(message.get<protocol::ScreenStreamReady>());
        case K::ScreenStreamStopped: {
            auto& m = message.get<protocol::ScreenStreamStopped>();
            wanted_screen_streams.erase(m.source);
            screen_reconnect_attempts.erase(m.source);
            remove_screen_stream(m.source);
            UiEvents events = screen_stream_events(focused, m.source);
            if (m.error) append_events(events, error_status_events(focused, "Screen stream", *m.error));
            return events;
        }
        case K::ScreenStreamNotify: {
            auto& m = message.get<protocol::ScreenStreamNotify>();
            if (m.source.starts_with("sim:")) {
                discard_screen_frame(m.source);
            } else if (auto frame = screen_frame_latest(m.source)) {
                {
                    std::lock_guard lock(latest_frames->mutex);
                    latest_frames->map[m.source] = *frame;
                }
                if (auto stream = find_in(*screen_streams, m.source))
                    (*stream)->keep_last_gpu_frame->store(true);
            }
            remove_screen_stream(m.source);
            const std::string text = std::visit(
                [](const auto& e) -> std::string {
                    if constexpr (requires { e.message; })
                        return e.message;
                    else
                        return e.reason;
                },
                static_cast<const core::ScreenStreamEvent::variant&>(m.event));
            UiEvents events = screen_stream_events(focused, m.source);
            append_events(events,
                          status_message_events(
                              focused, StatusLevel::Warning,
                              t_fmt2("status.error", fmt::format("Screen stream {}", m.source), text)));
            return events;
        }
        case K::ScreenStreamStats:
            screen_stream_stats = message.get<protocol::ScreenStreamStats>();
            return UiEvents{window_event(focused, model_event::ScreenStatsChanged{})};
        case K::BootSimulatorResult: {
            auto& m = message.get<protocol::BootSimulatorResult>();
            list_screen_sources(m.server_id);
            if (m.error)
                return error_status_events(focused, fmt::format("Boot simulator {}", m.spec), *m.error);
            start_screen_stream(m.spec, m.server_id);
            return success(t_fmt1("status.booted", m.spec));
        }
        case K::ShutdownSimulatorResult: {
            auto& m = message.get<protocol::ShutdownSimulatorResult>();
            list_screen_sources(m.server_id);
            if (m.error)
                return error_status_events(focused, fmt::format("Shut down simulator {}", m.spec), *m.error);
            discard_screen_frame(m.spec);
            remove_screen_stream(m.spec);
            return success(t_fmt1("status.shutdown", m.spec));
        }
        case K::CopySimulatorClipboardResult: {
            auto& m = message.get<protocol::CopySimulatorClipboardResult>();
            if (m.error) return error_status_events(focused, "Copy simulator clipboard", *m.error);
            if (m.text.empty()) return success(std::string(t("status.simulator_copied_empty")));
            if (set_clipboard_text) {
                if (auto r = set_clipboard_text(m.text); !r)
                    return error_status_events(focused, "Copy simulator clipboard", r.error());
            }
            return success(std::string(t("status.simulator_copied")));
        }
        case K::BootAndroidEmulatorResult: {
            auto& m = message.get<protocol::BootAndroidEmulatorResult>();
            list_screen_sources(std::nullopt);
            if (m.error)
                return error_status_events(focused, fmt::format("Boot emulator {}", m.avd), *m.error);
            for (std::uint32_t delay : {2u, 6u, 20u})
                refresh_screen_sources_later(delay, std::nullopt);
            return success(t_fmt1("status.connecting", m.avd));
        }
        case K::ShutdownAndroidEmulatorResult: {
            auto& m = message.get<protocol::ShutdownAndroidEmulatorResult>();
            list_screen_sources(std::nullopt);
            if (m.error)
                return error_status_events(focused, fmt::format("Shut down emulator {}", m.serial), *m.error);
            refresh_screen_sources_later(2, std::nullopt);
            return success(t_fmt1("status.shutdown", m.serial));
        }
        case K::RotateAndroidDeviceResult: {
            auto& m = message.get<protocol::RotateAndroidDeviceResult>();
            if (m.error)
                return error_status_events(focused, fmt::format("Rotate device {}", m.serial), *m.error);
            return UiEvents{};
        }
        case K::AndroidEmulatorBooted: {
            auto& m = message.get<protocol::AndroidEmulatorBooted>();
            const std::string key = "android:" + m.serial;
            android_booted_source = key;
            start_screen_stream(key, std::nullopt);
            UiEvents events{window_event(focused, model_event::ScreenCatalogueChanged{})};
            append_events(events, success(t_fmt1("status.booted", m.avd)));
            return events;
        }
        case K::AndroidEmulatorShutdown: {
            auto& m = message.get<protocol::AndroidEmulatorShutdown>();
            const std::string key = "android:" + m.serial;
            android_shutdown_source = key;
            stop_screen_stream(key, std::nullopt);
            return UiEvents{window_event(focused, model_event::ScreenCatalogueChanged{})};
        }
        default:
            return std::nullopt;
    }
}

// ---- the stream threads' messages ------------------------------------------------------------------

UiEvents AppState::handle_screen_stream_closed(const std::string& source) {
    UiEvents events;
    if (screen_stream_active(source)) {
        screen_reconnect_attempts.erase(source);
    } else if (display_source_gone_from_catalog(source)) {
        events = abandon_invalid_screen_stream(source);
    } else {
        schedule_screen_stream_reconnect(source);
    }
    append_events(events, screen_stream_events(focused_window_id, source));
    return events;
}

UiEvents AppState::handle_screen_stream_retry(const std::string& source) {
    auto it = wanted_screen_streams.find(source);
    if (it == wanted_screen_streams.end() || screen_stream_active(source)) return {};
    start_screen_stream(source, it->second);
    return {};
}

UiEvents AppState::handle_screen_subscribe_failed(const std::string& source, std::uint8_t status) {
    if (!wanted_screen_streams.contains(source) || screen_stream_active(source)) return {};
    remove_screen_stream(source);
    UiEvents events;
    if (status == 5) {
        screen_stream_keys.insert(source);
        spdlog::info("screen stream {}: subscribe refused — host capture permission denied", source);
    } else {
        const bool permanent = status == 1 || status == 4 || display_source_gone_from_catalog(source);
        spdlog::info("screen stream {}: subscribe failed (status {}, permanent={})", source, status,
                     permanent);
        if (permanent)
            events = abandon_invalid_screen_stream(source);
        else
            schedule_screen_stream_reconnect(source);
    }
    append_events(events, screen_stream_events(focused_window_id, source));
    return events;
}

// ---- defaults of the seams -------------------------------------------------------------------------

std::shared_ptr<std::atomic<bool>> AppState::screen_dump_autostart_done() {
    static auto done = std::make_shared<std::atomic<bool>>(false);
    return done;
}

void AppState::install_screen_defaults() {
    // The model is moved into its global slot: the defaults hold what they need, never `this`.
    screen_timer = [rt = runtime](std::chrono::seconds delay, std::function<void()> action) {
        if (rt) rt->spawn(later_task(delay, std::move(action)));
    };
    spawn_screen_stream_thread = [threads = std::make_shared<screen::StreamThreads>()](
                                     screen::StreamThreadArgs args) -> quarn::expected<void, std::string> {
        try {
            auto stop = args.stop;
            threads->spawn(std::move(stop), [args = std::move(args)]() mutable {
                screen::run_stream_thread(std::move(args));
            });
        } catch (const std::system_error& e) {
            return quarn::unexpected(std::string(e.what()));
        }
        return {};
    };
}

}  // namespace quarn::app::app_state
