#pragma once
// A viewer's media session: identity and keys from the handshake, its subscriptions with the delivery
// state of every frame in flight, its command queue, clipboard transfers and cursor records.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "screen/common/clipboard.hpp"
#include "screen/common/crypto.hpp"
#include "screen/common/packet.hpp"
#include "screen/common/records.hpp"
#include "screen/common/token.hpp"

namespace quarn::screen::common::server {

using token::Clock;
using token::IpAddress;

// A peer's socket address.
struct Endpoint {
    IpAddress ip;
    std::uint16_t port = 0;
    auto operator<=>(const Endpoint&) const = default;
};
std::string to_string(const Endpoint& endpoint);

struct V7State {
    std::uint32_t server_cid = 0;
    std::uint32_t peer_cid = 0;
    std::uint64_t video_pn_base = 0;
    std::uint64_t seq_pn_base = 0;
    std::uint64_t next_seq_pn = 0;
    std::uint8_t epoch = 0;
    std::uint16_t stream_tag_mask = 0;
};

inline constexpr std::size_t kTrunkBytes = 1200;
inline constexpr std::size_t kAckBlock = 32;

struct TrunkState {
    bool acked = false;
    bool lost = false;
    std::optional<crypto::Bytes> sealed;  // built at the first send and resent as is
    std::optional<Clock::time_point> last_send;
    std::uint32_t transmissions = 0;
};

// One session's delivery state of one frame in flight.
struct FrameSession {
    explicit FrameSession(std::uint32_t trunk_count)
        : trunks(trunk_count), block_send((trunk_count + kAckBlock - 1) / kAckBlock) {}

    std::vector<TrunkState> trunks;
    std::vector<std::optional<Clock::time_point>> block_send;  // last first transmission per 32 trunks
    std::uint32_t acked = 0;
    std::uint32_t lost = 0;         // trunks with the lost flag
    std::uint32_t next_unsent = 0;  // first transmissions go in trunk order
    std::uint64_t first_transmissions = 0;
    std::uint64_t repeat_transmissions = 0;
    std::optional<Clock::time_point> first_send;
    std::optional<Clock::time_point> last_send;
    bool stalled = false;
    std::uint32_t progress_acked = 0;
    std::optional<Clock::time_point> progress_at;
};

struct RetransmitCounters {
    std::uint64_t all = 0;
    std::uint64_t after_loss = 0;
    std::uint64_t after_timeout = 0;
};

// A reliable server message: sent one at a time, numbered at its first send, resent until echoed.
struct QueuedCommand {
    crypto::Bytes payload;
    std::uint8_t type = 0;
    std::uint16_t stream = 0;
    std::uint16_t index = 0;
    Clock::time_point queued;
    std::uint32_t number = 0;
    Clock::time_point first_sent;
    Clock::time_point last_sent;
};

// Host clipboard text on its way to one viewer, each chunk sealed once.
struct OutgoingTransfer {
    std::uint32_t number = 0;
    Clock::time_point started;
    // The last time the viewer acknowledged a chunk it had not before, and how many it had then: a
    // transfer ends when it stops making progress, not at a fixed age, so a long text over a slow path
    // still arrives.
    Clock::time_point progressed;
    std::size_t acked_seen = 0;
    std::vector<crypto::Bytes> chunks;
    std::vector<bool> acked;
    std::vector<std::optional<Clock::time_point>> sent;
};

struct Session {
    // identity
    Endpoint peer;
    IpAddress local;
    std::uint8_t version = 4;
    std::uint8_t ext_version = 1;
    std::uint8_t os = 0;
    // flags
    bool handshake = false;
    bool active = false;
    bool video_paused = false;
    bool audio_paused = false;
    // time
    Clock::time_point created;
    Clock::time_point last_heard;
    Clock::time_point last_keepalive;
    std::uint32_t keepalive_counter = 0;
    std::optional<Clock::time_point> restored_at;
    // authorisation
    std::vector<std::string> requested_sources;
    std::optional<std::string> primary_source;
    std::optional<std::vector<std::string>> grant_sources;
    std::string grant_label;
    crypto::Token token{};
    // Where the viewer's own window is, when its grant said.
    std::optional<token::ViewerScreen> viewer;
    // crypto
    std::optional<V7State> v7;
    // While a saved file holds these keys, sequenced numbers stay below the one it promises the next
    // process; a packet that would reach it is not sealed.
    std::optional<std::uint64_t> seq_lease;
    std::optional<crypto::CipherState> cipher;
    packet::ReplayWindow window;
    // streams: stream id -> frame number -> delivery state
    std::map<std::uint16_t, std::map<std::uint32_t, FrameSession>> subscriptions;
    std::map<std::uint16_t, RetransmitCounters> retransmits;
    // commands
    std::deque<QueuedCommand> commands;
    std::optional<QueuedCommand> command_in_flight;
    std::uint32_t command_sent_no = 0;
    // de-duplication
    bool input_seen = false;
    std::uint32_t last_input_number = 0;
    std::uint32_t last_control_number = 0;
    // clipboard
    clipboard::Reassembly clipboard_in;
    clipboard::TransferReplay transfer_replay;
    std::vector<OutgoingTransfer> clipboard_out;
    std::uint32_t clipboard_out_counter = 0;
    // cursor
    std::map<std::uint16_t, CursorPos> pending_cursor;
    std::map<std::uint16_t, std::uint32_t> delivered_shape;
    std::uint32_t cursor_counter = 0;
    // timing
    std::chrono::nanoseconds srtt{std::chrono::microseconds(8)};

    Session() = default;
    Session(const Endpoint& peer_address, std::uint8_t negotiated_version, Clock::time_point now)
        : peer(peer_address),
          version(negotiated_version),
          created(now),
          last_heard(now),
          last_keepalive(now) {}
};

// Active, video not paused, and subscribed to the stream.
inline bool stream_eligible(const Session& s, std::uint16_t stream) {
    return s.active && !s.video_paused && s.subscriptions.contains(stream);
}

}  // namespace quarn::screen::common::server
