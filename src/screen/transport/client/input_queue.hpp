#pragma once
// Input packets: stop-and-wait with one packet pending and at most 64 waiting behind it, movement and
// scrolling evicted first; and the merging of consecutive movement and scroll events.

#include <expected>
#include <span>
#include <vector>

#include "screen/common/error.hpp"
#include "screen/common/input.hpp"
#include "screen/transport/client/send.hpp"

namespace quarn::screen::common::client {

// Encodes the events into one input packet and sends it, or queues it behind the pending one. An event
// that cannot be encoded fails the call before anything is queued; the first send's failure is returned
// while the packet stays pending for retransmission.
std::expected<void, Error> enqueue_input(ClientState& state, const Endpoint& target, const Socket& socket,
                                         std::uint16_t stream, std::span<const InputEvent> events);
// The same under a held lock: the datagram to send now, if any, is appended to `out`.
std::expected<void, Error> queue_input(ClientState& s, std::uint16_t stream,
                                       std::span<const InputEvent> events, Clock::time_point now,
                                       std::vector<Bytes>& out);
// Makes the next queued packet pending and appends its datagram.
void promote_input_if_idle(ClientState& s, Clock::time_point now, std::vector<Bytes>& out);
// Gives up the pending packet after the give-up time, resends it after the clamped round-trip time.
void input_timers(ClientState& s, Clock::time_point now, std::vector<Bytes>& out);

// Merges `next` into `into` when both are absolute moves, relative moves (saturating), normalised moves
// or scrolls (clamped); false for every other pair.
bool accumulate(InputEvent& into, const InputEvent& next);

// The caller's handle for input from another thread.
class InputHandle {
public:
    InputHandle(Endpoint target, std::shared_ptr<ClientState> state, std::shared_ptr<Socket> socket)
        : target_(target), state_(std::move(state)), socket_(std::move(socket)) {}
    std::expected<void, Error> send(std::uint16_t stream, std::span<const InputEvent> events) const {
        return enqueue_input(*state_, target_, *socket_, stream, events);
    }
    const Endpoint& target() const { return target_; }
    const std::shared_ptr<ClientState>& state() const { return state_; }
    const std::shared_ptr<Socket>& socket() const { return socket_; }

private:
    Endpoint target_;
    std::shared_ptr<ClientState> state_;
    std::shared_ptr<Socket> socket_;
};

}  // namespace quarn::screen::common::client
