#include "screen/transport/server/state.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>

#include "common/logging.hpp"
#include "core/utf8.hpp"
#include "screen/common/wire.hpp"

namespace quarn::screen::common::server {
namespace {

using packet::InnerHeader;
using packet::InnerPacket;
using packet::PacketType;
using namespace std::chrono_literals;

constexpr std::uint8_t kStatusGranted = 0;
constexpr std::uint8_t kStatusRefused = 4;
// The most queued commands a viewer's own requests may add to; past it they are ignored.
constexpr std::size_t kMaxViewerCommands = 64;

bool is_command_ack(std::uint8_t type) {
    switch (static_cast<PacketType>(type)) {
        case PacketType::CmdSps:
        case PacketType::CmdReserved:
        case PacketType::CursorShape:
        case PacketType::CursorPos:
        case PacketType::CmdVideoInfo:
        case PacketType::CmdSourceList:
        case PacketType::CmdSubscribeResult:
        case PacketType::CmdPong:
            return true;
        default:
            return false;
    }
}

// What one session datagram does, with the streams it left for the unwatched check at its end.
struct Dispatch {
    ServerState& state;
    Session& session;
    std::uint8_t epoch;
    Clock::time_point now;
    std::vector<Datagram>& replies;
    std::vector<std::uint16_t> unsubscribed;

    void echo(const InnerHeader& h) { replies.emplace_back(session.peer, echo_ack_v4(session, h)); }

    void subscribe(std::uint16_t stream) {
        auto& frames = session.subscriptions[stream];
        if (const auto it = state.streams.find(stream); it != state.streams.end())
            for (const auto& f : it->second.in_flight)
                frames.try_emplace(f.number, f.trunks);
    }

    void packet(const InnerPacket& p) {
        const auto& h = p.header;
        switch (static_cast<PacketType>(h.type)) {
            case PacketType::Video:
                return video_ack(h, p.payload);
            case PacketType::Input:
                return input(h, p.payload);
            case PacketType::Start:
                return start(h);
            case PacketType::Disconnect:
                return disconnect();
            case PacketType::Mgmt:
                return mgmt(h, p.payload);
            case PacketType::Clipboard:
                return clipboard(h, p.payload);
            default:
                if (is_command_ack(h.type)) command_ack(h);
                return;
        }
    }

    void video_ack(const InnerHeader& h, std::span<const std::uint8_t> payload) {
        if (payload.size() != 4) return;
        const auto stream = state.streams.find(h.stream);
        const auto sub = session.subscriptions.find(h.stream);
        if (stream == state.streams.end() || sub == session.subscriptions.end() ||
            !stream->second.find_in_flight(h.number))
            return;
        const auto frame = sub->second.find(h.number);
        if (frame == sub->second.end()) return;
        auto& fs = frame->second;
        const auto bitmap = wire::load<std::uint32_t>(payload.data());
        const std::size_t base = h.index & ~std::size_t{31};
        for (std::size_t k = 0; k < 32 && base + k < fs.trunks.size(); ++k) {
            auto& t = fs.trunks[base + k];
            if (t.acked) continue;
            if ((bitmap >> k) & 1u) {
                t.acked = true;
                if (t.lost) --fs.lost;
                t.lost = false;
                ++fs.acked;
                if (t.transmissions == 1 && t.last_send) {
                    const auto sample = now - *t.last_send;
                    if (sample > 0ns && sample < 1s) session.srtt = (7 * session.srtt + sample) / 8;
                }
            } else if (t.last_send && !t.lost) {
                t.lost = true;
                ++fs.lost;
            }
        }
    }

    void input(const InnerHeader& h, std::span<const std::uint8_t> payload) {
        echo(h);
        if (session.input_seen && static_cast<std::int32_t>(h.number - session.last_input_number) <= 0)
            return;
        session.input_seen = true;
        session.last_input_number = h.number;
        if (!session.active || payload.empty()) return;
        std::uint16_t stream = h.stream;
        if (!session.subscriptions.contains(h.stream) && session.subscriptions.size() == 1)
            stream = session.subscriptions.begin()->first;
        state.emit(event::Input{session.peer, stream, {payload.begin(), payload.end()}});
    }

    void start(const InnerHeader& h) {
        echo(h);
        if (!session.handshake || h.number <= session.last_control_number) return;
        session.last_control_number = h.number;
        if (session.active) return;
        session.active = true;
        auto specs = session.requested_sources;
        if (specs.empty() && !session.grant_sources) specs.emplace_back();
        std::vector<std::uint16_t> ids;
        for (const auto& spec : specs) {
            ids.push_back(state.stream_for_spec(spec));
            subscribe(ids.back());
        }
        state.emit(event::ClientHello{session.grant_label, session.primary_source, session.peer, session.os,
                                      session.ext_version});
        for (std::size_t i = 0; i < specs.size(); ++i)
            state.emit(event::Subscribe{session.peer, ids[i], specs[i]});
    }

    void disconnect() {
        if (!session.active) return;
        session.active = false;
        for (const auto& [stream, frames] : session.subscriptions)
            unsubscribed.push_back(stream);
        session.subscriptions.clear();
        state.emit(event::ClientDisconnected{session.peer});
    }

    void mgmt(const InnerHeader& h, std::span<const std::uint8_t> payload) {
        echo(h);
        if (h.number <= session.last_control_number) return;
        session.last_control_number = h.number;
        auto request = decode_mgmt_request(payload);
        if (!request) return;
        // Requests answered with a command wait while the viewer leaves many answers unacknowledged.
        const bool answered = std::holds_alternative<mgmt::Subscribe>(*request) ||
                              std::holds_alternative<mgmt::ListSources>(*request) ||
                              std::holds_alternative<mgmt::Ping>(*request);
        if (answered && session.commands.size() >= kMaxViewerCommands) return;
        if (auto* r = std::get_if<mgmt::VideoOnOff>(&*request)) {
            session.video_paused = !r->on;
        } else if (auto* a = std::get_if<mgmt::AudioOnOff>(&*request)) {
            session.audio_paused = !a->on;
        } else if (auto* sub = std::get_if<mgmt::Subscribe>(&*request)) {
            return subscribe_request(sub->spec);
        } else if (auto* un = std::get_if<mgmt::Unsubscribe>(&*request)) {
            if (session.subscriptions.erase(un->stream) != 0) {
                state.emit(event::Unsubscribe{session.peer, un->stream});
                unsubscribed.push_back(un->stream);
            }
            return;
        } else if (std::holds_alternative<mgmt::ListSources>(*request)) {
            return queue_command(session, PacketType::CmdSourceList, 0, 0, source_list(), now);
        } else if (auto* rekey = std::get_if<mgmt::Rekey>(&*request)) {
            if (!session.window.rekey_allowed(epoch, rekey->epoch)) return;
            session.cipher->rekey_receive(rekey->receive_base, epoch);
            session.window.rekey(rekey->epoch);
            return;
        } else if (auto* ping = std::get_if<mgmt::Ping>(&*request)) {
            const auto wall = std::chrono::system_clock::now();
            const auto since = std::max(Clock::now() - now, Clock::duration::zero());
            const auto received = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                wall - std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
            return queue_command(
                session, PacketType::CmdPong, 0, 0,
                encode_pong(ping->echo, ping->value, wall_micros(received), wall_micros(wall)), now);
        }
        state.emit(event::Management{session.peer, std::move(*request)});
    }

    void subscribe_request(const std::string& spec) {
        const bool allowed = !session.grant_sources ||
                             std::find(session.grant_sources->begin(), session.grant_sources->end(), spec) !=
                                 session.grant_sources->end();
        if (!allowed) {
            queue_command(session, PacketType::CmdSubscribeResult, 0, 0,
                          SubscribeResult{0, kStatusRefused, spec}.encode(), now);
            return;
        }
        const auto id = state.stream_for_spec(spec);
        subscribe(id);
        queue_command(session, PacketType::CmdSubscribeResult, id, 0,
                      SubscribeResult{id, kStatusGranted, spec}.encode(), now);
        if (const auto& info = state.streams.at(id).video_info)
            queue_command(session, PacketType::CmdVideoInfo, id, 1, info->encode(), now);
        state.emit(event::Subscribe{session.peer, id, spec});
    }

    crypto::Bytes source_list() const {
        crypto::Bytes out;
        wire::append(out, static_cast<std::uint16_t>(state.streams.size()));
        for (const auto& [id, stream] : state.streams) {
            wire::append(out, id);
            out.push_back(stream.video_info ? stream.video_info->source_kind : 0);
            out.push_back(stream.running ? 1 : 0);
            wire::append(out, static_cast<std::uint16_t>(stream.spec.size()));
            out.insert(out.end(), stream.spec.begin(), stream.spec.end());
        }
        return out;
    }

    void command_ack(const InnerHeader& h) {
        auto& cmd = session.command_in_flight;
        if (!cmd || cmd->type != h.type || cmd->number != h.number) return;
        if (cmd->type == static_cast<std::uint8_t>(PacketType::CursorShape))
            if (const auto id = completed_cursor_shape(cmd->payload))
                session.delivered_shape[cmd->stream] = *id;
        cmd.reset();
    }

    void clipboard(const InnerHeader& h, std::span<const std::uint8_t> payload) {
        if (payload.empty()) {
            for (auto& t : session.clipboard_out)
                if (t.number == h.number && h.index < t.acked.size()) t.acked[h.index] = true;
            return;
        }
        echo(h);
        if (!session.active || !(state.config.clipboard_mode & 1) ||
            payload.size() <= ClipboardChunk::kHeaderLen - 1)
            return;
        const auto chunk = ClipboardChunk::decode(payload);
        if (!chunk || chunk->total > clipboard::kMaxText || chunk->transfer != h.number ||
            !session.transfer_replay.accepts(h.number))
            return;
        session.clipboard_in.expire(now);
        auto bytes = session.clipboard_in.add(*chunk, now);
        if (!bytes) return;
        session.transfer_replay.record(h.number);
        std::string text(bytes->begin(), bytes->end());
        if (!text.empty() && core::valid_utf8(text))
            state.emit(event::ClientClipboard{session.peer, h.stream, std::move(text)});
    }
};

void session_datagram(ServerState& state, Session& session, std::span<const std::uint8_t> bytes,
                      std::span<const std::uint8_t> plain, const IpAddress& local, Clock::time_point now,
                      std::vector<Datagram>& replies) {
    const auto header = *packet::read_envelope_header(bytes);
    session.last_heard = now;
    session.local = local;
    std::vector<InnerPacket> packets;
    packet::InnerPacketIter walk(plain);
    while (auto p = walk.next()) {
        if ((p->header.stream ^ session.v7->stream_tag_mask) != header.tag) return;
        packets.push_back(*p);
    }
    if (!session.window.accept(header.epoch, header.packet_number)) {
        for (const auto& p : packets)
            replies.emplace_back(session.peer, echo_ack_v4(session, p.header));
        return;
    }
    Dispatch d{state, session, header.epoch, now, replies, {}};
    for (const auto& p : packets) {
        session.last_heard = now;
        d.packet(p);
    }
    std::sort(d.unsubscribed.begin(), d.unsubscribed.end());
    d.unsubscribed.erase(std::unique(d.unsubscribed.begin(), d.unsubscribed.end()), d.unsubscribed.end());
    for (const auto stream : d.unsubscribed) {
        const bool watched = std::any_of(state.sessions.begin(), state.sessions.end(), [&](const auto& s) {
            return s.second.subscriptions.contains(stream);
        });
        if (!watched) state.emit(event::StreamUnwatched{stream});
    }
}

}  // namespace

ServerState::ServerState(ServerConfig cfg, std::shared_ptr<EventChannel> channel)
    : events(std::move(channel)) {
    config = std::move(cfg);
    streams.emplace(0, new_stream(""));
}

void ServerState::emit(ServerEvent event) const {
    if (events) events->send(std::move(event));
}

StreamState ServerState::new_stream(const std::string& spec) const {
    StreamState s;
    s.spec = spec;
    s.knobs = {config.resend_deadline, config.stall_time, config.rto_min, config.rto_max};
    s.frame_counter = frame_floor;
    return s;
}

std::uint16_t ServerState::stream_for_spec(const std::string& spec) {
    if (spec.empty() || spec == "main") return 0;
    if (const auto it = spec_table.find(spec); it != spec_table.end()) return it->second;
    std::uint16_t id = 0;
    // Ids run 1..65535 and wrap; one still held by a live stream is passed over while others are free.
    for (std::uint32_t tries = 0; tries < 65535; ++tries) {
        id = next_stream_id <= 1 ? 1 : next_stream_id;
        next_stream_id = id == 65535 ? 1 : static_cast<std::uint16_t>(id + 1);
        if (!streams.contains(id)) break;
    }
    if (const auto old = streams.find(id); old != streams.end()) spec_table.erase(old->second.spec);
    streams.insert_or_assign(id, new_stream(spec));
    spec_table[spec] = id;
    return id;
}

std::uint64_t wall_micros(std::chrono::system_clock::time_point t) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

crypto::Bytes record_v4(Session& session, const InnerHeader& h, std::span<const std::uint8_t> payload) {
    if (!session.v7) throw std::logic_error("V7 sessions always have envelope state");
    if (!session.cipher) throw std::logic_error("V7 sessions always have a cipher");
    auto& v7 = *session.v7;
    std::uint64_t pn = 0;
    if (h.type == static_cast<std::uint8_t>(PacketType::Video)) {
        pn = packet::video_pn(v7.video_pn_base, h.number, h.index);
    } else if (h.type == static_cast<std::uint8_t>(PacketType::FecParity)) {
        pn = packet::parity_pn(v7.video_pn_base, h.number, h.index);
    } else {
        if (session.seq_lease && v7.next_seq_pn >= *session.seq_lease) return {};
        pn = v7.next_seq_pn++ | packet::kSequencedBit;
    }
    const auto plain = packet::build_inner_packet(h, payload);
    return session.cipher->seal_envelope(
        v7.peer_cid, v7.epoch, static_cast<std::uint16_t>(h.stream ^ v7.stream_tag_mask), pn, plain);
}

crypto::Bytes echo_ack_v4(Session& session, const InnerHeader& received) {
    return record_v4(session, received, {});
}

void queue_command(Session& session, PacketType type, std::uint16_t stream, std::uint16_t index,
                   crypto::Bytes payload, Clock::time_point now) {
    QueuedCommand c;
    c.payload = std::move(payload);
    c.type = static_cast<std::uint8_t>(type);
    c.stream = stream;
    c.index = index;
    c.queued = now;
    session.commands.push_back(std::move(c));
}

crypto::Bytes command_packet(Session& session, const QueuedCommand& c) {
    return record_v4(session, {c.type, c.stream, 0, c.index, c.number}, c.payload);
}

std::vector<Datagram> handle_socket_datagram(ServerState& state, const Endpoint& peer,
                                             std::span<const std::uint8_t> bytes, const IpAddress& local,
                                             Clock::time_point received) {
    std::unique_lock lock(state.mutex);
    std::vector<Datagram> replies;
    if (const auto it = state.sessions.find(peer); it != state.sessions.end() && it->second.cipher &&
                                                   it->second.v7 &&
                                                   bytes.size() >= crypto::kEnvelopeOverhead) {
        if (const auto plain = it->second.cipher->open_envelope(bytes)) {
            session_datagram(state, it->second, bytes, *plain, local, received, replies);
            return replies;
        }
    }
    if (auto hs2 = handle_handshake(state, lock, peer, local, bytes, received))
        replies.emplace_back(peer, std::move(*hs2));
    return replies;
}

}  // namespace quarn::screen::common::server
