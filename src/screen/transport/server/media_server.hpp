#pragma once
// The media transport's handle: sockets, receive threads, the send thread and the shared state, with
// the stream operations the screen server's pipelines, cursor and clipboard threads call.

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "screen/common/error.hpp"
#include "screen/transport/server/resume.hpp"
#include "screen/transport/server/send_loop.hpp"
#include "screen/transport/server/sockets.hpp"
#include "screen/transport/server/state.hpp"

namespace quarn::screen::common::server {

// The subscription answer's status for a source that is gone: it stopped for good, or the device it
// names is no longer there.
inline constexpr std::uint8_t kSubscribeSourceGone = 1;

class MediaServer {
public:
    // Binds the sockets (the configured address, its IPv6 companion when dual-stack, pinning sockets
    // for a wildcard bind) and starts the threads.
    static std::expected<std::unique_ptr<MediaServer>, Error> start(ServerConfig config);
    ~MediaServer();
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    std::shared_ptr<EventChannel> events() const { return events_; }
    std::uint16_t port() const { return port_; }
    std::vector<Endpoint> local_addresses() const;

    std::expected<bool, Error> push_stream_video_frame(std::uint16_t stream, std::vector<std::uint8_t> bytes);
    std::expected<bool, Error> push_stream_video_frame_at(std::uint16_t stream,
                                                          std::vector<std::uint8_t> bytes,
                                                          std::optional<Clock::time_point> captured);
    void set_stream_video_info(std::uint16_t stream, VideoInfo info);
    void set_stream_knobs(std::uint16_t stream, const StreamKnobs& knobs);
    void set_stream_pacing_bitrate(std::uint16_t stream, std::uint64_t bps);
    void set_stream_running(std::uint16_t stream, bool running);
    void push_stream_cursor_pos(std::uint16_t stream, const CursorPos& pos);
    void push_stream_cursor_shape(std::uint16_t stream, const CursorShape& shape);
    std::size_t send_clipboard_text(std::uint16_t stream, const std::string& text,
                                    const std::optional<Endpoint>& origin = std::nullopt);
    void send_subscribe_result(const Endpoint& peer, const SubscribeResult& result);
    // A line for one viewer's notice area about a stream; nothing when it has no active session.
    void send_notice(const Endpoint& peer, const Notice& notice);
    // Where the viewer at `peer` said its own window is; nothing without a session or a word of it.
    std::optional<token::ViewerScreen> session_viewer(const Endpoint& peer);
    // Tells every active viewer subscribed to the stream that it has ended for good: a subscription
    // answer with the stream, `status` and the stream's spec. Returns the number of viewers told.
    std::size_t end_stream_for_viewers(std::uint16_t stream, std::uint8_t status);
    std::uint64_t video_backlog_frames();
    std::uint32_t video_drain_estimate_ms();
    std::uint16_t stream_for_spec(const std::string& spec);
    // See resume.hpp; these take the state's lock.
    std::vector<ResumableSession> resumable_sessions();
    void commit_leases(const std::vector<ResumableSession>& written);
    std::size_t restore_sessions(const std::vector<ResumableSession>& saved);
    void broadcast_disconnect();
    // Stops and joins every thread; later calls do nothing.
    void shutdown_blocking();

    // For tests and diagnostics: the state behind the transport's lock.
    ServerState& state() { return *state_; }

private:
    MediaServer() = default;

    std::shared_ptr<EventChannel> events_;
    std::unique_ptr<ServerState> state_;
    Wake wake_;
    std::atomic<bool> stop_{false};
    SocketList sockets_;
    std::thread send_thread_;
    std::thread rescan_thread_;
    std::uint16_t port_ = 0;
    bool stopped_ = false;
};

}  // namespace quarn::screen::common::server
