#pragma once
// The application's end of a media session: one UDP socket, the HS1/HS2 handshake keyed by an access
// token, the receive thread, and the handles through which other threads send.

#include <atomic>
#include <expected>
#include <memory>
#include <thread>

#include "screen/transport/client/input_queue.hpp"
#include "screen/transport/client/receive.hpp"

namespace quarn::screen::common::client {

class MediaClient {
public:
    // Blocking: sets up the socket, runs the handshake (HS1 every 500 ms for up to the handshake
    // time-out), starts "quarn-screen-client-recv" and queues the session start.
    static std::expected<std::unique_ptr<MediaClient>, Error> connect(ClientConfig config);
    // Stops and joins the receive thread.
    ~MediaClient();
    MediaClient(const MediaClient&) = delete;
    MediaClient& operator=(const MediaClient&) = delete;

    RefreshHandle refresh_handle() const { return {target_, state_, socket_}; }
    InputHandle input_handle() const { return {target_, state_, socket_}; }
    // Queues a command; QueueFull when 1 MiB of commands already waits.
    std::expected<void, Error> enqueue_command(std::uint8_t type, Bytes payload);
    // Encodes and queues a management request; nothing is queued when it does not encode.
    std::expected<void, Error> enqueue_mgmt(const MgmtRequest& request);
    // Tells the server the session ends (sent once, not queued) and forgets waiting commands.
    void disconnect();

    const std::shared_ptr<FrameChannel>& frames() const { return state_->frames; }
    const std::shared_ptr<RawChannel>& raw() const { return state_->raw; }
    const std::shared_ptr<EventChannel>& events() const { return state_->events; }
    const std::shared_ptr<ClientState>& state() const { return state_; }
    const Endpoint& target() const { return target_; }
    // The socket's local address.
    Endpoint local() const;
    // The receive thread ended (stop, read error, disconnect, idle time-out).
    bool finished() const { return finished_->load(); }

private:
    MediaClient() = default;

    Endpoint target_;
    std::shared_ptr<Socket> socket_;
    std::shared_ptr<ClientState> state_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
    std::thread thread_;
};

}  // namespace quarn::screen::common::client
