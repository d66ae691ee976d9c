/*
 * Runs the media transport and connects it to the capture pipelines, the control side and input
 * injection. Starting brings up the transport and then one loop thread, which owns the
 * PipelineManager and turns transport events into pipeline calls, session saves and events for the
 * control side. Control calls may come from other threads and reach shared state through locks:
 * active_ for running streams, the transport's state mutex for sessions, and the bounded event
 * channel for reports. Shutdown joins the loop before it closes the transport, because the loop
 * uses the transport until its last step.
 */
#include "screen/server/streaming_server.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "common/async/thread_name.hpp"
#include "screen/server/encoder/policy.hpp"
#include "screen/server/encoder/tunables.hpp"
#include "screen/server/input/loopback.hpp"
#include "screen/server/logging.hpp"
#include "screen/server/platform/x11_input.hpp"
#include "screen/server/session_state.hpp"
#include "screen/transport/server/handshake.hpp"

namespace quarn::screen::server {

namespace {

using namespace std::chrono_literals;
namespace cs = common::server;
namespace loopback = ::quarn::screen::server::input;

}  // namespace

void handle_management(PipelineManager& manager, const common::MgmtRequest& request, const Endpoint& peer);

// ---- Events ---------------------------------------------------------------------------------------

bool StreamingEventChannel::send(StreamingEvent event) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        // At 8192 waiting events the new one is refused and the older ones keep their order. Only
        // this case counts as dropped; a send after close is refused without counting.
        if (queue_.size() >= kBound) {
            ++dropped_;
            return false;
        }
        queue_.push_back(std::move(event));
    }
    ready_.notify_one();
    return true;
}

NextEvent StreamingEventChannel::receive(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const auto until = std::chrono::steady_clock::now() + limit;
    if (!ready_.wait_until(lock, until, [&] { return !queue_.empty() || closed_; })) return EventTimeout{};
    if (queue_.empty()) return EventsClosed{};
    StreamingEvent event = std::move(queue_.front());
    queue_.pop_front();
    return event;
}

void StreamingEventChannel::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // Wakes all waiting receivers, as each must learn that nothing more will come; a single
    // notification would leave the others asleep until their deadline.
    ready_.notify_all();
}

std::uint64_t StreamingEventChannel::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

// ---- Configuration --------------------------------------------------------------------------------

StreamingServerConfig server_config(const Args& args,
                                    std::shared_ptr<common::token::TokenAuthorizer> authorizer) {
    // Settings that are not filled in here, such as stats and the clipboard mode, keep the
    // defaults of StreamingServerConfig.
    StreamingServerConfig config;
    config.transport.bind = cs::Endpoint{cs::IpAddress{}, args.port};
    config.transport.dual_stack = !args.ipv4_only;
    config.transport.authorizer =
        std::make_shared<const cs::Hs1Authorizer>(cs::authorizer_for(std::move(authorizer)));
    config.default_source = args.source;
    config.fps = args.fps;
    config.bitrate = args.bitrate;
    config.codec = args.codec;
    config.format = args.format;
    config.virtual_display = args.virtual_display;
    return config;
}

// ---- Life ------------------------------------------------------------------------------------------

quarn::expected<std::shared_ptr<StreamingServer>, Error> StreamingServer::start(
    StreamingServerConfig config) {
    return start(std::move(config), capture::default_deps());
}

quarn::expected<std::shared_ptr<StreamingServer>, Error> StreamingServer::start(StreamingServerConfig config,
                                                                                capture::PipelineDeps deps) {
    // Must come before config is moved from below, since it reads config.transport.
    auto transport = cs::MediaServer::start(config.transport);
    if (!transport) return quarn::unexpected(Error::from_transport(transport.error()));
    std::shared_ptr<StreamingServer> server(new StreamingServer);
    server->config_ = std::move(config);
    server->transport_ = std::move(*transport);
    server->deps_ = std::move(deps);
    try {
        // The thread gets a plain pointer: a shared one would keep the server alive, and the
        // destructor, which stops and joins the thread, would not run. config_, transport_ and
        // deps_ are set before this point because the loop reads them at once.
        server->loop_ = std::thread([s = server.get()] {
            ::quarn::common::async::set_current_thread_name("quarn-screen-server-ctl");
            s->event_loop();
        });
    } catch (const std::system_error& e) {
        server->transport_->shutdown_blocking();
        return quarn::unexpected(Error::io_text(e.what()));
    }
    // Viewers of the previous process on the same fixed port go on without a new handshake.
    if (server->config_.transport.bind.port != 0) {
        const auto restored =
            server->transport_->restore_sessions(session_state::load(session_state::state_path()));
        if (restored > 0) {
            server->save_resumable_sessions();
            if (auto log = logging::log())
                log->info("resumed media sessions from the previous worker (sessions={})", restored);
        }
    }
    // Input is optional: without an injector the server still starts, and warmup_input reports
    // that the worker is not running while no stream has an input handle.
    auto input = input::InputInjector::spawn(input::Rect{}, platform::open_x11_input);
    if (input)
        server->server_input_ = std::move(*input);
    else if (auto log = logging::log())
        log->warn("input injector unavailable: {}", input.error());
    return server;
}

StreamingServer::~StreamingServer() {
    shutdown_blocking();
}

// Can run more than once, as the destructor calls it again after an explicit shutdown; the
// joinable test under loop_mutex_ lets one caller join while others wait. It must not be called on
// the loop thread, which would then join itself. An idle loop notices stop_ within about 200 ms.
void StreamingServer::shutdown_blocking() {
    stop_.store(true);
    {
        std::lock_guard lock(loop_mutex_);
        if (loop_.joinable()) loop_.join();
    }
    server_input_.reset();
    save_resumable_sessions();
    if (transport_) transport_->shutdown_blocking();
    // Closed last, so events sent while the streams stop can still enter the channel and be
    // received afterwards.
    events_->close();
}

void StreamingServer::save_resumable_sessions() {
    if (!transport_) return;
    // Snapshot, write and commit in one piece: an older snapshot written last would promise less than
    // the committed leases.
    std::lock_guard lock(save_mutex_);
    auto sessions = transport_->resumable_sessions();
    const auto path = session_state::state_path();
    if (session_state::save(sessions, path)) {
        // Leases are committed only once the file holds them, so a restart reads back at least
        // what the running sessions were promised.
        transport_->commit_leases(sessions);
        return;
    }
    // A file that could not be replaced must not restore keys whose numbers went on: take it away.
    std::error_code ec;
    // What remove reports does not matter, since a file that never existed is fine too; the exists
    // check below overwrites ec and decides.
    std::filesystem::remove(path, ec);
    // If the file is still there, or that cannot be told, nothing is committed and the leases stay
    // as the last commit left them.
    if (!std::filesystem::exists(path, ec) && !ec) {
        transport_->commit_leases({});
        if (auto log = logging::log())
            log->warn(
                "resumable-session snapshot could not be written; removed it, sessions will not resume");
    }
}

void StreamingServer::event_loop() {
    const auto events = transport_->events();
    PipelineManager::Settings settings;
    settings.default_source = config_.default_source;
    settings.fps = config_.fps;
    settings.bitrate_kbps = config_.bitrate;
    settings.codec = static_cast<std::uint8_t>(config_.codec);
    settings.pixel_format = static_cast<std::uint8_t>(config_.format);
    settings.stats = config_.stats;
    settings.knobs = {config_.transport.resend_deadline, config_.transport.stall_time,
                      config_.transport.rto_min, config_.transport.rto_max};
    settings.clipboard_mode = config_.transport.clipboard_mode;
    settings.virtual_display = config_.virtual_display;
    // The manager is a local of this thread, reached only from here and from the handlers it is
    // passed to; active_, events_ and inputs_ are what it shares with the control calls.
    PipelineManager manager(std::move(settings), *transport_, events_, active_, deps_, inputs_);
    while (!stop_.load()) {
        manager.reap_ended();
        // The short wait bounds how long a stop request or an ended pipeline goes unnoticed when
        // no events arrive: a quiet server passes here about five times a second.
        auto event = events->receive(200ms);
        if (!event) continue;
        handle_event(manager, *event);
    }
    for (const auto id : manager.running())
        manager.stop_stream(id);
    events->close();
}

// Runs on the loop thread. The visitor picks its branch at compile time from the event's type, and
// an event type without a branch does nothing.
void StreamingServer::handle_event(PipelineManager& manager, cs::ServerEvent& event) {
    auto log = logging::log();
    std::visit(
        [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, cs::event::ClientHello>) {
                save_resumable_sessions();
                events_->send(streaming_event::ClientConnected{e.peer, e.grant_label});
            } else if constexpr (std::is_same_v<T, cs::event::ClientDisconnected>) {
                save_resumable_sessions();
                // Forgets which streams this viewer was told about, so a later connection from the
                // same endpoint gets the notice again.
                std::erase_if(told_dropped_, [&](const auto& entry) { return entry.first == e.peer; });
                manager.viewer_gone(e.peer);
                events_->send(streaming_event::ClientDisconnected{e.peer});
            } else if constexpr (std::is_same_v<T, cs::event::Subscribe>) {
                manager.on_subscribed(e.stream, e.spec, e.peer);
            } else if constexpr (std::is_same_v<T, cs::event::LeaseLow>) {
                save_resumable_sessions();
            } else if constexpr (std::is_same_v<T, cs::event::ClientClipboard>) {
                manager.handle_clipboard(e.stream, e.text, e.peer);
            } else if constexpr (std::is_same_v<T, cs::event::StreamUnwatched>) {
                manager.stop_stream(e.stream);
            } else if constexpr (std::is_same_v<T, cs::event::FrameDropped>) {
                encoder::congestion_note_frame_dropped();
                // The stream may have ended since the frame was sent; the drop is still counted
                // and reported then.
                if (auto* control = manager.control(e.stream))
                    control->request_recovery_keyframe("frame-drop (deadline/stall/queue)");
                events_->send(streaming_event::FrameDropReport{e.stream, e.frame, e.retransmissions});
            } else if constexpr (std::is_same_v<T, cs::event::FrameDelivered>) {
                encoder::congestion_note_frame_delivered(e.retransmissions, e.trunks);
                events_->send(streaming_event::NetworkReport{e.stream, e.network, e.queue_wait, e.end_to_end,
                                                             e.retransmissions});
            } else if constexpr (std::is_same_v<T, cs::event::Management>) {
                handle_management(manager, e.request, e.peer);
            } else if constexpr (std::is_same_v<T, cs::event::Input>) {
                auto* control = manager.control(e.stream);
                if (!control) {
                    if (log) log->debug("input for an unknown stream ignored");
                    return;
                }
                // A mobile source takes the input first and ends the handling, so the desktop path
                // and its loopback test are skipped.
                if (auto* mobile = control->mobile_input()) {
                    mobile->send(mobile_command::Input{e.payload});
                    return;
                }
                const auto* input = control->desktop_input();
                if (log)
                    log->trace("input frame rx stream={} len={} target={}", e.stream, e.payload.size(),
                               input ? "desktop" : "none");
                if (!input) {
                    static std::atomic<bool> warned{false};
                    if (!warned.exchange(true) && log)
                        log->warn(
                            "input for a mobile source ignored (no input backend; stream is read-only)");
                } else if (loopback::input_loops_back(e.peer, transport_->session_viewer(e.peer),
                                                      control->x_display(), own_host_)) {
                    // Injected input could reach the viewer's own window on the captured display
                    // and come back as new input, so it is dropped.
                    if (log) log->trace("input from loopback client ignored");
                    // The viewer is told once per stream why its pointer and keys do nothing.
                    if (told_dropped_.emplace(e.peer, e.stream).second) {
                        if (log)
                            log->info("input of loopback viewer {} dropped: its window is on display {}",
                                      cs::to_string(e.peer), control->x_display());
                        transport_->send_notice(
                            e.peer, common::Notice{e.stream, std::string(loopback::kLoopbackNotice)});
                    }
                } else {
                    input->send_native(e.peer, e.payload);
                }
            }
        },
        event);
}

// Also runs on the loop thread, through handle_event. A refresh for a stream that has no control
// asks for no keyframe, as the stream may end while the request is on its way.
void handle_management(PipelineManager& manager, const common::MgmtRequest& request, const Endpoint& peer) {
    auto log = logging::log();
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, common::mgmt::VideoQuality>) {
                // Applied before the log check, so the setting does not depend on logging. The
                // value is passed on as it came; the cap of 50 below shapes only the log line,
                // where 8 shows as 8000 kbps and 80 as 50000.
                encoder::set_viewer_bitrate_mbps(m.mbps);
                if (!log) return;
                if (m.mbps == 0)
                    log->info("control: client VideoQuality → auto (override cleared)");
                else
                    log->info("control: client VideoQuality → bitrate override kbps={}",
                              std::min<std::uint32_t>(m.mbps, 50) * 1000);
            } else if constexpr (std::is_same_v<T, common::mgmt::RefreshAll>) {
                if (log) log->info("control: client REFRESH → keyframe on all streams");
                for (const auto id : manager.running())
                    if (auto* control = manager.control(id))
                        control->request_recovery_keyframe("client REFRESH");
            } else if constexpr (std::is_same_v<T, common::mgmt::Resolution>) {
                manager.on_client_resolution(m, peer);
            } else if constexpr (std::is_same_v<T, common::mgmt::RefreshStream>) {
                if (log) log->info("control: client REFRESH → keyframe on one stream stream={}", m.stream);
                if (auto* control = manager.control(m.stream))
                    control->request_recovery_keyframe("client REFRESH (stream)");
            }
        },
        request);
}

// ---- Control back-end ------------------------------------------------------------------------------

std::uint16_t StreamingServer::udp_port() {
    return transport_->port();
}

std::vector<Endpoint> StreamingServer::local_addresses() const {
    return transport_->local_addresses();
}

void StreamingServer::say_goodbye() {
    transport_->broadcast_disconnect();
}

std::vector<Endpoint> StreamingServer::clients() {
    auto& state = transport_->state();
    std::lock_guard lock(state.mutex);
    std::vector<Endpoint> out;
    for (const auto& [peer, session] : state.sessions)
        if (session.active) out.push_back(peer);
    return out;
}

std::vector<Endpoint> StreamingServer::stream_clients(std::uint16_t stream) {
    auto& state = transport_->state();
    std::vector<Endpoint> out;
    {
        std::lock_guard lock(state.mutex);
        for (const auto& [peer, session] : state.sessions)
            if (session.active && session.subscriptions.contains(stream)) out.push_back(peer);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::pair<std::uint16_t, std::string>> StreamingServer::active_streams() {
    std::lock_guard lock(active_->mutex);
    std::vector<std::pair<std::uint16_t, std::string>> out;
    for (const auto& [id, source] : active_->map)
        out.emplace_back(id, source.spec());
    return out;
}

// The rows are gathered before active_ is locked, so the pipelines that share the map do not wait
// for the device listing. A row is Streaming when its id equals a running spec. The spec main need
// not be the id of a row, so the first available primary display without a match of its own stands
// for it.
std::vector<SourceEntry> StreamingServer::source_catalog() {
    auto rows = source::catalog();
    std::vector<std::string> running;
    {
        std::lock_guard lock(active_->mutex);
        for (const auto& [id, source] : active_->map)
            running.push_back(source.spec());
    }
    const bool main_running = std::find(running.begin(), running.end(), "main") != running.end();
    bool main_marked = false;
    for (auto& row : rows) {
        // Rows that are Busy or Unavailable keep their status and reason, even when their source
        // is running.
        if (row.status.state != SourceStatus::State::Available) continue;
        if (std::find(running.begin(), running.end(), row.id) != running.end()) {
            row.status = {SourceStatus::State::Streaming, {}};
        } else if (main_running && !main_marked && row.primary && row.kind == SourceKind::Display) {
            row.status = {SourceStatus::State::Streaming, {}};
            main_marked = true;
        }
    }
    return rows;
}

// With no stream input, the server's own injector is asked. Otherwise the handles are asked in
// turn under one shared deadline: with 500 ms in total and 200 ms spent on the first, the second
// gets at most 300.
ctl::WarmupAck StreamingServer::warmup_input(std::chrono::milliseconds timeout) {
    const auto handles = inputs_->handles();
    if (handles.empty()) {
        if (!server_input_) return {false, "input worker is not running"};
        const auto ack = server_input_->handle().warmup(timeout);
        return {ack.granted, ack.message};
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<std::string> failed;
    for (const auto& handle : handles) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {false, "timed out before every input stream answered"};
        const auto ack = handle.warmup(left);
        // A refusal does not end the loop, so the other inputs are warmed up too; the last
        // refusal's message is returned unless the time runs out first.
        if (!ack.granted) failed = ack.message;
    }
    if (failed) return {false, *failed};
    return {true, ""};
}

// Callers take turns on next_event_mutex_, and the timeout starts only when the lock is held, so a
// second caller may wait longer than its own limit.
NextEvent StreamingServer::next_event(std::chrono::milliseconds timeout) {
    std::lock_guard lock(next_event_mutex_);
    return events_->receive(timeout);
}

}  // namespace quarn::screen::server
