#pragma once
// The media transport's configuration and its defaults.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "screen/common/token.hpp"
#include "screen/transport/server/session.hpp"

namespace quarn::screen::common::server {

// Asked for every HS1: the grant whose token opens it.
using Hs1Authorizer = std::function<std::optional<token::Hs1Candidate>(std::span<const std::uint8_t> hs1,
                                                                       Clock::time_point now)>;

inline constexpr std::uint16_t kDefaultPort = 38517;

struct ServerConfig {
    std::vector<std::uint8_t> main_parameter_sets;
    std::chrono::nanoseconds keepalive_interval = std::chrono::milliseconds(500);
    std::chrono::nanoseconds session_timeout = std::chrono::seconds(4);
    std::chrono::nanoseconds resend_deadline = std::chrono::seconds(1);
    std::chrono::nanoseconds stall_time = std::chrono::milliseconds(500);
    std::chrono::nanoseconds rto_min = std::chrono::milliseconds(15);
    std::chrono::nanoseconds rto_max = std::chrono::milliseconds(800);
    Endpoint bind{IpAddress{}, kDefaultPort};  // 0.0.0.0
    std::uint64_t max_frame_bytes = 12'000'000;
    std::uint64_t pacing_target_bps = 0;  // 0: derived from the streams
    std::uint64_t pacing_floor_bps = 24'000'000;
    std::uint64_t frames_in_flight = 4;
    // How far ahead of the live counters a saved session's packet numbers are reserved: sequenced
    // numbers per session, video frame numbers across all streams.
    std::uint64_t seq_lease_block = std::uint64_t{1} << 20;
    std::uint32_t frame_lease_block = 1u << 14;
    std::shared_ptr<const Hs1Authorizer> authorizer;
    std::uint16_t audio_sample_rate = 48000;
    bool dual_stack = true;
    // Bit 0: apply a viewer's clipboard to the host; 2 or more: send the host's clipboard to viewers.
    std::uint8_t clipboard_mode = 3;
    std::uint8_t max_version = 6;
    std::uint8_t audio_channels = 2;
};

}  // namespace quarn::screen::common::server
