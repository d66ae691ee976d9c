#include "screen/transport/server/media_server.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "common/logging.hpp"

namespace quarn::screen::common::server {
namespace {

using packet::PacketType;

std::shared_ptr<spdlog::logger> log() {
    return ::quarn::common::logger_for("quarn_screen_common");
}

constexpr std::size_t kClipboardChunk = 1000;

}  // namespace

std::expected<std::unique_ptr<MediaServer>, Error> MediaServer::start(ServerConfig config) {
    std::unique_ptr<MediaServer> m(new MediaServer);
    auto primary = bind_socket_reusable(config.bind, false, PortUse::Alone);
    if (!primary) return std::unexpected(primary.error());
    m->port_ = (*primary)->port;
    m->sockets_.sockets.push_back(*primary);
    const bool wildcard = !(*primary)->local;
    if (config.dual_stack && !config.bind.ip.v6) {
        const Endpoint any6{IpAddress{true, {}}, m->port_};
        if (auto v6 = bind_socket_reusable(any6, true, PortUse::Alone)) {
            m->sockets_.sockets.push_back(*v6);
        } else if (auto l = log()) {
            l->warn("IPv6 bind on {} failed ({}); serving IPv4 only", to_string(any6), v6.error().message());
        }
    }
    m->events_ = std::make_shared<EventChannel>();
    m->state_ = std::make_unique<ServerState>(std::move(config), m->events_);
    auto fail = [&](const Error& e) {
        m->shutdown_blocking();
        return std::unexpected(e);
    };
    for (const auto& s : std::vector(m->sockets_.sockets)) {
        auto thread = spawn_recv_thread(s, *m->state_, m->wake_, m->stop_);
        if (!thread) return fail(thread.error());
        m->sockets_.threads.push_back(std::move(*thread));
    }
    // Pinning sockets make sense only beside a wildcard bind: a specific bind address serves that one.
    if (wildcard) {
        bind_pinning_sockets(m->sockets_, *m->state_, m->wake_, m->stop_);
        m->rescan_thread_ = spawn_rescan_thread(m->sockets_, *m->state_, m->wake_, m->stop_);
    }
    m->send_thread_ = std::thread([server = m.get()] {
        send_loop(*server->state_, server->wake_, server->stop_, [server](std::span<const Outgoing> batch) {
            const auto sockets = server->sockets_.snapshot();
            (void)transmit_batch(sockets, batch);
        });
    });
    return m;
}

MediaServer::~MediaServer() {
    shutdown_blocking();
}

std::vector<Endpoint> MediaServer::local_addresses() const {
    std::vector<Endpoint> out;
    auto& list = const_cast<SocketList&>(sockets_);
    for (const auto& s : list.snapshot())
        out.push_back({s->local.value_or(IpAddress{s->v6, {}}), s->port});
    return out;
}

void MediaServer::shutdown_blocking() {
    if (stopped_) return;
    stopped_ = true;
    stop_.store(true);
    wake_.notify();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(sockets_.mutex);
        threads.swap(sockets_.threads);
    }
    if (rescan_thread_.joinable()) rescan_thread_.join();
    {
        std::lock_guard lock(sockets_.mutex);  // a rescan may have added some before it ended
        for (auto& t : sockets_.threads)
            threads.push_back(std::move(t));
        sockets_.threads.clear();
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
    if (send_thread_.joinable()) send_thread_.join();
}

std::expected<bool, Error> MediaServer::push_stream_video_frame(std::uint16_t stream,
                                                                std::vector<std::uint8_t> bytes) {
    return push_stream_video_frame_at(stream, std::move(bytes), std::nullopt);
}

std::expected<bool, Error> MediaServer::push_stream_video_frame_at(
    std::uint16_t stream, std::vector<std::uint8_t> bytes, std::optional<Clock::time_point> captured) {
    if (bytes.empty()) return false;
    {
        std::lock_guard lock(state_->mutex);
        if (bytes.size() > state_->config.max_frame_bytes)
            return std::unexpected(Error::frame_too_large(bytes.size(), state_->config.max_frame_bytes));
        const auto it = state_->streams.find(stream);
        if (it == state_->streams.end()) {
            if (auto l = log()) l->warn("push_stream_video_frame: unknown stream {}, dropping frame", stream);
            return false;
        }
        auto& queue = it->second.queue;
        if (is_idr_annexb(bytes)) queue.clear();
        if (queue.size() >= kStreamQueueFrames) {
            if (auto l = log()) l->debug("video queue full, dropping frame");
            return false;
        }
        queue.push_back({std::move(bytes), Clock::now(), captured});
    }
    wake_.notify();
    return true;
}

void MediaServer::set_stream_video_info(std::uint16_t stream, VideoInfo info) {
    {
        std::lock_guard lock(state_->mutex);
        info.stream = stream;
        const auto now = Clock::now();
        if (stream == 0) {
            state_->config.main_parameter_sets = info.parameter_sets;
            state_->main_video_info = info;
            for (auto& [peer, s] : state_->sessions)
                if (s.active) queue_command(s, PacketType::CmdSps, 0, 1, info.parameter_sets, now);
        }
        if (const auto it = state_->streams.find(stream); it != state_->streams.end())
            it->second.video_info = info;
        const auto encoded = info.encode();
        for (auto& [peer, s] : state_->sessions)
            if (s.active && s.subscriptions.contains(stream))
                queue_command(s, PacketType::CmdVideoInfo, stream, 1, encoded, now);
    }
    wake_.notify();
}

void MediaServer::set_stream_knobs(std::uint16_t stream, const StreamKnobs& knobs) {
    {
        std::lock_guard lock(state_->mutex);
        if (const auto it = state_->streams.find(stream); it != state_->streams.end()) {
            it->second.knobs = knobs;
        } else if (auto l = log()) {
            l->debug("set_stream_knobs: unknown stream {}, ignored", stream);
        }
    }
    wake_.notify();
}

void MediaServer::set_stream_pacing_bitrate(std::uint16_t stream, std::uint64_t bps) {
    {
        std::lock_guard lock(state_->mutex);
        if (const auto it = state_->streams.find(stream); it != state_->streams.end()) {
            it->second.pacing_bps = bps;
        } else if (auto l = log()) {
            l->debug("set_stream_pacing_bitrate: unknown stream {}, ignored", stream);
        }
    }
    wake_.notify();
}

void MediaServer::set_stream_running(std::uint16_t stream, bool running) {
    {
        std::lock_guard lock(state_->mutex);
        if (const auto it = state_->streams.find(stream); it != state_->streams.end()) {
            it->second.running = running;
            if (!running) {
                it->second.queue.clear();
                it->second.in_flight.clear();
                it->second.pacing_bps = 0;
            }
        }
        if (!running)
            for (auto& [peer, s] : state_->sessions)
                if (auto sub = s.subscriptions.find(stream); sub != s.subscriptions.end())
                    sub->second.clear();
    }
    wake_.notify();
}

void MediaServer::push_stream_cursor_pos(std::uint16_t stream, const CursorPos& pos) {
    {
        std::lock_guard lock(state_->mutex);
        for (auto& [peer, s] : state_->sessions)
            if (s.active && s.version >= 4 && s.subscriptions.contains(stream))
                s.pending_cursor[stream] = pos;
    }
    wake_.notify();
}

void MediaServer::push_stream_cursor_shape(std::uint16_t stream, const CursorShape& shape) {
    const auto chunks = cursor_shape_chunks(shape);
    {
        std::lock_guard lock(state_->mutex);
        const auto now = Clock::now();
        const auto type = static_cast<std::uint8_t>(PacketType::CursorShape);
        for (auto& [peer, s] : state_->sessions) {
            if (!s.active || s.version < 4 || !s.subscriptions.contains(stream)) continue;
            s.delivered_shape.erase(stream);
            std::erase_if(s.commands,
                          [&](const QueuedCommand& c) { return c.type == type && c.stream == stream; });
            if (s.command_in_flight && s.command_in_flight->type == type &&
                s.command_in_flight->stream == stream)
                s.command_in_flight.reset();
            for (std::size_t i = 0; i < chunks.size(); ++i)
                queue_command(s, PacketType::CursorShape, stream, static_cast<std::uint16_t>(i), chunks[i],
                              now);
        }
    }
    wake_.notify();
}

std::size_t MediaServer::send_clipboard_text(std::uint16_t stream, const std::string& text,
                                             const std::optional<Endpoint>& origin) {
    std::size_t reached = 0;
    {
        std::lock_guard lock(state_->mutex);
        if (text.empty() || state_->config.clipboard_mode < 2) return 0;
        const auto now = Clock::now();
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        for (auto& [peer, s] : state_->sessions) {
            if (!s.active || !s.subscriptions.contains(stream) || (origin && *origin == peer)) continue;
            OutgoingTransfer t;
            t.number = ++s.clipboard_out_counter;
            t.started = t.progressed = now;
            for (std::size_t at = 0, i = 0; at < text.size(); at += kClipboardChunk, ++i) {
                const std::size_t n = std::min(kClipboardChunk, text.size() - at);
                const ClipboardChunk chunk{t.number, static_cast<std::uint32_t>(text.size()),
                                           static_cast<std::uint16_t>(i), 0, std::span(bytes + at, n)};
                t.chunks.push_back(record_v4(s,
                                             {static_cast<std::uint8_t>(PacketType::Clipboard), stream, 0,
                                              static_cast<std::uint16_t>(i), t.number},
                                             chunk.encode()));
            }
            t.acked.assign(t.chunks.size(), false);
            t.sent.assign(t.chunks.size(), std::nullopt);
            s.clipboard_out.push_back(std::move(t));
            ++reached;
        }
    }
    if (reached > 0) wake_.notify();
    return reached;
}

void MediaServer::send_subscribe_result(const Endpoint& peer, const SubscribeResult& result) {
    {
        std::lock_guard lock(state_->mutex);
        if (const auto it = state_->sessions.find(peer); it != state_->sessions.end() && it->second.active)
            queue_command(it->second, PacketType::CmdSubscribeResult, result.stream, 0, result.encode(),
                          Clock::now());
    }
    wake_.notify();
}

void MediaServer::send_notice(const Endpoint& peer, const Notice& notice) {
    {
        std::lock_guard lock(state_->mutex);
        if (const auto it = state_->sessions.find(peer); it != state_->sessions.end() && it->second.active)
            queue_command(it->second, PacketType::CmdNotice, notice.stream, 0, notice.encode(), Clock::now());
    }
    wake_.notify();
}

std::optional<token::ViewerScreen> MediaServer::session_viewer(const Endpoint& peer) {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->sessions.find(peer);
    if (it == state_->sessions.end()) return std::nullopt;
    return it->second.viewer;
}

std::size_t MediaServer::end_stream_for_viewers(std::uint16_t stream, std::uint8_t status) {
    std::size_t told = 0;
    {
        std::lock_guard lock(state_->mutex);
        const auto it = state_->streams.find(stream);
        const std::string spec = it == state_->streams.end() ? std::string() : it->second.spec;
        const auto payload = SubscribeResult{stream, status, spec}.encode();
        const auto now = Clock::now();
        for (auto& [peer, s] : state_->sessions)
            if (s.active && s.subscriptions.contains(stream)) {
                queue_command(s, PacketType::CmdSubscribeResult, stream, 0, payload, now);
                ++told;
            }
    }
    wake_.notify();
    return told;
}

std::uint64_t MediaServer::video_backlog_frames() {
    std::lock_guard lock(state_->mutex);
    const auto window = std::max<std::uint64_t>(state_->config.frames_in_flight, 1);
    std::uint64_t n = 0;
    for (const auto& [id, st] : state_->streams)
        n += st.queue.size() + (st.in_flight.size() >= window ? 1 : 0);
    return n;
}

std::uint32_t MediaServer::video_drain_estimate_ms() {
    std::lock_guard lock(state_->mutex);
    const auto rate = first_tx_bps(*state_);
    if (rate == 0) return 0;
    unsigned __int128 bytes = 0;
    for (const auto& [id, st] : state_->streams) {
        std::vector<const Session*> eligible;
        for (const auto& [peer, s] : state_->sessions)
            if (stream_eligible(s, id)) eligible.push_back(&s);
        for (const auto& q : st.queue)
            bytes += q.bytes.size() * std::max<std::size_t>(1, eligible.size());
        for (const auto& f : st.in_flight) {
            if (eligible.empty()) {
                bytes += std::uint64_t{f.trunks} * kTrunkBytes;
                continue;
            }
            for (const auto* s : eligible) {
                const auto sub = s->subscriptions.find(id);
                const auto fs = sub->second.find(f.number);
                if (fs == sub->second.end()) {
                    bytes += std::uint64_t{f.trunks} * kTrunkBytes;
                } else {
                    for (const auto& t : fs->second.trunks)
                        bytes += t.transmissions == 0 ? kTrunkBytes : 0;
                }
            }
        }
    }
    const auto ms = bytes * 8000 / rate;
    return ms > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(ms);
}

std::uint16_t MediaServer::stream_for_spec(const std::string& spec) {
    std::lock_guard lock(state_->mutex);
    return state_->stream_for_spec(spec);
}

std::vector<ResumableSession> MediaServer::resumable_sessions() {
    std::lock_guard lock(state_->mutex);
    return server::resumable_sessions(*state_);
}

void MediaServer::commit_leases(const std::vector<ResumableSession>& written) {
    std::lock_guard lock(state_->mutex);
    server::commit_leases(*state_, written);
}

std::size_t MediaServer::restore_sessions(const std::vector<ResumableSession>& saved) {
    std::size_t created = 0;
    {
        std::lock_guard lock(state_->mutex);
        created = server::restore_sessions(*state_, saved, Clock::now());
    }
    wake_.notify();
    return created;
}

void MediaServer::broadcast_disconnect() {
    std::vector<Outgoing> out;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& [peer, s] : state_->sessions)
            if (s.active) out.push_back({peer, s.local, disconnect_packet(s)});
    }
    if (out.empty()) return;
    const auto sockets = sockets_.snapshot();
    for (const auto& d : out)
        for (int i = 0; i < 3; ++i)
            (void)transmit(sockets, d.peer, d.local, d.bytes);
    if (auto l = log()) l->debug("server shutdown DISCONNECT broadcast ({} session(s))", out.size());
}

}  // namespace quarn::screen::common::server
