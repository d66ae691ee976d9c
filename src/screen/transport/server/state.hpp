#pragma once
// The transport's shared state and the receive dispatcher: every datagram a receive thread reads goes
// through handle_socket_datagram, which opens session datagrams and acts on their inner packets, and
// passes everything else to the handshake.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "screen/transport/server/config.hpp"
#include "screen/transport/server/events.hpp"
#include "screen/transport/server/handshake.hpp"
#include "screen/transport/server/session.hpp"
#include "screen/transport/server/stream.hpp"

namespace quarn::screen::common::server {

// Pacing and retransmission statistics of the send loop.
struct PacingState {
    std::uint64_t sent_total = 0;
    std::uint64_t retransmitted_total = 0;
    std::uint64_t snapshot_sent = 0;
    std::uint64_t snapshot_retransmitted = 0;
    std::optional<Clock::time_point> snapshot_at;
    float retransmission_ratio = 0;
    std::uint64_t first_tx_bps = 0;  // 0 until measured
    std::uint64_t burst_bits = 0;
    std::optional<Clock::time_point> burst_start;
};

struct ServerState : HandshakeState {
    ServerState(ServerConfig cfg, std::shared_ptr<EventChannel> channel);

    // Guards everything here; the authorizer runs outside it.
    std::mutex mutex;
    std::shared_ptr<EventChannel> events;
    std::map<std::uint16_t, StreamState> streams;
    std::map<std::string, std::uint16_t> spec_table;
    std::uint16_t next_stream_id = 1;
    PacingState pacing;
    // While a saved file holds any session's keys, no stream numbers a frame at or above this.
    std::optional<std::uint32_t> frame_lease;
    // Where new streams start numbering their frames: above every number a previous process used.
    std::uint32_t frame_floor = 0;
    std::optional<Clock::time_point> lease_renewal_asked;

    // A closed channel is ignored.
    void emit(ServerEvent event) const;
    // "" and "main" are stream 0; a new spec gets the next free id from 1 and a stream state.
    std::uint16_t stream_for_spec(const std::string& spec);
    StreamState new_stream(const std::string& spec) const;
};

using Datagram = std::pair<Endpoint, crypto::Bytes>;

// The replies to send at once from the receiving socket (HS2, echo acknowledgements). Holds the state's
// lock for the whole datagram except around the authorizer.
std::vector<Datagram> handle_socket_datagram(ServerState& state, const Endpoint& peer,
                                             std::span<const std::uint8_t> bytes, const IpAddress& local,
                                             Clock::time_point received);

// Seals one inner packet for the session: video space for VIDEO and FEC_PARITY (from number and index),
// the sequenced space otherwise. Empty when the session's sequenced lease is used up.
crypto::Bytes record_v4(Session& session, const packet::InnerHeader& header,
                        std::span<const std::uint8_t> payload);
// The received header back with an empty payload.
crypto::Bytes echo_ack_v4(Session& session, const packet::InnerHeader& received);

void queue_command(Session& session, packet::PacketType type, std::uint16_t stream, std::uint16_t index,
                   crypto::Bytes payload, Clock::time_point now);
crypto::Bytes command_packet(Session& session, const QueuedCommand& command);

// Wall-clock microseconds since the Unix epoch; 0 before it.
std::uint64_t wall_micros(std::chrono::system_clock::time_point t);

}  // namespace quarn::screen::common::server
