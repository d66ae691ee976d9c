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
#include <span>
#include <vector>

#include "screen/transport/server/sockets.hpp"
#include "screen/transport/server/state.hpp"

namespace quarn::screen::common::server {

inline constexpr std::uint64_t kPacingUnitBits = 9984;  // 1248 bytes a datagram
inline constexpr std::size_t kParityGroup = 8;
inline constexpr std::size_t kParityBody = 1229;
// The credit a pass may spend at once: what the pacing rate earns in 2 ms, at least two datagrams and at
// most one batch. A wake-up that comes late (timer slack, a busy machine) then costs no rate.
inline constexpr std::chrono::nanoseconds kBurstWindow = std::chrono::milliseconds(2);
inline constexpr std::uint32_t kMinBurst = 2;
inline constexpr std::uint32_t kMaxDatagramsPerPass = 64;
// The burst for a packet interval.
std::uint32_t pacing_burst(std::chrono::nanoseconds interval);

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

using Transmit = std::function<void(std::span<const Outgoing>)>;

// The thread body: passes until `stop`, each pass's datagrams handed to `transmit` at once, outside
// the lock.
void send_loop(ServerState& state, Wake& wake, const std::atomic<bool>& stop, const Transmit& transmit);

// DISCONNECT as a session's goodbye: number = its command counter + 1.
crypto::Bytes disconnect_packet(Session& session);

}  // namespace quarn::screen::common::server
