#pragma once
// The media client's shared state: one mutex over the session's keys and numbers, the command, input
// and clipboard paths, every stream's receive state and the timers the receive thread runs.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "screen/common/clipboard.hpp"
#include "screen/common/crypto.hpp"
#include "screen/common/packet.hpp"
#include "screen/transport/client/reassembly.hpp"
#include "screen/transport/client/types.hpp"

namespace quarn::screen::common::client {

struct SessionNumbers {
    std::uint32_t client_cid = 0;
    std::uint32_t server_cid = 0;
    std::uint16_t tag_mask = 0;
    std::uint8_t tx_epoch = 0;
    std::uint8_t rx_epoch = 0;
    std::uint64_t video_base = 0;
    std::uint64_t next_seq = 0;
};

struct QueuedCommand {
    std::uint8_t type = 0;
    Bytes payload;
};

struct PendingCommand {
    std::uint8_t type = 0;
    Bytes payload;
    std::optional<Bytes> datagram;  // kept for a rekey, which must not be sealed again under the new base
    Clock::time_point first_sent;
    Clock::time_point last_sent;
    std::uint32_t number = 0;
};

struct PendingInput {
    Bytes datagram;
    Clock::time_point first_sent;
    Clock::time_point last_sent;
    std::uint32_t number = 0;
    bool droppable = false;
};

inline constexpr std::size_t kInputQueueLimit = 64;
inline constexpr std::size_t kClipboardChunkBytes = 1000;
inline constexpr std::size_t kClipboardWindow = 32;
inline constexpr auto kClipboardResend = std::chrono::milliseconds(100);
// A transfer whose server acknowledged nothing new for this long is given up.
inline constexpr auto kClipboardGiveUp = std::chrono::seconds(5);

// Local clipboard text on its way to the server, each chunk sealed once.
struct OutTransfer {
    std::uint32_t number = 0;
    std::vector<Bytes> chunks;
    std::vector<bool> acked;
    std::vector<std::optional<Clock::time_point>> sent;
    Clock::time_point created;
    // The last time the server acknowledged a chunk it had not before, and how many it had then.
    Clock::time_point progressed;
    std::size_t acked_seen = 0;

    // The chunks to send now: unacknowledged ones of the window of 32 after the first unacknowledged
    // chunk that were never sent or not for 100 ms.
    std::vector<std::size_t> due(Clock::time_point now) const;
    const Bytes& packet(std::size_t i) const { return chunks[i]; }
    void mark_sent(std::size_t i, Clock::time_point now) { sent[i] = now; }
    bool complete() const;
    // Notes new acknowledgements; true once nothing new was acknowledged for kClipboardGiveUp.
    bool stalled(Clock::time_point now);
};

struct CursorShapeAssembly {
    std::uint32_t shape_id = 0;
    std::uint32_t total = 0;
    std::uint16_t count = 0;
    std::vector<std::optional<Bytes>> chunks;
    std::uint16_t received = 0;
};

struct SourceEntry {
    std::uint16_t id = 0;
    std::uint8_t kind = 0;
    std::uint8_t running = 0;
    std::string name;
    bool operator==(const SourceEntry&) const = default;
};

// Counters of the current five-second statistics window.
struct RxStats {
    Clock::time_point window_start;
    Clock::duration largest_gap{};
    Clock::duration largest_reassembly{};
    std::uint64_t trunks = 0, acks = 0, nacks = 0, frames = 0, retries = 0, skips = 0;
};

// Totals since the session began, for tests and the debug view.
struct RxTotals {
    std::uint64_t frames = 0, skips = 0, nacks = 0, acks = 0, parity_repairs = 0, stalls = 0, resets = 0,
                  late_trunks = 0;
    std::uint64_t refused_trunks = 0, dropped_datagrams = 0, frames_dropped_full = 0;
};

struct ClientState {
    std::mutex mutex;

    std::shared_ptr<FrameChannel> frames;
    std::shared_ptr<RawChannel> raw;
    std::shared_ptr<EventChannel> events;

    packet::ReplayWindow replay;
    ClientConfig config;
    SessionNumbers numbers;
    std::optional<crypto::CipherState> cipher;
    // The server's sending half, to rebuild trunks for parity repair exactly as the server sealed them.
    std::optional<crypto::CipherState> peer_cipher;
    std::uint8_t last_rx_epoch = 0;

    // commands
    std::deque<QueuedCommand> commands;
    std::size_t command_bytes = 0;
    std::optional<PendingCommand> pending_command;
    std::uint32_t command_counter = 0;

    // input
    std::optional<PendingInput> pending_input;
    std::deque<PendingInput> input_queue;
    std::uint32_t input_counter = 0;

    // clipboard
    std::deque<OutTransfer> clipboard_out;
    std::uint32_t clipboard_counter = 0;
    clipboard::Reassembly clipboard_in;
    clipboard::TransferReplay clipboard_replay;

    // receive side
    std::map<std::uint16_t, StreamRx> streams;
    std::map<std::uint16_t, CursorShapeAssembly> cursor_shapes;
    std::optional<std::vector<SourceEntry>> sources;
    std::uint32_t last_server_command = 0;
    std::optional<std::uint32_t> last_raw_number;
    std::map<std::uint16_t, std::uint32_t> last_cursor_number;

    // timers and statistics
    std::optional<Clock::time_point> last_datagram;
    Clock::duration srtt{};
    std::uint32_t reassembly_avg_us = 0;
    RxStats stats;
    RxTotals totals;
    std::uint16_t decode_delay_ms = 0;

    Endpoint accept_from;
    bool subscribed = false;
    bool dead = false;
    std::uint16_t primary_stream = 0;
    std::optional<ConnectedInfo> pending_connected;

    ClientState(ClientConfig cfg, const crypto::SessionKeyMaterial& keys, const SessionNumbers& nums,
                Clock::time_point now);
    bool input_busy() const { return pending_input.has_value() || !input_queue.empty(); }
    StreamRx& stream(std::uint16_t id, Clock::time_point now) {
        return streams.try_emplace(id, now).first->second;
    }
    void emit(ClientEvent e);
};

}  // namespace quarn::screen::common::client
