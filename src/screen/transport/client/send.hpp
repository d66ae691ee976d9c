#pragma once
// Everything the client seals and sends after the handshake: packet numbering, the stop-and-wait
// command path with management requests inside it, and key-frame requests that are sent once.

#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "screen/common/error.hpp"
#include "screen/transport/client/state.hpp"

namespace quarn::screen::common::client {

// The client's UDP socket; shared by the handles of one session and closed by the last of them.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }
    // Sends one datagram; the system's error when it fails.
    std::expected<void, Error> send_to(const Endpoint& to, std::span<const std::uint8_t> datagram) const;
    // Sends each datagram, ignoring failures.
    void send_all(const Endpoint& to, const std::vector<Bytes>& datagrams) const;

private:
    int fd_;
};

// Seals one inner packet. Types 2 and 22 take the video packet number of (number, index); every other
// type the next sequence number.
Bytes v7_out(ClientState& s, std::uint8_t type, std::uint16_t stream, std::uint32_t number,
             std::uint16_t index, std::span<const std::uint8_t> payload, std::uint16_t aux = 0);
inline Bytes session_out(ClientState& s, std::uint8_t type, std::uint16_t stream, std::uint32_t number,
                         std::span<const std::uint8_t> payload) {
    return v7_out(s, type, stream, number, 0, payload);
}

inline constexpr std::size_t kMgmtFixedLen = 65;
// A management request as this client sends it: fixed-size requests zero-padded to 65 bytes, a paste
// or subscription as 3 + n bytes. A paste over 4,096 bytes is PasteTooLong; a subscription whose
// specification does not fit its 16-bit length is MalformedPacket.
std::expected<Bytes, Error> encode_request(const MgmtRequest& request);

// Queues a command (bounded to 1 MiB of payloads) and promotes it when nothing is pending.
std::expected<void, Error> queue_command(ClientState& s, std::uint8_t type, Bytes payload,
                                         Clock::time_point now, std::vector<Bytes>& out);
// Makes the next queued command pending and appends its datagram.
void promote_if_idle(ClientState& s, Clock::time_point now, std::vector<Bytes>& out);
// Resends or gives up the pending command (500 ms, 4 s by the configuration), then promotes.
void command_timers(ClientState& s, Clock::time_point now, std::vector<Bytes>& out);
// A numbered RefreshAll request that is neither queued nor retransmitted.
Bytes refresh_datagram(ClientState& s);

// Sends a key-frame request from any thread.
class RefreshHandle {
public:
    RefreshHandle(Endpoint target, std::shared_ptr<ClientState> state, std::shared_ptr<Socket> socket)
        : target_(target), state_(std::move(state)), socket_(std::move(socket)) {}
    void refresh() const;

private:
    Endpoint target_;
    std::shared_ptr<ClientState> state_;
    std::shared_ptr<Socket> socket_;
};

}  // namespace quarn::screen::common::client
