#pragma once
// The receive thread's work: opening datagrams, replay checks, dispatch of the server's inner packets,
// frame reassembly with acknowledgements, parity repair and in-order delivery, and every timer of the
// session. Each function runs under the state's lock and appends what it wants sent to `out`.

#include <atomic>
#include <memory>
#include <span>
#include <vector>

#include "screen/transport/client/send.hpp"

namespace quarn::screen::common::client {

// One datagram from `from`: dropped unless it comes from the accepted address and opens.
void handle_datagram(ClientState& s, const Endpoint& from, std::span<const std::uint8_t> datagram,
                     Clock::time_point now, std::vector<Bytes>& out);
// One authenticated, not replayed inner packet.
void dispatch(ClientState& s, const packet::InnerPacket& p, Clock::time_point now, std::vector<Bytes>& out);
// The timers; true when the session is over.
bool tick(ClientState& s, Clock::time_point now, std::vector<Bytes>& out);

// An empty packet of the same type, stream, number and index.
Bytes echo_ack(ClientState& s, const packet::InnerHeader& received);
// A video acknowledgement of one 32-trunk group: the group's bitmap word, the decode-delay hint in the
// count field.
Bytes build_video_ack(ClientState& s, std::uint16_t stream, std::uint32_t frame, std::uint16_t index,
                      std::uint32_t word);
void complete_frame(ClientState& s, std::uint16_t stream, std::uint32_t frame, Clock::time_point now);
void flush_reorder(ClientState& s, std::uint16_t stream, Clock::time_point now);

// The body of "quarn-screen-client-recv": reads `fd` (which it closes when it ends) until `stop` is set,
// a read fails, or the session ends; sends what the state produces to `target`.
void recv_loop(int fd, std::shared_ptr<ClientState> state, std::shared_ptr<std::atomic<bool>> stop,
               Endpoint target);

// Wall-clock microseconds since the epoch; 0 before it.
std::uint64_t system_time_us();

}  // namespace quarn::screen::common::client
