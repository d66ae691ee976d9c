#pragma once
// What the viewer's media client is configured with and what it hands to the application: completed
// video frames, raw payloads and session events.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "screen/common/crypto.hpp"
#include "screen/common/records.hpp"
#include "screen/transport/client/channel.hpp"
#include "screen/transport/server/session.hpp"

namespace quarn::screen::common::client {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using Endpoint = server::Endpoint;

// The platform byte this client puts into HS1: Linux.
inline constexpr std::uint8_t kPlatformLinux = 3;

struct ClientConfig {
    std::vector<std::string> sources;
    std::optional<std::string> single_source;  // used only when `sources` is empty
    std::chrono::milliseconds command_resend{500};
    std::chrono::milliseconds handshake_timeout{4000};  // also the command give-up time
    std::chrono::milliseconds idle_timeout{15000};
    std::chrono::milliseconds input_resend_min{15};
    std::chrono::milliseconds input_resend_max{200};
    std::chrono::milliseconds input_give_up{500};
    // How long an incomplete frame may hold back the completed ones behind it before it is skipped:
    // four round trips within [stuck_skip_min, stuck_skip_max] once its first trunk came, two round
    // trips within [missing_skip_min, missing_skip_max] when none of it came.
    std::chrono::milliseconds stuck_skip_min{200}, stuck_skip_max{600};
    std::chrono::milliseconds missing_skip_min{50}, missing_skip_max{150};
    // A stream whose trunks keep coming with nothing delivered for this long starts over at its newest
    // frame.
    std::chrono::milliseconds delivery_stall{2500};
    Endpoint server;
    Endpoint bind;  // unspecified IPv4, port 0
    std::optional<crypto::Token> token;
    std::uint8_t version = 6;
};

struct ConnectedInfo {
    VideoInfo video_info;
    std::uint8_t server_version = 0;
    std::uint32_t server_cid = 0;
    std::uint8_t flag_byte = 0;
    bool flag = false;
    std::uint16_t word = 0;
    std::uint8_t server_platform = 0;
    bool handshake = true;
};

namespace event {
struct Connected {
    ConnectedInfo info;
};
struct Disconnected {};
struct LegacyParams {
    Bytes bytes;
};
struct StreamVideoInfo {
    VideoInfo info;
    std::uint16_t stream = 0;
};
struct Pair {
    std::uint32_t first = 0, second = 0;
};
struct Rtt {
    std::uint32_t micros = 0;
};
// The clock answer: the probe's sequence, the client time it echoes, and the server's receive and send
// times, all microseconds of the wall clock.
struct Pong {
    std::uint16_t sequence = 0;
    std::uint64_t client_us = 0;
    std::uint64_t server_receive_us = 0;
    std::uint64_t server_send_us = 0;
};
struct SubscribeResult {
    common::SubscribeResult result;
    std::uint16_t stream = 0;  // of the packet
};
// A line for the viewer's notice area about one stream.
struct Notice {
    common::Notice notice;
};
struct SourceAdded {
    std::uint16_t id = 0;
    std::string name;
    std::uint8_t kind = 0;
    std::uint8_t running = 0;
};
struct SourceRemoved {
    std::uint16_t id = 0;
};
struct CursorShape {
    CursorImage image;
    std::uint16_t stream = 0;
};
struct CursorPos {
    common::CursorPos pos;
    std::uint16_t stream = 0;
};
struct Clipboard {
    std::string text;
    std::uint16_t stream = 0;
};
}  // namespace event

using ClientEvent =
    std::variant<event::Connected, event::Disconnected, event::LegacyParams, event::StreamVideoInfo,
                 event::Pair, event::Rtt, event::Pong, event::SubscribeResult, event::SourceAdded,
                 event::SourceRemoved, event::CursorShape, event::CursorPos, event::Clipboard, event::Notice>;

struct TimingTriple {
    std::uint64_t captured_us = 0, queued_us = 0, sent_us = 0;
};

struct VideoFrame {
    std::optional<TimingTriple> timing;
    Bytes payload;
    std::uint16_t stream = 0;
    std::uint32_t number = 0;  // the frame number, for the viewer's gap detection
    Clock::time_point completed;
    std::uint64_t arrival_us = 0;  // wall clock
};

using FrameChannel = Channel<VideoFrame>;
using RawChannel = Channel<Bytes>;
using EventChannel = Channel<ClientEvent>;

inline constexpr std::size_t kFrameChannelEntries = 16;
inline constexpr std::size_t kRawChannelBytes = 4u << 20;
inline constexpr std::size_t kEventChannelBytes = 4u << 20;
inline constexpr std::size_t kCommandQueueBytes = 1u << 20;

// What an event holds in memory, for the event channel's byte bound.
std::size_t event_cost(const ClientEvent& e);

}  // namespace quarn::screen::common::client
