#pragma once
// The paced send path: one pass turns queued frames into trunk and parity datagrams within the pacing
// budget, retransmits what viewers lost, gives up on late frames, ends silent sessions and sends
// keep-alives, commands, cursor positions and clipboard chunks. The thread repeats passes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "screen/common/server/state.hpp"

namespace quarn::screen::common::server {

inline constexpr std::uint64_t kPacingUnitBits = 9984;  // 1248 bytes a datagram
inline constexpr std::size_t kParityGroup = 8;
inline constexpr std::size_t kParityBody = 1229;
inline constexpr std::uint32_t kMaxDatagramsPerPass = 2;

// Wakes the send loop: one token, never blocking the sender.
class Wake {
public:
    void notify();
    // Waits until a token arrives or the time is up; takes the token.
    void wait_for(std::chrono::nanoseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool token_ = false;
};

struct Outgoing {
    Endpoint peer;
    IpAddress local;
    crypto::Bytes bytes;
};

// What one pass leaves for after the lock: the datagrams and how long to wait for the next pass.
struct PassResult {
    std::vector<Outgoing> datagrams;
    std::chrono::nanoseconds wait{};
    std::uint32_t video_sent = 0;
};

std::uint64_t pacing_target_bps(const ServerState& state);
std::chrono::nanoseconds pacing_packet_interval(std::uint64_t bps);
std::chrono::nanoseconds pacing_deadline_floor(std::uint64_t bps, std::size_t bytes);
std::uint64_t first_tx_bps(const ServerState& state);

// One pass at `now`; takes the state's lock. `anchor` is the loop's pacing anchor.
PassResult send_pass(ServerState& state, Clock::time_point& anchor, Clock::time_point now);

using Transmit = std::function<void(const Outgoing&)>;

// The thread body: passes until `stop`, each pass's datagrams handed to `transmit` outside the lock.
void send_loop(ServerState& state, Wake& wake, const std::atomic<bool>& stop, const Transmit& transmit);

// DISCONNECT as a session's goodbye: number = its command counter + 1.
crypto::Bytes disconnect_packet(Session& session);

}  // namespace quarn::screen::common::server
