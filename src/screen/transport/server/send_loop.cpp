#include "screen/transport/server/send_loop.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <thread>

#include "common/async/thread_name.hpp"
#include "common/latency.hpp"
#include "common/logging.hpp"
#include "screen/common/wire.hpp"

namespace quarn::screen::common::server {
namespace {

using namespace std::chrono_literals;
using packet::PacketType;
using std::chrono::nanoseconds;

constexpr auto kCommandResend = 100ms;
constexpr auto kCommandGiveUp = 4s;
constexpr auto kClipboardResend = 100ms;
// A transfer whose viewer acknowledged nothing new for this long is given up.
constexpr auto kClipboardGiveUp = 5s;
constexpr std::size_t kClipboardWindow = 32;
constexpr auto kResumeSilence = 3s;
constexpr auto kLeaseRenewalRetry = 1s;

std::shared_ptr<spdlog::logger> log() {
    return ::quarn::common::logger_for("quarn_screen_common");
}

double ms(nanoseconds d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// A steady instant as wall-clock microseconds, through the distance to now.
std::uint64_t wall_of(Clock::time_point t, Clock::time_point now,
                      std::chrono::system_clock::time_point wall_now) {
    return wall_micros(wall_now - std::chrono::duration_cast<std::chrono::system_clock::duration>(now - t));
}

std::uint64_t retransmissions_of(const ServerState& s) {
    std::uint64_t n = 0;
    for (const auto& [peer, session] : s.sessions)
        for (const auto& [stream, c] : session.retransmits)
            n += c.all;
    return n;
}

bool watched(const ServerState& s, std::uint16_t stream) {
    return std::any_of(s.sessions.begin(), s.sessions.end(),
                       [&](const auto& e) { return e.second.subscriptions.contains(stream); });
}

struct Pass {
    ServerState& state;
    Clock::time_point now;
    std::vector<Outgoing>& out;
    std::uint32_t budget = 0;

    void push(const Session& session, crypto::Bytes bytes) {
        if (bytes.empty()) return;
        out.push_back({session.peer, session.local, std::move(bytes)});
    }

    // Removes a session with three DISCONNECTs, and the events its end causes.
    void remove_session(std::map<Endpoint, Session>::iterator it) {
        auto& session = it->second;
        const auto bye = disconnect_packet(session);
        for (int i = 0; i < 3; ++i)
            push(session, bye);
        if (session.active) state.emit(event::ClientDisconnected{session.peer});
        std::vector<std::uint16_t> streams;
        for (const auto& [stream, frames] : session.subscriptions)
            streams.push_back(stream);
        state.sessions.erase(it);
        for (const auto stream : streams)
            if (!watched(state, stream)) state.emit(event::StreamUnwatched{stream});
    }

    void expire_sessions() {
        for (auto it = state.sessions.begin(); it != state.sessions.end();) {
            auto& s = it->second;
            const auto next = std::next(it);
            if (now - s.last_heard > state.config.session_timeout) {
                if (auto l = log()) l->info("session {} timed out", to_string(s.peer));
                remove_session(it);
            } else if (s.restored_at && s.last_heard <= *s.restored_at &&
                       now - *s.restored_at > kResumeSilence) {
                if (auto l = log())
                    l->warn(
                        "resumed session {} silent for >{}ms after the worker swap; kicking with DISCONNECT",
                        to_string(s.peer),
                        std::chrono::duration_cast<std::chrono::milliseconds>(kResumeSilence).count());
                remove_session(it);
            }
            it = next;
        }
    }

    std::vector<Session*> eligible(std::uint16_t stream) {
        std::vector<Session*> v;
        for (auto& [peer, s] : state.sessions)
            if (stream_eligible(s, stream)) v.push_back(&s);
        return v;
    }

    void drop_frame_sessions(std::uint16_t stream, std::uint32_t number) {
        for (auto& [peer, s] : state.sessions)
            if (auto sub = s.subscriptions.find(stream); sub != s.subscriptions.end())
                sub->second.erase(number);
    }

    void process_stream(std::uint16_t id, StreamState& st, std::uint64_t tx_rate) {
        bool drop_mark = false;
        // 1. Frames that waited too long for admission.
        while (!st.queue.empty()) {
            const auto& f = st.queue.front();
            const auto limit =
                std::max(st.knobs.resend_deadline, pacing_deadline_floor(tx_rate, f.bytes.size()));
            if (now - f.queued <= limit) break;
            if (auto l = log())
                l->info("dropping stale queued video frame (stream {}, queued {:.1f}ms ago)", id,
                        ms(now - f.queued));
            st.queue.pop_front();
            state.emit(event::FrameDropped{id, st.frame_counter + 1, 0});
            drop_mark = true;
        }
        // 2. Frames in flight: deadline, then completion.
        auto sessions = eligible(id);
        for (std::size_t fi = 0; fi < st.in_flight.size();) {
            auto& f = st.in_flight[fi];
            bool all_finished = true, all_acked = true, any = false;
            for (auto* s : sessions) {
                auto& frames = s->subscriptions[id];
                const auto it = frames.find(f.number);
                if (it == frames.end()) continue;
                auto& fs = it->second;
                any = true;
                if (!fs.stalled) {
                    if (fs.acked != fs.progress_acked) {
                        fs.progress_acked = fs.acked;
                        fs.progress_at = now;
                    }
                    if (now - fs.progress_at.value_or(f.admitted) > st.knobs.stall_time) fs.stalled = true;
                }
                const bool complete = fs.acked == fs.trunks.size();
                all_finished = all_finished && (fs.stalled || complete);
                all_acked = all_acked && complete;
            }
            const bool newest = fi + 1 == st.in_flight.size();
            auto limit = st.knobs.resend_deadline;
            if (newest && st.queue.empty()) limit = std::max(limit, pacing_deadline_floor(tx_rate, f.size()));
            const auto network = now - f.admitted;
            const auto queue_wait = f.admitted - f.queued;
            const auto e2e = f.captured ? now - *f.captured : network + queue_wait;
            const auto retx = st.retransmissions - f.retransmissions_at_admission;
            if (network > limit) {
                if (auto l = log())
                    l->warn(
                        "video frame {} (stream {}) exceeded resend deadline, dropping (size={}, "
                        "queue={:.1f}ms, "
                        "net_deadline_exceeded, e2e={:.1f}ms, retx={})",
                        f.number, id, f.size(), ms(queue_wait), ms(e2e), retx);
                state.emit(event::FrameDropped{id, f.number, retx});
                drop_mark = true;
            } else if (!sessions.empty() && any && all_finished) {
                if (all_acked) {
                    if (auto l = log()) {
                        l->trace("video frame {} (stream {}) delivered in {:.1f}ms", f.number, id,
                                 ms(network));
                        if (::quarn::common::latency::screen_perf_log_enabled())
                            trace_delivered(id, f, e2e, retx);
                    }
                    state.emit(event::FrameDelivered{id, network, queue_wait, e2e, retx, f.trunks, f.number});
                } else {
                    if (auto l = log()) {
                        std::string partial;
                        for (auto* s : sessions) {
                            const auto& frames = s->subscriptions[id];
                            const auto it = frames.find(f.number);
                            if (it == frames.end() || it->second.acked == it->second.trunks.size()) continue;
                            if (!partial.empty()) partial += ", ";
                            partial += fmt::format("{} acked {}/{}", to_string(s->peer), it->second.acked,
                                                   it->second.trunks.size());
                        }
                        l->info("video frame {} (stream {}) completed without full ACKs after {:.1f}ms ({})",
                                f.number, id, ms(network), partial);
                    }
                    state.emit(event::FrameDropped{id, f.number, retx});
                    drop_mark = true;
                }
            } else {
                ++fi;
                continue;
            }
            drop_frame_sessions(id, f.number);
            st.in_flight.erase(st.in_flight.begin() + static_cast<std::ptrdiff_t>(fi));
        }
        // 3. Nothing behind a dropped frame decodes until the next keyframe.
        if (drop_mark) {
            const auto before = st.queue.size();
            std::erase_if(st.queue, [](const QueuedFrame& q) { return !is_idr_annexb(q.bytes); });
            if (const auto purged = before - st.queue.size(); purged > 0)
                if (auto l = log())
                    l->info(
                        "purged {} queued frame(s) behind a dropped frame (stream {}); reference chain "
                        "restarts at "
                        "the next IDR",
                        purged, id);
        }
        // 4. A keyframe waiting makes older frames in flight pointless.
        if (!st.queue.empty() && !st.in_flight.empty() && is_idr_annexb(st.queue.front().bytes)) {
            if (auto l = log())
                l->info(
                    "new IDR superseded {} older in-flight frame(s) on stream {}; stopped their "
                    "retransmissions "
                    "without requesting another IDR",
                    st.in_flight.size(), id);
            for (const auto& f : st.in_flight)
                drop_frame_sessions(id, f.number);
            st.in_flight.clear();
        }
        // 5. Admission.
        if (!sessions.empty()) {
            std::size_t window = std::max<std::uint64_t>(state.config.frames_in_flight, 1);
            bool old_viewer = false;
            for (auto* s : sessions) {
                if (s->version <= 5) window = 1;
                old_viewer = old_viewer || s->version <= 4;
            }
            const auto wall_now = std::chrono::system_clock::now();
            while (st.in_flight.size() < window && !st.queue.empty()) {
                // A frame number at the lease waits until the file reserves more.
                if (state.frame_lease && st.frame_counter + std::uint64_t{1} >= *state.frame_lease) break;
                auto q = std::move(st.queue.front());
                st.queue.pop_front();
                InFlightFrame f;
                f.number = ++st.frame_counter;
                if (!old_viewer) {
                    const auto queued_us = wall_of(q.queued, now, wall_now);
                    std::copy_n("VTTM", 4, f.prefix.begin());
                    wire::store(f.prefix.data() + 4,
                                q.captured ? wall_of(*q.captured, now, wall_now) : queued_us);
                    wire::store(f.prefix.data() + 12, queued_us);
                    wire::store(f.prefix.data() + 20, wall_micros(wall_now));
                    f.prefix_len = kTimingPrefix;
                }
                f.bytes = std::move(q.bytes);
                f.trunks = static_cast<std::uint32_t>((f.size() + kTrunkBytes - 1) / kTrunkBytes);
                f.admitted = now;
                f.queued = q.queued;
                f.captured = q.captured;
                f.retransmissions_at_admission = st.retransmissions;
                for (auto* s : sessions)
                    s->subscriptions[id].try_emplace(f.number, f.trunks);
                if (::quarn::common::latency::screen_perf_log_enabled())
                    if (auto l = log())
                        l->info("tx video frame stream={} no={} size={} fnv={:016x}", id, f.number, f.size(),
                                fnv1a64(f.bytes));
                st.in_flight.push_back(std::move(f));
            }
        }
        // 6.
        send_trunks(id, st, sessions);
    }

    // The performance log's account of a delivered frame: where its time went.
    void trace_delivered(std::uint16_t id, const InFlightFrame& f, nanoseconds e2e, std::uint64_t retx) {
        auto l = log();
        if (!l) return;
        const auto queue = f.admitted - f.queued;
        const auto first = f.first_send.value_or(f.admitted);
        const auto last = f.last_first_send.value_or(first);
        const auto window = first - f.admitted, wire = last - first, ack_tail = now - last;
        l->info(
            "ack video frame stream={} no={} size={} trunks={} queue={:.3f}ms window={:.3f}ms wire={:.3f}ms "
            "ack_tail={:.3f}ms net={:.3f}ms e2e={:.3f}ms retx={}{}",
            id, f.number, f.size(), f.trunks, ms(queue), ms(window), ms(wire), ms(ack_tail),
            ms(now - f.admitted), ms(e2e), retx, e2e > nanoseconds(16'666'667) ? " SLOW(>16.6ms)" : "");
        if (e2e > std::chrono::milliseconds(50))
            l->warn(
                "SLOW_FRAME stream={} no={} size={} trunks={} queue={:.3f}ms window={:.3f}ms wire={:.3f}ms "
                "ack_tail={:.3f}ms e2e={:.3f}ms retx={}",
                id, f.number, f.size(), f.trunks, ms(queue), ms(window), ms(wire), ms(ack_tail), ms(e2e),
                retx);
    }

    void send_trunks(std::uint16_t id, StreamState& st, const std::vector<Session*>& sessions) {
        for (const bool first_pass : {true, false}) {
            for (auto& f : st.in_flight) {
                for (auto* s : sessions) {
                    if (budget == 0) return;
                    auto& fs = s->subscriptions[id].try_emplace(f.number, f.trunks).first->second;
                    if (fs.stalled) continue;
                    // A trunk nobody reported lost (the last of a frame, say) is sent again before the
                    // frame counts as stalled: the time-out stays within half the stall time.
                    const auto rto_max =
                        std::max(std::min(st.knobs.rto_max, st.knobs.stall_time / 2), st.knobs.rto_min);
                    const auto rto = std::clamp(2 * s->srtt, st.knobs.rto_min, rto_max);
                    const auto nack_gap = std::clamp(s->srtt, st.knobs.rto_min, st.knobs.rto_max) / 2;
                    if (first_pass) {
                        // First transmissions go in order: everything before the cursor has left.
                        for (std::size_t i = fs.next_unsent; i < fs.trunks.size() && budget > 0; ++i) {
                            const bool group_end = (i + 1) % kParityGroup == 0 || i + 1 == fs.trunks.size();
                            if (group_end && budget < 2)
                                return;  // the group's last trunk waits for its parity's unit
                            send_trunk(id, f, *s, fs, i);
                            fs.next_unsent = static_cast<std::uint32_t>(i + 1);
                            if (group_end) send_parity(id, f, *s, fs, i);
                        }
                        continue;
                    }
                    const std::size_t sent_blocks = (fs.next_unsent + kAckBlock - 1) / kAckBlock;
                    for (std::size_t b = 0; b < sent_blocks && budget > 0; ++b) {
                        const auto& block = fs.block_send[b];
                        const bool block_due = !block || now - *block >= rto;
                        // Without a loss report only a block whose last first transmission is a time-out
                        // old can hold a trunk that is due.
                        if (fs.lost == 0 && !block_due) continue;
                        const std::size_t end = std::min<std::size_t>(fs.next_unsent, (b + 1) * kAckBlock);
                        for (std::size_t i = b * kAckBlock; i < end && budget > 0; ++i) {
                            auto& t = fs.trunks[i];
                            if (t.acked || t.transmissions == 0) continue;
                            const bool send = t.lost ? t.transmissions == 1 || now - *t.last_send >= nack_gap
                                                     : block_due && now - *t.last_send >= rto;
                            if (send) send_trunk(id, f, *s, fs, i);
                        }
                    }
                }
            }
        }
    }

    void send_trunk(std::uint16_t id, InFlightFrame& f, Session& s, FrameSession& fs, std::size_t i) {
        auto& t = fs.trunks[i];
        if (t.transmissions > 0) {
            auto& c = s.retransmits[id];
            ++c.all;
            ++(t.lost ? c.after_loss : c.after_timeout);
            ++fs.repeat_transmissions;
            ++state.streams.at(id).retransmissions;
        } else {
            ++fs.first_transmissions;
            fs.block_send[i / kAckBlock] = now;
            if (!f.first_send) f.first_send = now;
            f.last_first_send = now;
            if (!fs.first_send) fs.first_send = now;
        }
        if (!t.sealed) {
            const std::size_t from = i * kTrunkBytes;
            const std::size_t to = std::min(f.size(), from + kTrunkBytes);
            // Only a trunk that holds prefix bytes needs assembling; the others are slices of the frame.
            std::array<std::uint8_t, kTrunkBytes> joined;
            std::span<const std::uint8_t> payload;
            if (from < f.prefix_len) {
                f.copy(from, to - from, joined.data());
                payload = std::span(joined).first(to - from);
            } else {
                payload = std::span(f.bytes).subspan(from - f.prefix_len, to - from);
            }
            t.sealed =
                record_v4(s,
                          {static_cast<std::uint8_t>(PacketType::Video), id,
                           static_cast<std::uint16_t>(f.trunks), static_cast<std::uint16_t>(i), f.number},
                          payload);
        }
        t.last_send = now;
        fs.last_send = now;
        ++t.transmissions;
        if (t.lost) --fs.lost;
        t.lost = false;
        push(s, *t.sealed);
        --budget;
    }

    void send_parity(std::uint16_t id, const InFlightFrame& f, Session& s, const FrameSession& fs,
                     std::size_t last) {
        const std::size_t start = last / kParityGroup * kParityGroup;
        std::array<std::uint8_t, kParityBody> body{};
        for (std::size_t i = start; i <= last; ++i) {
            if (!fs.trunks[i].sealed) return;
            const auto& d = *fs.trunks[i].sealed;
            for (std::size_t k = crypto::kEnvelopeHeaderLen;
                 k < d.size() && k - crypto::kEnvelopeHeaderLen < kParityBody; ++k)
                body[k - crypto::kEnvelopeHeaderLen] ^= d[k];
        }
        crypto::Bytes payload;
        payload.reserve(10 + kParityBody);
        wire::append(payload, static_cast<std::uint16_t>(start));
        wire::append(payload, static_cast<std::uint16_t>(last + 1 - start));
        wire::append(payload, static_cast<std::uint16_t>(kParityBody));
        wire::append(payload, static_cast<std::uint32_t>(f.size()));
        payload.insert(payload.end(), body.begin(), body.end());
        push(s, record_v4(s,
                          {static_cast<std::uint8_t>(PacketType::FecParity), id,
                           static_cast<std::uint16_t>(f.trunks),
                           static_cast<std::uint16_t>(start / kParityGroup), f.number},
                          payload));
        --budget;
    }

    void statistics(std::uint32_t sent, std::uint64_t retx_before) {
        auto& p = state.pacing;
        const std::uint64_t retransmitted =
            std::min<std::uint64_t>(retransmissions_of(state) - retx_before, sent);
        p.sent_total += sent;
        p.retransmitted_total += retransmitted;
        if (!p.snapshot_at) p.snapshot_at = now;
        if (now - *p.snapshot_at >= 5s) {
            const auto s = p.sent_total - p.snapshot_sent;
            const auto r = p.retransmitted_total - p.snapshot_retransmitted;
            p.retransmission_ratio =
                s == 0 ? 0.0f : std::min(1.0f, static_cast<float>(r) / static_cast<float>(s));
            p.snapshot_sent = p.sent_total;
            p.snapshot_retransmitted = p.retransmitted_total;
            p.snapshot_at = now;
        }
        if (sent > retransmitted) {
            if (!p.burst_start) p.burst_start = now;
            p.burst_bits += kPacingUnitBits * (sent - retransmitted);
        } else if (p.burst_start) {
            const auto span = (now - *p.burst_start).count();
            if (span > 0) {
                const auto rate =
                    static_cast<std::uint64_t>(static_cast<unsigned __int128>(p.burst_bits) * 1'000'000'000u /
                                               static_cast<std::uint64_t>(span));
                p.first_tx_bps = p.first_tx_bps == 0 ? rate : p.first_tx_bps / 4 * 3 + rate / 4;
            }
            p.burst_bits = 0;
            p.burst_start.reset();
        }
    }

    void keepalives() {
        for (auto& [peer, s] : state.sessions) {
            if (!s.active || now - s.last_keepalive < state.config.keepalive_interval) continue;
            s.last_keepalive = now;
            crypto::Bytes payload(12, 0);
            wire::append(payload, static_cast<std::uint32_t>(
                                      std::chrono::duration_cast<std::chrono::microseconds>(s.srtt).count()));
            push(s, record_v4(
                        s, {static_cast<std::uint8_t>(PacketType::Keepalive), 0, 0, 0, ++s.keepalive_counter},
                        payload));
        }
    }

    void commands() {
        for (auto& [peer, s] : state.sessions) {
            if (!s.active) continue;
            auto& c = s.command_in_flight;
            if (c && now - c->first_sent > kCommandGiveUp) {
                if (auto l = log()) l->warn("discarding unacked server command {}", c->number);
                c.reset();
            }
            if (c && now - c->last_sent >= kCommandResend) {
                c->last_sent = now;
                push(s, command_packet(s, *c));
            }
            if (!c && !s.commands.empty()) {
                c = std::move(s.commands.front());
                s.commands.pop_front();
                c->number = ++s.command_sent_no;
                c->first_sent = c->last_sent = now;
                // The clock-sync answer carries the time it actually leaves.
                if (c->type == static_cast<std::uint8_t>(PacketType::CmdPong) && c->payload.size() == 26)
                    wire::store(c->payload.data() + 18, wall_micros(std::chrono::system_clock::now()));
                if (auto l = log()) l->trace("server command -> send");
                push(s, command_packet(s, *c));
            }
        }
    }

    void cursors() {
        for (auto& [peer, s] : state.sessions) {
            if (!s.active) {
                continue;
            }
            for (const auto& [stream, pos] : s.pending_cursor)
                push(s, record_v4(s,
                                  {static_cast<std::uint8_t>(PacketType::CursorPos), stream, 0, 0,
                                   ++s.cursor_counter},
                                  pos.encode()));
            s.pending_cursor.clear();
        }
    }

    void clipboard() {
        for (auto& [peer, s] : state.sessions) {
            s.clipboard_in.expire(now);
            std::erase_if(s.clipboard_out, [&](OutgoingTransfer& t) {
                const auto acked = static_cast<std::size_t>(std::count(t.acked.begin(), t.acked.end(), true));
                if (acked > t.acked_seen) {
                    t.acked_seen = acked;
                    t.progressed = now;
                }
                return acked == t.acked.size() || now - t.progressed >= kClipboardGiveUp;
            });
            for (auto& t : s.clipboard_out) {
                const auto first = static_cast<std::size_t>(std::find(t.acked.begin(), t.acked.end(), false) -
                                                            t.acked.begin());
                for (std::size_t i = first; i < t.chunks.size() && i < first + kClipboardWindow; ++i) {
                    if (t.acked[i] || (t.sent[i] && now - *t.sent[i] < kClipboardResend)) continue;
                    t.sent[i] = now;
                    push(s, t.chunks[i]);
                }
            }
        }
    }

    bool work_pending() const {
        for (const auto& [id, st] : state.streams)
            if (!st.queue.empty() || !st.in_flight.empty()) return true;
        // Commands, cursor positions and clipboard chunks go only to active sessions: a session still in
        // its handshake holds work that waits for its start.
        for (const auto& [peer, s] : state.sessions)
            if (s.active && (!s.clipboard_out.empty() || (!s.commands.empty() && !s.command_in_flight) ||
                             !s.pending_cursor.empty()))
                return true;
        return false;
    }

    nanoseconds idle_wait() const {
        auto earliest = now + 1s;
        for (const auto& [id, st] : state.streams)
            if (!st.queue.empty())
                earliest = std::min(earliest, st.queue.front().queued + st.knobs.resend_deadline);
        for (const auto& [peer, s] : state.sessions) {
            earliest = std::min(earliest, s.last_heard + state.config.session_timeout);
            // Keep-alives and commands go to active sessions only: an inactive one's would be due at
            // once for ever, and the loop would spin until the session timed out.
            if (!s.active) continue;
            earliest = std::min(earliest, s.last_keepalive + state.config.keepalive_interval);
            if (s.command_in_flight) {
                earliest = std::min(earliest, s.command_in_flight->last_sent + kCommandResend);
                earliest = std::min(earliest, s.command_in_flight->first_sent + kCommandGiveUp);
            }
        }
        return std::max(earliest - now, nanoseconds::zero());
    }
};

}  // namespace

void Wake::notify() {
    {
        std::lock_guard lock(mutex_);
        token_ = true;
    }
    cv_.notify_one();
}

void Wake::wait_for(nanoseconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return token_; });
    token_ = false;
}

std::uint64_t pacing_target_bps(const ServerState& s) {
    if (s.config.pacing_target_bps != 0) return s.config.pacing_target_bps;
    std::uint64_t sum = 0;
    for (const auto& [id, st] : s.streams)
        sum += st.pacing_bps;
    const float ratio = std::clamp(s.pacing.retransmission_ratio, 0.0f, 1.0f);
    const std::uint64_t factor =
        std::min<std::uint64_t>(12500 + static_cast<std::uint64_t>(ratio * 10000), 22500);
    const auto target = static_cast<std::uint64_t>(static_cast<unsigned __int128>(sum) * factor / 10000);
    return std::max(target, s.config.pacing_floor_bps);
}

nanoseconds pacing_packet_interval(std::uint64_t bps) {
    if (bps == 0) return nanoseconds::zero();
    const auto ns = static_cast<std::int64_t>(kPacingUnitBits * 1'000'000'000ull / bps);
    if (bps > kPacingUnitBits && ns < 2) return nanoseconds(1);
    return nanoseconds(ns);
}

std::uint32_t pacing_burst(nanoseconds interval) {
    if (interval <= nanoseconds::zero()) return kMinBurst;
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(kBurstWindow / interval, kMinBurst, kMaxDatagramsPerPass));
}

nanoseconds pacing_deadline_floor(std::uint64_t bps, std::size_t bytes) {
    if (bps == 0) return nanoseconds::zero();
    const auto ns =
        static_cast<std::int64_t>(static_cast<unsigned __int128>(bytes) * 8 * 1'000'000'000u / bps);
    return 2 * nanoseconds(ns) + 100ms;
}

std::uint64_t first_tx_bps(const ServerState& s) {
    return s.pacing.first_tx_bps != 0 ? s.pacing.first_tx_bps : pacing_target_bps(s);
}

crypto::Bytes disconnect_packet(Session& session) {
    return record_v4(
        session, {static_cast<std::uint8_t>(PacketType::Disconnect), 0, 0, 0, session.command_sent_no + 1},
        {});
}

namespace {

bool leases_low(const ServerState& state) {
    for (const auto& [peer, s] : state.sessions)
        if (s.seq_lease && s.v7 && s.v7->next_seq_pn + state.config.seq_lease_block / 2 >= *s.seq_lease)
            return true;
    if (state.frame_lease)
        for (const auto& [id, st] : state.streams)
            if (std::uint64_t{st.frame_counter} + state.config.frame_lease_block / 2 >= *state.frame_lease)
                return true;
    return false;
}

void ask_lease_renewal(ServerState& state, Clock::time_point now) {
    if (state.lease_renewal_asked && now - *state.lease_renewal_asked < kLeaseRenewalRetry) return;
    if (!leases_low(state)) return;
    state.lease_renewal_asked = now;
    state.emit(event::LeaseLow{});
}

}  // namespace

PassResult send_pass(ServerState& state, Clock::time_point& anchor, Clock::time_point now) {
    std::lock_guard lock(state.mutex);
    PassResult result;
    Pass pass{state, now, result.datagrams};
    // 2. Budget.
    const auto rate = pacing_target_bps(state);
    const auto interval = pacing_packet_interval(rate);
    if (rate == 0) {
        pass.budget = kMinBurst;
    } else if (anchor > now) {
        pass.budget = 0;
    } else {
        const std::uint32_t burst = pacing_burst(interval);
        if (now - anchor > burst * interval) anchor = now - burst * interval;
        pass.budget =
            static_cast<std::uint32_t>(std::min<std::int64_t>((now - anchor) / interval + 1, burst));
    }
    const auto budget = pass.budget;
    // 3.
    std::erase_if(state.hs2_cache, [&](const auto& e) { return e.second.expires <= now; });
    const auto tx_rate = first_tx_bps(state);
    const auto retx_before = retransmissions_of(state);
    // 4, 5.
    pass.expire_sessions();
    // 6.
    for (auto& [id, st] : state.streams)
        pass.process_stream(id, st, tx_rate);
    const auto used = budget - pass.budget;
    result.video_sent = used;
    // 7.
    pass.statistics(used, retx_before);
    // 9 to 12.
    pass.keepalives();
    pass.commands();
    pass.cursors();
    pass.clipboard();
    ask_lease_renewal(state, now);
    // 13.
    if (rate != 0 && used > 0) anchor += interval * used;
    // 14, 16. A pass that stopped before its budget ran out had nothing more to send: the next one is
    // due when something arrives (the wake) or a retransmission may be (500 us), not at once, which
    // would spin while frames wait for their acknowledgements.
    if (pass.work_pending()) {
        result.wait = used < budget ? nanoseconds(500us)
                                    : std::clamp(anchor - now, nanoseconds::zero(), nanoseconds(500us));
    } else {
        result.wait = pass.idle_wait();
    }
    return result;
}

void send_loop(ServerState& state, Wake& wake, const std::atomic<bool>& stop, const Transmit& transmit) {
    ::quarn::common::async::set_current_thread_name("quarn-screen-server-send");
    auto anchor = Clock::now();
    while (!stop.load()) {
        auto pass = send_pass(state, anchor, Clock::now());
        if (!pass.datagrams.empty()) transmit(pass.datagrams);
        if (stop.load()) break;
        if (pass.wait <= nanoseconds::zero()) {
            std::this_thread::yield();
        } else {
            wake.wait_for(pass.wait);
        }
    }
}

}  // namespace quarn::screen::common::server
