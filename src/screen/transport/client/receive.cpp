/*
 * Runs the client's receive side: it reads datagrams, opens and checks them, acts on each inner
 * packet and keeps the session's timers going. recv_loop passes a datagram to handle_datagram,
 * which authenticates it and calls dispatch; video goes on through store_trunk, complete_frame and
 * flush_reorder to the frame queue, while other results leave as events. tick follows a read, also
 * one that timed out, for resends, stalls, skips and the idle limit. The work is done on one
 * ClientState under its mutex, and replies gather in `out` to be sent once the lock is released.
 */
#include "screen/transport/client/receive.hpp"

#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/async/thread_name.hpp"
#include "common/logging.hpp"
#include "core/utf8.hpp"
#include "screen/common/wire.hpp"
#include "screen/transport/client/clipboard_sync.hpp"
#include "screen/transport/client/input_queue.hpp"
#include "screen/transport/server/sockets.hpp"

namespace quarn::screen::common::client {
namespace {

using namespace std::chrono_literals;
using packet::InnerHeader;
using packet::InnerPacket;
using packet::PacketType;
using wire::load;

constexpr std::size_t kParityBody = kTrunkBytes + packet::kInnerHeaderLen + crypto::kTagLen;  // 1,229
// Least time between two negative acknowledgements on one stream, whatever the number of groups
// that are overdue.
constexpr auto kNackSpacing = 200ms;
constexpr auto kStatsWindow = 5s;
constexpr auto kGapWarning = 3s;
constexpr std::size_t kMaxCursorAssemblies = 8;

std::shared_ptr<spdlog::logger> log() {
    return ::quarn::common::logger_for("quarn_screen_client");
}

std::uint8_t type_of(PacketType t) {
    return static_cast<std::uint8_t>(t);
}

long long ms_of(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The first nonzero stream passed in becomes primary and stays so; zero stands for none chosen
// yet.
void set_primary(ClientState& s, std::uint16_t stream) {
    if (s.primary_stream == 0 && stream != 0) s.primary_stream = stream;
}

// Drops unsent input, reports the end and marks the state dead. The next tick() then returns true,
// which ends recv_loop after the replies gathered so far are sent.
void end_session(ClientState& s) {
    s.subscribed = false;
    s.pending_input.reset();
    s.input_queue.clear();
    s.emit(event::Disconnected{});
    s.dead = true;
}

// A packet number of the command space that is newer than the last one accepted; records it.
bool newer(ClientState& s, std::uint32_t number) {
    // A repeat of the last accepted number is refused too. Callers echo the packet before asking,
    // so a retransmitted command is acknowledged again but not acted on twice.
    if (number <= s.last_server_command) return false;
    s.last_server_command = number;
    return true;
}

// The trunk the parity of a group with exactly one trunk missing restores, fed back as a received trunk.
std::optional<Bytes> recover_trunk(ClientState& s, const InnerHeader& h,
                                   std::span<const std::uint8_t> payload, std::uint16_t& recovered_index) {
    // Ten bytes precede the parity: first trunk index at 0, number of trunks covered at 2, parity
    // length at 4 and the frame's byte length at 6.
    if (payload.size() < 10) return std::nullopt;
    const std::size_t first = load<std::uint16_t>(payload.data());
    const std::size_t size = load<std::uint16_t>(payload.data() + 2);
    const std::size_t declared = load<std::uint16_t>(payload.data() + 4);
    const std::size_t frame_len = load<std::uint32_t>(payload.data() + 6);
    const auto parity = payload.subspan(10);
    const auto rx = s.streams.find(h.stream);
    if (rx == s.streams.end()) return std::nullopt;
    const auto it = rx->second.reassembly.find(h.number);
    if (it == rx->second.reassembly.end() || !it->second.active) return std::nullopt;
    const auto& f = it->second;
    const std::size_t count = f.count();
    // The covered range must lie inside the frame as its trunks described it, and the byte length
    // must reach the last covered trunk. For 2,500 bytes, which fill 3 trunks, a range of first 0
    // and size 4 is refused.
    if (size == 0 || first + size > count || (frame_len + kTrunkBytes - 1) / kTrunkBytes < first + size ||
        declared != kParityBody || parity.size() != kParityBody)
        return std::nullopt;
    std::optional<std::size_t> missing;
    for (std::size_t i = first; i < first + size; ++i) {
        if (f.has(static_cast<std::uint16_t>(i))) continue;
        if (missing) return std::nullopt;  // two or more lost: parity cannot help
        missing = i;
    }
    // With nothing missing the parity is surplus and is dropped.
    if (!missing) return std::nullopt;
    // Every trunk is full but the last: 2,500 bytes in 3 trunks leave 100 for it. The lambda is
    // called only after the check below, which keeps that remainder between 1 and 1,200.
    const auto trunk_len = [&](std::size_t i) {
        return i + 1 == count ? frame_len - (count - 1) * kTrunkBytes : kTrunkBytes;
    };
    if (frame_len <= (count - 1) * kTrunkBytes || frame_len > count * kTrunkBytes) return std::nullopt;
    const auto& n = s.numbers;
    const auto tag = static_cast<std::uint16_t>(h.stream ^ n.tag_mask);
    Bytes acc(parity.begin(), parity.end());
    Bytes plain;
    // The parity covers sealed bodies, not plain trunks, so each trunk held is wrapped and sealed
    // again with the header, epoch and packet number it came with. XORing those bodies out of the
    // parity leaves the sealed body of the missing trunk. One differing byte, for instance from a
    // trunk sent under another epoch, spoils the result, and opening it below fails.
    for (std::size_t i = first; i < first + size; ++i) {
        if (i == *missing) continue;
        plain.clear();
        packet::append_inner_packet(
            plain, {type_of(PacketType::Video), h.stream, h.aux, static_cast<std::uint16_t>(i), h.number},
            f.trunk(static_cast<std::uint16_t>(i), trunk_len(i)));
        const auto sealed = s.peer_cipher->seal_envelope(
            n.client_cid, s.last_rx_epoch, tag,
            packet::video_pn(n.video_base, h.number, static_cast<std::uint16_t>(i)), plain);
        // A body shorter than the parity leaves the remaining bytes of `acc` as they are, as if it
        // had been padded with zeros.
        for (std::size_t k = crypto::kEnvelopeHeaderLen;
             k < sealed.size() && k - crypto::kEnvelopeHeaderLen < acc.size(); ++k)
            acc[k - crypto::kEnvelopeHeaderLen] ^= sealed[k];
    }
    // Cuts the padding off again: a missing last trunk of 100 bytes has a sealed body of 100 + 13
    // + 16 = 129 bytes, not 1,229.
    const std::size_t body = trunk_len(*missing) + packet::kInnerHeaderLen + crypto::kTagLen;
    Bytes datagram(crypto::kEnvelopeHeaderLen + body);
    wire::store(datagram.data(), n.client_cid);
    datagram[4] = s.last_rx_epoch;
    wire::store(datagram.data() + 5, tag);
    wire::store(datagram.data() + 7,
                packet::video_pn(n.video_base, h.number, static_cast<std::uint16_t>(*missing)));
    std::copy_n(acc.begin(), body, datagram.begin() + crypto::kEnvelopeHeaderLen);
    // Opening the rebuilt datagram is the proof that the repair worked; its bytes are not used
    // before the authentication tag matches.
    auto opened = s.cipher->open_envelope(datagram);
    if (!opened) {
        if (auto l = log()) l->debug("FEC-recovered V7 trunk failed AEAD verification");
        return std::nullopt;
    }
    packet::InnerPacketIter walk(*opened);
    const auto inner = walk.next();
    // The inner header must also name the trunk that was missing, since the caller stores the
    // payload under that index.
    if (!inner || inner->header.type != type_of(PacketType::Video) || inner->header.index != *missing ||
        inner->header.number != h.number)
        return std::nullopt;
    recovered_index = static_cast<std::uint16_t>(*missing);
    return Bytes(inner->payload.begin(), inner->payload.end());
}

// Half the round trip, kept between 8 and 120 ms: 100 ms gives 50 ms, and 10 ms gives 8 ms rather
// than 5.
Clock::duration dup_ack_interval(const ClientState& s) {
    return std::clamp<Clock::duration>(s.srtt / 2, 8ms, 120ms);
}

// Stores a trunk already checked against its frame, acknowledges and completes.
void store_trunk(ClientState& s, FrameReassembly& f, std::uint16_t stream, std::uint16_t index,
                 std::span<const std::uint8_t> payload, Clock::time_point now, std::vector<Bytes>& out) {
    // The trunk is stored before the acknowledgement is built, so the bitmap word already includes
    // it.
    if (f.put(index, payload, now, dup_ack_interval(s))) {
        out.push_back(build_video_ack(s, stream, f.frame(), index, f.word(index / kGroupTrunks)));
        ++s.stats.acks;
        ++s.totals.acks;
    }
    // complete_frame erases the frame that `f` refers to, so this has to stay the last use of `f`.
    if (f.complete()) complete_frame(s, stream, f.frame(), now);
}

void video_trunk(ClientState& s, const InnerPacket& p, Clock::time_point now, std::vector<Bytes>& out) {
    if (!s.subscribed) return;
    const auto& h = p.header;
    auto& rx = s.stream(h.stream, now);
    const std::int32_t behind = frame_diff(rx.watermark, h.number);
    if (behind >= 0 && behind <= 8) return;  // a late trunk of a delivered frame
    // Further back, a frame the watermark passed within the server's resend horizon (delivered, or
    // skipped while the server still resent it) is late as well; only one before that is a rewind.
    if (behind >= 9 && rx.passed_recently(h.number)) {
        ++s.totals.late_trunks;
        return;
    }
    if (behind >= 9) {
        if (auto l = log()) l->info("server stream numbering rewound; resetting receive state");
        // The new start is the smallest number among this trunk's frame and the frames still held.
        std::uint32_t smallest = h.number;
        for (const auto& [n, f] : rx.reassembly)
            if (frame_diff(n, smallest) < 0) smallest = n;
        for (const auto& c : rx.completed)
            if (frame_diff(c.frame, smallest) < 0) smallest = c.frame;
        // One below the smallest, so that frame itself is the next one due. With a trunk of frame
        // 10 and held frames around 5,000, the watermark becomes 9.
        rx.reset(smallest - 1);
        ++s.totals.resets;
    }
    // The low 15 bits of aux carry the frame's trunk count; the top bit is masked off and does not
    // count.
    const std::uint32_t count = h.aux & 0x7FFF;
    if (count == 0 || count > kMaxTrunks || h.index >= count) {
        ++s.totals.refused_trunks;
        return;
    }
    // What the other streams hold matters only when a new buffer is to be reserved; for a frame
    // already under reassembly, frame_for returns before it looks at the limits.
    std::size_t others = 0;
    if (!rx.reassembly.contains(h.number))
        for (const auto& [id, other] : s.streams)
            others += id == h.stream ? 0 : other.buffered;
    auto* f = rx.frame_for(h.number, count, others);
    if (f == nullptr) {
        ++s.totals.refused_trunks;
        return;
    }
    // Counted even when the trunk is refused below: tick() compares this with the time of the last
    // delivery to notice a stalled stream.
    ++rx.trunks_since_delivery;
    ++s.stats.trunks;
    if (frame_diff(h.number, rx.highest_seen) > 0) rx.highest_seen = h.number;
    // The index was checked against the count in this trunk, while the buffer was sized by the
    // count in the frame's first trunk. Without this test, a larger count here could let put()
    // write past the buffer.
    if (f->count() != count) {
        ++s.totals.refused_trunks;
        return;
    }
    store_trunk(s, *f, h.stream, h.index, p.payload, now, out);
}

void parity(ClientState& s, const InnerPacket& p, Clock::time_point now, std::vector<Bytes>& out) {
    if (!s.subscribed) return;
    std::uint16_t index = 0;
    const auto trunk = recover_trunk(s, p.header, p.payload, index);
    if (!trunk) return;
    // Neither at() can throw: recover_trunk returned a trunk, so it found both the stream and the
    // frame, and nothing was erased since.
    auto& f = s.streams.at(p.header.stream).reassembly.at(p.header.number);
    ++s.totals.parity_repairs;
    store_trunk(s, f, p.header.stream, index, *trunk, now, out);
}

void cursor_shape(ClientState& s, const InnerPacket& p) {
    const auto c = p.payload;
    const std::uint16_t stream = p.header.stream;
    // Two forms arrive here: a whole image, decoded at once, or a piece marked CSH1 that is
    // collected until the shape is complete.
    const bool chunk = c.size() >= 4 && std::memcmp(c.data(), "CSH1", 4) == 0;
    if (!chunk) {
        if (auto image = decode_cursor_image(c)) s.emit(event::CursorShape{std::move(*image), stream});
        return;
    }
    if (c.size() < kCursorChunkHeader) return;
    const auto id = load<std::uint32_t>(c.data() + 4);
    const std::size_t index = load<std::uint16_t>(c.data() + 8);
    const std::size_t count = load<std::uint16_t>(c.data() + 10);
    const std::size_t total = load<std::uint32_t>(c.data() + 12);
    // The count must be the total divided by the piece size, rounded up, and the piece must have
    // exactly the length its index calls for. A total of one byte more than two pieces means count
    // 3 and a last piece of 1 byte. A zero total gives count 0, which the index test already
    // refuses.
    if (index >= count || total >= kCursorShapeLimit ||
        count != (total + kCursorChunkPiece - 1) / kCursorChunkPiece ||
        c.size() - kCursorChunkHeader != std::min(total - index * kCursorChunkPiece, kCursorChunkPiece))
        return;
    // A shape arrives on a few streams at a time; partial ones of many more are dropped, not kept.
    if (s.cursor_shapes.size() >= kMaxCursorAssemblies && !s.cursor_shapes.contains(stream))
        s.cursor_shapes.clear();
    auto& a = s.cursor_shapes[stream];
    // A piece of another shape, or one with different sizes, discards the partial shape and starts
    // anew: a stream has one assembly at a time.
    if (a.shape_id != id || a.total != total || a.count != count || a.chunks.size() != count) {
        a = CursorShapeAssembly{
            id, static_cast<std::uint32_t>(total), static_cast<std::uint16_t>(count), {}, 0};
        a.chunks.resize(count);
    }
    // A repeated piece is ignored and not counted, so `received` reaches `count` only when every
    // slot is filled. The join below depends on that when it dereferences each piece.
    if (!a.chunks[index]) {
        a.chunks[index] = Bytes(c.begin() + kCursorChunkHeader, c.end());
        ++a.received;
    }
    if (a.received < a.count) return;
    Bytes joined;
    joined.reserve(total);
    for (const auto& piece : a.chunks)
        joined.insert(joined.end(), piece->begin(), piece->end());
    // `a` refers into the map and is gone after this; the bytes needed are already in `joined`.
    s.cursor_shapes.erase(stream);
    if (auto image = decode_cursor_image(joined); image && image->shape.id == id)
        s.emit(event::CursorShape{std::move(*image), stream});
}

void source_list(ClientState& s, std::span<const std::uint8_t> b) {
    if (b.size() < 2) return;
    const std::size_t count = load<std::uint16_t>(b.data());
    std::vector<SourceEntry> list;
    std::size_t at = 2;
    for (std::size_t i = 0; i < count; ++i) {
        // An entry starts with 6 bytes: id (2), kind (1), running (1) and name length (2). `at`
        // never exceeds b.size(), so the subtraction cannot wrap.
        if (b.size() - at < 6) return;
        SourceEntry e;
        e.id = load<std::uint16_t>(b.data() + at);
        e.kind = b[at + 2];
        e.running = b[at + 3];
        const std::size_t len = load<std::uint16_t>(b.data() + at + 4);
        at += 6;
        if (b.size() - at < len) return;
        e.name.assign(reinterpret_cast<const char*>(b.data() + at), len);
        if (!core::valid_utf8(e.name)) return;
        at += len;
        list.push_back(std::move(e));
    }
    // Leftover bytes refuse the list. Events are sent only past this point, so a malformed list
    // changes neither the sources nor what the caller was told.
    if (at != b.size()) return;
    const auto has = [](const std::vector<SourceEntry>& v, std::uint16_t id) {
        return std::any_of(v.begin(), v.end(), [&](const SourceEntry& e) { return e.id == id; });
    };
    // Before the first list this is empty, and every entry is reported as added. Entries are
    // matched by id alone.
    const std::vector<SourceEntry> before = s.sources.value_or(std::vector<SourceEntry>{});
    for (const auto& e : list)
        if (!has(before, e.id)) s.emit(event::SourceAdded{e.id, e.name, e.kind, e.running});
    for (const auto& e : before)
        if (!has(list, e.id)) s.emit(event::SourceRemoved{e.id});
    s.sources = std::move(list);
}

void clipboard_packet(ClientState& s, const InnerPacket& p, Clock::time_point now, std::vector<Bytes>& out) {
    const auto& h = p.header;
    // An empty payload acknowledges one of our own chunks; the index is checked because it comes
    // from the packet.
    if (p.payload.empty()) {
        for (auto& t : s.clipboard_out)
            if (t.number == h.number && h.index < t.acked.size()) t.acked[h.index] = true;
        return;
    }
    // Echoed before any check, so a chunk that is repeated, refused or early is still
    // acknowledged.
    out.push_back(echo_ack(s, h));
    if (!s.subscribed) return;
    const auto chunk = ClipboardChunk::decode(p.payload);
    if (!chunk || chunk->transfer != h.number || chunk->total > clipboard::kMaxText ||
        !s.clipboard_replay.accepts(h.number))
        return;
    s.clipboard_in.expire(now);
    auto bytes = s.clipboard_in.add(*chunk, now);
    if (!bytes) return;
    // Recorded only once the transfer is whole; recording it at the first chunk would make the
    // replay check above refuse the rest.
    s.clipboard_replay.record(h.number);
    std::string text(bytes->begin(), bytes->end());
    if (!text.empty() && core::valid_utf8(text)) s.emit(event::Clipboard{std::move(text), h.stream});
}

void management(ClientState& s, const InnerPacket& p, std::vector<Bytes>& out) {
    const auto request = decode_mgmt_request(p.payload);
    if (request)
        if (const auto* r = std::get_if<mgmt::Rekey>(&*request);
            r && s.replay.rekey_allowed(s.last_rx_epoch, r->epoch)) {
            // The replay state, the receiving cipher, peer_cipher and rx_epoch move together. If
            // peer_cipher kept the old key, recover_trunk would seal trunks of the new epoch
            // wrongly and repairs would fail.
            s.replay.rekey(r->epoch);
            s.cipher->rekey_receive(r->receive_base, s.last_rx_epoch);
            s.peer_cipher->rekey_send(r->receive_base);
            s.numbers.rx_epoch = r->epoch;
        }
    // A request that cannot be decoded, or a rekey that is not allowed, is acknowledged as well.
    out.push_back(echo_ack(s, p.header));
}

}  // namespace

std::uint64_t system_time_us() {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

// An acknowledgement repeats the packet's type, stream, number and index with an empty payload.
Bytes echo_ack(ClientState& s, const InnerHeader& h) {
    return v7_out(s, h.type, h.stream, h.number, h.index, {});
}

// Serves both directions of the trunk protocol: put() asks for it when a group is complete or
// repeated, and tick() sends it for an incomplete group, where the zero bits of `word` show what
// is missing.
Bytes build_video_ack(ClientState& s, std::uint16_t stream, std::uint32_t frame, std::uint16_t index,
                      std::uint32_t word) {
    std::array<std::uint8_t, 4> payload{};
    wire::store(payload.data(), word);
    auto& n = s.numbers;
    const auto plain = packet::build_inner_packet(
        {type_of(PacketType::Video), stream, s.decode_delay_ms, index, frame}, payload);
    // Each acknowledgement draws its own sequence number, so repeated ones for the same group are
    // still separate packets.
    const std::uint64_t pn = (n.next_seq++ & packet::kBaseMask) | packet::kSequencedBit;
    return s.cipher->seal_envelope(n.server_cid, n.tx_epoch, static_cast<std::uint16_t>(stream ^ n.tag_mask),
                                   pn, plain);
}

void complete_frame(ClientState& s, std::uint16_t stream, std::uint32_t frame, Clock::time_point now) {
    auto& rx = s.stream(stream, now);
    const auto it = rx.reassembly.find(frame);
    if (it == rx.reassembly.end()) return;
    auto& f = it->second;
    if (const auto first = f.first_trunk()) {
        const auto sample = now - *first;
        s.stats.largest_reassembly = std::max(s.stats.largest_reassembly, sample);
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(sample).count();
        // A running average that gives the new sample a quarter of the weight: 20,000 us and a
        // sample of 40,000 us give 15,000 + 10,000 = 25,000 us. It is capped at 120,000 us.
        s.reassembly_avg_us = static_cast<std::uint32_t>(
            std::min<std::int64_t>(s.reassembly_avg_us / 4 * 3 + std::max<std::int64_t>(us, 0) / 4, 120000));
    }
    const std::size_t slots = std::size_t{f.count()} * kTrunkBytes;
    CompletedFrame c;
    c.first_trunk = f.first_trunk();
    c.frame = frame;
    c.retries = f.total_retries();
    c.completed = now;
    c.payload = f.take_payload();
    // Swaps the reserved slots for the real size: with 10,000 bytes buffered, 3 trunks (3,600) and
    // a payload of 2,500, it becomes 8,900.
    rx.buffered = rx.buffered >= slots ? rx.buffered - slots + c.payload.size() : c.payload.size();
    // Count, retries and payload were taken from `f` above because it ends here.
    rx.reassembly.erase(it);
    rx.insert_completed(std::move(c));
    flush_reorder(s, stream, now);
}

void flush_reorder(ClientState& s, std::uint16_t stream, Clock::time_point now) {
    auto& rx = s.stream(stream, now);
    const std::uint8_t version = s.config.version;
    // From version 6 on, a frame is delivered only when it directly follows the watermark, and a
    // gap holds back everything behind it until it is filled or tick() skips it. Earlier versions
    // deliver any frame ahead of the watermark at once.
    while (!rx.completed.empty()) {
        auto& front = rx.completed.front();
        const bool next =
            version >= 6 ? front.frame == rx.watermark + 1 : frame_diff(front.frame, rx.watermark) > 0;
        if (!next) break;
        // Moved out before the pop, since `front` refers to the element being removed.
        CompletedFrame c = std::move(front);
        rx.completed.pop_front();
        rx.watermark = c.frame;
        rx.last_delivery = now;
        rx.trunks_since_delivery = 0;
        // Uses the size before the timing header is cut off, which is the size complete_frame
        // added.
        rx.buffered -= std::min(rx.buffered, c.payload.size());
        ++s.stats.frames;
        ++s.totals.frames;
        s.stats.retries += c.retries;
        if (auto l = ::quarn::common::logger_for("quarn_screen_client::frame_trace"))
            l->debug("rx frame stream={} no={} size={} retries={} reassembly={}ms", stream, c.frame,
                     c.payload.size(), c.retries, c.first_trunk ? ms_of(c.completed - *c.first_trunk) : 0);
        set_primary(s, stream);
        VideoFrame v;
        // The timing prefix is 28 bytes: the 4-byte mark and three 64-bit values. It is removed,
        // so the consumer sees video data only.
        if (version >= 5 && c.payload.size() >= 28 && std::memcmp(c.payload.data(), "VTTM", 4) == 0) {
            v.timing = TimingTriple{load<std::uint64_t>(c.payload.data() + 4),
                                    load<std::uint64_t>(c.payload.data() + 12),
                                    load<std::uint64_t>(c.payload.data() + 20)};
            c.payload.erase(c.payload.begin(), c.payload.begin() + 28);
        }
        v.payload = std::move(c.payload);
        v.stream = stream;
        v.number = c.frame;
        v.completed = c.completed;
        v.arrival_us = system_time_us();
        // A full queue costs this frame alone: the watermark has already moved, so it is not
        // delivered again and later frames go on.
        if (s.frames && s.frames->send(std::move(v)) == SendResult::Full) {
            ++s.totals.frames_dropped_full;
            if (auto l = log()) l->debug("compressed-frame queue full; dropping completed frame");
        }
    }
}

// Handles one authenticated inner packet. Commands from the server are echoed first and then
// filtered by number, while acknowledgements of our own packets free the pending slot and let the
// next one go out.
void dispatch(ClientState& s, const InnerPacket& p, Clock::time_point now, std::vector<Bytes>& out) {
    const auto& h = p.header;
    const auto b = p.payload;
    // Type 4 acknowledges a command like 5 and 8; the transport names no packet for it.
    if (h.type == 4) {
        if (s.pending_command && s.pending_command->type == 4 && s.pending_command->number == h.number) {
            s.pending_command.reset();
            promote_if_idle(s, now, out);
        }
        return;
    }
    switch (static_cast<PacketType>(h.type)) {
        case PacketType::Audio:
            // The signed difference survives wraparound: 0 after 0xFFFFFFFF counts as 1 and is
            // accepted, while repeats and older numbers are dropped.
            if (s.subscribed &&
                (!s.last_raw_number || static_cast<std::int32_t>(h.number - *s.last_raw_number) >= 1)) {
                s.last_raw_number = h.number;
                if (s.raw) s.raw->send(Bytes(b.begin(), b.end()));
            }
            return;
        case PacketType::Video:
            return video_trunk(s, p, now, out);
        case PacketType::Input:
            // Only the number now pending frees the slot; a late acknowledgement of a packet
            // already given up changes nothing.
            if (b.empty() && s.pending_input && s.pending_input->number == h.number) {
                s.pending_input.reset();
                promote_input_if_idle(s, now, out);
            }
            return;
        case PacketType::Mgmt:
            // The type serves both directions: a packet that matches our pending command is its
            // acknowledgement and shares the code below, and any other is a request from the
            // server.
            if (!(s.pending_command && s.pending_command->type == h.type &&
                  s.pending_command->number == h.number))
                return management(s, p, out);
            [[fallthrough]];
        case PacketType::Start:
            if (s.pending_command && s.pending_command->type == h.type &&
                s.pending_command->number == h.number) {
                s.pending_command.reset();
                // The acknowledged Start opens the session. Until then video, audio and Disconnect
                // are ignored, and the stored Connected event is held back; a later Start does not
                // send it again.
                if (h.type == type_of(PacketType::Start) && !s.subscribed) {
                    s.subscribed = true;
                    if (s.pending_connected) s.emit(event::Connected{std::move(*s.pending_connected)});
                    s.pending_connected.reset();
                }
                promote_if_idle(s, now, out);
            }
            return;
        case PacketType::Keepalive:
            out.push_back(echo_ack(s, h));
            // The round-trip time comes from the server, in microseconds at offset 12, and
            // replaces srtt outright. Input resends, duplicate acknowledgements and the waits in
            // tick() all follow it.
            if (b.size() == 16) {
                const auto us = load<std::uint32_t>(b.data() + 12);
                s.srtt = std::chrono::microseconds(us);
                s.emit(event::Rtt{us});
            }
            return;
        case PacketType::Disconnect:
            if (!s.subscribed) return;
            if (auto l = log()) l->info("server sent DISCONNECT; ending the media session");
            return end_session(s);
        case PacketType::CmdSps:
            out.push_back(echo_ack(s, h));
            if (newer(s, h.number))
                s.emit(event::LegacyParams{h.index == 1 ? Bytes(b.begin(), b.end()) : Bytes{}});
            return;
        case PacketType::CmdReserved:
            out.push_back(echo_ack(s, h));
            // The length is tested before newer(), because newer() records the number: a short
            // packet must not use it up.
            if (b.size() >= 8 && newer(s, h.number))
                s.emit(event::Pair{load<std::uint32_t>(b.data()), load<std::uint32_t>(b.data() + 4)});
            return;
        case PacketType::FecParity:
            return parity(s, p, now, out);
        case PacketType::CursorShape:
            out.push_back(echo_ack(s, h));
            if (newer(s, h.number)) cursor_shape(s, p);
            return;
        case PacketType::CursorPos: {
            // Positions are not acknowledged. Each stream keeps its latest number, and an older or
            // equal one is dropped so the cursor does not jump back.
            const auto last = s.last_cursor_number.find(h.stream);
            if (last != s.last_cursor_number.end() && static_cast<std::int32_t>(h.number - last->second) < 1)
                return;
            const auto pos = CursorPos::decode(b);
            if (!pos) return;
            s.last_cursor_number[h.stream] = h.number;
            s.emit(event::CursorPos{*pos, h.stream});
            return;
        }
        case PacketType::CmdVideoInfo: {
            out.push_back(echo_ack(s, h));
            if (h.number <= s.last_server_command) return;
            auto info = VideoInfo::decode(b);
            if (!info) return;
            // Recorded only after decoding succeeded, so an unreadable packet leaves the last
            // accepted number alone.
            s.last_server_command = h.number;
            set_primary(s, h.stream);
            s.emit(event::StreamVideoInfo{std::move(*info), h.stream});
            return;
        }
        case PacketType::Clipboard:
            return clipboard_packet(s, p, now, out);
        case PacketType::CmdSourceList:
            out.push_back(echo_ack(s, h));
            if (newer(s, h.number)) source_list(s, b);
            return;
        case PacketType::CmdSubscribeResult: {
            out.push_back(echo_ack(s, h));
            if (h.number <= s.last_server_command || b.size() < 5) return;
            const std::size_t len = load<std::uint16_t>(b.data() + 3);
            // The text must fill the rest exactly: a length of 7 needs a payload of 12 bytes.
            if (b.size() != 5 + len) return;
            common::SubscribeResult r{load<std::uint16_t>(b.data()), b[2],
                                      std::string(reinterpret_cast<const char*>(b.data() + 5), len)};
            if (!core::valid_utf8(r.text)) return;
            s.last_server_command = h.number;
            set_primary(s, h.stream);
            s.emit(event::SubscribeResult{std::move(r), h.stream});
            return;
        }
        case PacketType::CmdNotice:
            out.push_back(echo_ack(s, h));
            if (auto notice = Notice::decode(b); notice && newer(s, h.number))
                s.emit(event::Notice{std::move(*notice)});
            return;
        case PacketType::CmdPong:
            out.push_back(echo_ack(s, h));
            if (auto l = log()) l->debug("client rx CMD_PONG no={} len={}", h.number, b.size());
            if (b.size() >= 26 && newer(s, h.number))
                s.emit(event::Pong{load<std::uint16_t>(b.data()), load<std::uint64_t>(b.data() + 2),
                                   load<std::uint64_t>(b.data() + 10), load<std::uint64_t>(b.data() + 18)});
            return;
        default:
            return;
    }
}

void handle_datagram(ClientState& s, const Endpoint& from, std::span<const std::uint8_t> d,
                     Clock::time_point now, std::vector<Bytes>& out) {
    // A datagram needs at least 31 bytes, the size of the envelope alone, and has to come from the
    // expected address; anything else is dropped before decryption.
    if (from != s.accept_from || d.size() <= 30) {
        ++s.totals.dropped_datagrams;
        return;
    }
    const auto plain = s.cipher->open_envelope(d);
    if (!plain) {
        ++s.totals.dropped_datagrams;
        return;
    }
    const auto header = *packet::read_envelope_header(d);
    // The inner packets are collected first and dispatched only after all their streams match the
    // envelope's tag, so one mismatch drops the datagram before any part of it took effect.
    std::vector<InnerPacket> packets;
    packet::InnerPacketIter walk(*plain);
    while (auto p = walk.next()) {
        if ((p->header.stream ^ s.numbers.tag_mask) != header.tag) {
            ++s.totals.dropped_datagrams;
            return;
        }
        packets.push_back(*p);
    }
    // Only an authenticated datagram counts as the server being alive.
    if (s.last_datagram) {
        const auto gap = now - *s.last_datagram;
        s.stats.largest_gap = std::max(s.stats.largest_gap, gap);
        if (gap > kGapWarning)
            if (auto l = log()) l->warn("receive stall: {}ms since the previous datagram", ms_of(gap));
    }
    s.last_datagram = now;
    // Set before dispatch, because recover_trunk and management read the epoch of the datagram
    // being handled.
    s.last_rx_epoch = header.epoch;
    // A replayed datagram is acknowledged again, in case the first answer was lost, but its
    // packets are not dispatched a second time.
    if (!s.replay.accept(header.epoch, header.packet_number)) {
        for (const auto& p : packets)
            out.push_back(echo_ack(s, p.header));
        return;
    }
    for (const auto& p : packets)
        dispatch(s, p, now, out);
}

// Does the timed work and returns true when the session is over. It expects the state's mutex to
// be held and appends what is to be sent to `out`.
bool tick(ClientState& s, Clock::time_point now, std::vector<Bytes>& out) {
    if (s.dead) return true;
    if (s.subscribed && s.last_datagram && now - *s.last_datagram > s.config.idle_timeout) {
        if (auto l = log())
            l->info("media session timed out (server silent) after {}ms", s.config.idle_timeout.count());
        end_session(s);
        return true;
    }
    command_timers(s, now, out);
    input_timers(s, now, out);

    // Negative acknowledgements of groups that stopped arriving.
    const auto bound = std::min<Clock::duration>(std::chrono::microseconds(s.reassembly_avg_us), 120ms);
    // The lower bound was capped at 120 ms first because std::clamp needs it not to exceed the
    // upper one.
    const auto clamped = std::clamp<Clock::duration>(s.srtt, bound, 120ms);
    // A round trip of 40 ms with an average reassembly of 10 ms gives a wait of 20 ms; an average
    // of 60 ms raises it to 30 ms. At 8 ms or less the wait is 4 ms.
    const Clock::duration delay = clamped <= 8ms ? Clock::duration(4ms) : clamped / 2;
    for (auto& [id, rx] : s.streams) {
        if (rx.last_nack && now - *rx.last_nack < kNackSpacing) continue;
        FrameReassembly* target = nullptr;
        // Picks the oldest unfinished frame ahead of the watermark, the one that holds up delivery
        // first.
        for (auto& [n, f] : rx.reassembly) {
            if (!f.active || f.complete() || frame_diff(n, rx.watermark) <= 0) continue;
            if (!target || frame_diff(n, target->frame()) < 0) target = &f;
        }
        if (!target) continue;
        for (std::size_t g = 0; g < target->groups(); ++g) {
            auto& group = target->group(g);
            // A group without a stamp has not received a trunk yet and is passed over; a group
            // asked for just now waits the full delay again.
            if (target->group_complete(g) || !group.stamp || now - *group.stamp < delay) continue;
            ++group.retries;
            group.stamp = now;
            rx.last_nack = now;
            ++s.stats.nacks;
            ++s.totals.nacks;
            if (auto l = log())
                l->trace("proactive NACK stream={} frame={} base={} retries={}", id, target->frame(),
                         g * kGroupTrunks, group.retries);
            out.push_back(build_video_ack(s, id, target->frame(),
                                          static_cast<std::uint16_t>(g * kGroupTrunks), target->word(g)));
            // One request per stream and pass; last_nack then holds the next one back for
            // kNackSpacing.
            break;
        }
    }

    // A stream whose trunks keep coming while nothing is delivered starts over at the newest frame and
    // asks for a key frame to start from.
    bool refresh = false;
    for (auto& [id, rx] : s.streams) {
        // A stream that never delivered is measured from its creation. Without trunks since the
        // last delivery it is merely quiet, and is left alone.
        if (rx.trunks_since_delivery == 0 ||
            now - rx.last_delivery.value_or(rx.created) <= s.config.delivery_stall)
            continue;
        if (auto l = log()) l->warn("delivery stalled with trunks flowing; resetting stream receive state");
        // Everything up to the newest frame seen is given up, and the stream waits for the frames
        // after it.
        rx.reset(rx.highest_seen);
        // Restarts the stall clock, so the stream gets a full delivery_stall before the next
        // reset.
        rx.last_delivery = now;
        ++s.totals.stalls;
        refresh = true;
    }
    if (refresh) out.push_back(refresh_datagram(s));

    for (auto& [id, rx] : s.streams)
        rx.age_late_floor(now);

    // Skip frames that block delivery of completed ones behind them.
    const auto stuck =
        std::clamp<Clock::duration>(4 * s.srtt, s.config.stuck_skip_min, s.config.stuck_skip_max);
    // With a round trip of 30 ms, a partly received frame may take 120 ms and one without any
    // trunk 60 ms, as far as the configured limits allow.
    const auto missing =
        std::clamp<Clock::duration>(2 * s.srtt, s.config.missing_skip_min, s.config.missing_skip_max);
    for (auto& [id, rx] : s.streams) {
        // Skipping needs a completed frame to gain; with none waiting, or with the next one in
        // order, nothing is blocked.
        if (rx.completed.empty() || rx.completed.front().frame == rx.watermark + 1) continue;
        const std::uint32_t want = rx.watermark + 1;
        if (const auto it = rx.reassembly.find(want); it != rx.reassembly.end()) {
            const auto first = it->second.first_trunk();
            if (!first || now - *first <= stuck) continue;
            if (auto l = log())
                l->debug("frame stream={} no={} stuck {}/{} trunks for {}ms; skipping (head {})", id, want,
                         it->second.received(), it->second.count(), ms_of(now - *first),
                         rx.completed.front().frame);
            // The reservation made by frame_for is given back, or abandoned frames would use up
            // the stream's limit.
            const std::size_t slots = std::size_t{it->second.count()} * kTrunkBytes;
            rx.buffered -= std::min(rx.buffered, slots);
            rx.reassembly.erase(it);
            rx.watermark = want;
        } else {
            // No trunk of the wanted frame exists to measure from, so the wait counts from the
            // completion of the frame held up behind it.
            if (now - rx.completed.front().completed <= missing) continue;
            if (auto l = log())
                l->debug("frame stream={} no={} never arrived; skipping past to {}", id, want,
                         rx.completed.front().frame);
            // Jumps over the whole gap at once: with the watermark at 10 and frame 14 at the front
            // it becomes 13, and flush_reorder delivers 14. This counts as one skip.
            rx.watermark = rx.completed.front().frame - 1;
        }
        ++s.stats.skips;
        ++s.totals.skips;
        flush_reorder(s, id, now);
    }

    clipboard_timers(s, now, out);
    if (now - s.stats.window_start >= kStatsWindow) s.stats = RxStats{now};
    return false;
}

// Thread body that alternates a bounded read with the session's work. It ends when `stop` is set,
// on a read error other than a timeout or interruption, or when tick() reports the end.
void recv_loop(int fd, std::shared_ptr<ClientState> state, std::shared_ptr<std::atomic<bool>> stop,
               Endpoint target) {
    ::quarn::common::async::set_current_thread_name("quarn-screen-client-recv");
    Socket socket(fd);
    Bytes buffer(128 * 1024);
    std::chrono::milliseconds applied{0};
    std::vector<Bytes> out;
    while (!stop->load()) {
        std::chrono::milliseconds wanted;
        {
            std::lock_guard lock(state->mutex);
            // The read timeout also limits how late the timers and `stop` are noticed, so it is
            // short while input is in flight and long otherwise.
            wanted = state->input_busy() ? 20ms : 200ms;
        }
        if (wanted != applied) {
            // Both values stay below a second, so the seconds field can be zero: 200 ms is 200,000
            // us.
            const timeval tv{0, static_cast<suseconds_t>(wanted.count() * 1000)};
            if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) {
                // Remembered only on success, so a failed change is tried again on the next round.
                applied = wanted;
            } else if (auto l = log()) {
                l->debug("failed to adjust client read timeout");
            }
        }
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const ssize_t n =
            ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        out.clear();
        bool over = false;
        if (n < 0) {
            // Saved at once, because later calls may overwrite errno.
            const int e = errno;
            if (e != EAGAIN && e != EWOULDBLOCK && e != ETIMEDOUT && e != EINTR) {
                if (auto l = log()) l->error("client recv error: {}", std::strerror(e));
                break;
            }
            // A timeout or an interrupted read still runs the timers; a silent server would
            // otherwise never reach the idle limit.
            std::lock_guard lock(state->mutex);
            over = tick(*state, Clock::now(), out);
        } else {
            std::lock_guard lock(state->mutex);
            const auto now = Clock::now();
            handle_datagram(*state, server::from_sockaddr(from),
                            std::span(buffer).first(static_cast<std::size_t>(n)), now, out);
            over = tick(*state, now, out);
        }
        // Sent without holding the lock, and before `over` is looked at, so the last replies still
        // go out when the session ends.
        socket.send_all(target, out);
        if (over) break;
    }
}

}  // namespace quarn::screen::common::client
