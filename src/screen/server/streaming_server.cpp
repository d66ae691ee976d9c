#include "screen/server/streaming_server.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "common/async/thread_name.hpp"
#include "screen/common/server/handshake.hpp"
#include "screen/server/logging.hpp"

namespace quarn::screen::server {

namespace {

using namespace std::chrono_literals;
namespace cs = common::server;

}  // namespace

// ---- Events ---------------------------------------------------------------------------------------

bool StreamingEventChannel::send(StreamingEvent event) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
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
    ready_.notify_all();
}

std::uint64_t StreamingEventChannel::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

// ---- Configuration --------------------------------------------------------------------------------

StreamingServerConfig server_config(const Args& args,
                                    std::shared_ptr<common::token::TokenAuthorizer> authorizer) {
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
    auto transport = cs::MediaServer::start(config.transport);
    if (!transport) return quarn::unexpected(Error::from_transport(transport.error()));
    std::shared_ptr<StreamingServer> server(new StreamingServer);
    server->config_ = std::move(config);
    server->transport_ = std::move(*transport);
    try {
        server->loop_ = std::thread([s = server.get()] {
            ::quarn::common::async::set_current_thread_name("quarn-screen-server-ctl");
            s->event_loop();
        });
    } catch (const std::system_error& e) {
        server->transport_->shutdown_blocking();
        return quarn::unexpected(Error::io_text(e.what()));
    }
    // Sessions saved by the previous process are restored here on a fixed port, and the desktop input
    // injector starts here, once their back-ends exist.
    return server;
}

StreamingServer::~StreamingServer() {
    shutdown_blocking();
}

void StreamingServer::shutdown_blocking() {
    stop_.store(true);
    {
        std::lock_guard lock(loop_mutex_);
        if (loop_.joinable()) loop_.join();
    }
    save_resumable_sessions();
    if (transport_) transport_->shutdown_blocking();
    events_->close();
}

void StreamingServer::save_resumable_sessions() {
    // The resumable-sessions file comes with its own module; until then nothing is persisted.
}

void StreamingServer::event_loop() {
    const auto events = transport_->events();
    while (!stop_.load()) {
        auto event = events->receive(200ms);
        if (!event) continue;
        std::visit(
            [&](auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, cs::event::ClientHello>) {
                    events_->send(streaming_event::ClientConnected{e.peer, e.grant_label});
                } else if constexpr (std::is_same_v<T, cs::event::ClientDisconnected>) {
                    events_->send(streaming_event::ClientDisconnected{e.peer});
                } else if constexpr (std::is_same_v<T, cs::event::FrameDelivered>) {
                    events_->send(streaming_event::NetworkReport{e.stream, e.network, e.queue_wait,
                                                                 e.end_to_end, e.retransmissions});
                } else if constexpr (std::is_same_v<T, cs::event::FrameDropped>) {
                    events_->send(streaming_event::FrameDropReport{e.stream, e.frame, e.retransmissions});
                } else if constexpr (std::is_same_v<T, cs::event::Subscribe>) {
                    if (auto l = logging::log())
                        l->debug("subscribe to stream {} ({}) from {}: no capture pipeline on this build",
                                 e.stream, e.spec, cs::to_string(e.peer));
                }
            },
            *event);
    }
    events->close();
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
    std::lock_guard lock(active_mutex_);
    std::vector<std::pair<std::uint16_t, std::string>> out;
    for (const auto& [id, source] : active_sources_)
        out.emplace_back(id, source.spec());
    return out;
}

std::vector<SourceEntry> StreamingServer::source_catalog() {
    auto rows = source::catalog();
    std::vector<std::string> running;
    {
        std::lock_guard lock(active_mutex_);
        for (const auto& [id, source] : active_sources_)
            running.push_back(source.spec());
    }
    const bool main_running = std::find(running.begin(), running.end(), "main") != running.end();
    bool main_marked = false;
    for (auto& row : rows) {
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

ctl::WarmupAck StreamingServer::warmup_input(std::chrono::milliseconds) {
    // The desktop input worker answers here once it exists.
    return {false, "input worker is not running"};
}

NextEvent StreamingServer::next_event(std::chrono::milliseconds timeout) {
    std::lock_guard lock(next_event_mutex_);
    return events_->receive(timeout);
}

}  // namespace quarn::screen::server
