/*
 * Turns batches of input events into numbered datagrams and keeps one of them outstanding until it
 * is acknowledged or given up. queue_input builds the datagram and either hands it out through
 * `out` or parks it; promote_input_if_idle moves the next one up when the outstanding slot
 * empties, and input_timers repeats or abandons it. These three change ClientState and expect its
 * mutex to be held; enqueue_input takes the lock itself and sends after releasing it.
 */
#include "screen/transport/client/input_queue.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

#include "common/logging.hpp"

namespace quarn::screen::common::client {
namespace {

using packet::PacketType;

// The largest payload whose datagram still fits a UDP datagram: 65,507 bytes less the envelope (31) and
// the inner header (13).
constexpr std::size_t kMaxInputPayload = 65507 - crypto::kEnvelopeOverhead - packet::kInnerHeaderLen;

bool droppable(const InputEvent& e) {
    return std::holds_alternative<input::MouseMove>(e.value) ||
           std::holds_alternative<input::MouseMoveRelative>(e.value) ||
           std::holds_alternative<input::MouseMoveNormalized>(e.value) ||
           std::holds_alternative<input::MouseScroll>(e.value);
}

// A text of 65,535 bytes or a list of 65,535 usages still passes; one more fails the whole batch.
bool encodable(const InputEvent& e) {
    if (const auto* t = std::get_if<input::Text>(&e.value)) return t->text.size() < 65536;
    if (const auto* k = std::get_if<input::CompleteKeyState>(&e.value)) return k->usages.size() < 65536;
    return true;
}

// Adds in 64 bits and clamps to T's range, so a large merged movement stops at the limit instead
// of wrapping: with a 16-bit T, 32,000 + 1,000 gives 32,767.
template <typename T>
T saturating_add(T a, T b) {
    const auto sum = static_cast<std::int64_t>(a) + static_cast<std::int64_t>(b);
    return static_cast<T>(
        std::clamp<std::int64_t>(sum, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

std::chrono::nanoseconds resend_after(const ClientState& s) {
    return std::clamp<std::chrono::nanoseconds>(s.srtt, s.config.input_resend_min, s.config.input_resend_max);
}

}  // namespace

std::expected<void, Error> queue_input(ClientState& s, std::uint16_t stream,
                                       std::span<const InputEvent> events, Clock::time_point now,
                                       std::vector<Bytes>& out) {
    Bytes payload;
    for (const auto& e : events) {
        if (!encodable(e)) return std::unexpected(Error{Error::Kind::MalformedPacket});
        e.encode(payload);
    }
    // Both checks come before the counter moves, so a refused batch uses up no number and leaves
    // no gap.
    if (payload.size() > kMaxInputPayload) return std::unexpected(Error{Error::Kind::MalformedPacket});
    // all_of is true for an empty range, so the extra test keeps a packet without events from
    // counting as droppable. One event of another kind makes the whole packet undroppable.
    const bool can_drop = !events.empty() && std::all_of(events.begin(), events.end(), droppable);
    PendingInput p;
    p.number = ++s.input_counter;
    p.datagram = session_out(s, static_cast<std::uint8_t>(PacketType::Input), stream, p.number, payload);
    p.first_sent = p.last_sent = now;
    p.droppable = can_drop;
    if (!s.pending_input) {
        out.push_back(p.datagram);
        s.pending_input = std::move(p);
        return {};
    }
    // Only waiting packets are evicted, never the pending one. The oldest droppable packet goes
    // first; with none, the oldest of all is lost, so the queue stays within kInputQueueLimit.
    if (s.input_queue.size() >= kInputQueueLimit) {
        const auto victim = std::find_if(s.input_queue.begin(), s.input_queue.end(),
                                         [](const PendingInput& q) { return q.droppable; });
        if (victim != s.input_queue.end()) {
            s.input_queue.erase(victim);
        } else {
            if (auto l = ::quarn::common::logger_for("quarn_screen_client"))
                l->warn("input queue full; dropping oldest input packet no={}", s.input_queue.front().number);
            s.input_queue.pop_front();
        }
    }
    s.input_queue.push_back(std::move(p));
    return {};
}

std::expected<void, Error> enqueue_input(ClientState& state, const Endpoint& target, const Socket& socket,
                                         std::uint16_t stream, std::span<const InputEvent> events) {
    std::vector<Bytes> out;
    {
        std::lock_guard lock(state.mutex);
        if (auto r = queue_input(state, stream, events, Clock::now(), out); !r) return r;
    }
    for (const auto& d : out)
        if (auto r = socket.send_to(target, d); !r) return r;
    return {};
}

void promote_input_if_idle(ClientState& s, Clock::time_point now, std::vector<Bytes>& out) {
    if (s.pending_input || s.input_queue.empty()) return;
    auto p = std::move(s.input_queue.front());
    s.input_queue.pop_front();
    // The give-up time counts from this first transmission, not from the time spent waiting in the
    // queue.
    p.first_sent = p.last_sent = now;
    out.push_back(p.datagram);
    s.pending_input = std::move(p);
}

void input_timers(ClientState& s, Clock::time_point now, std::vector<Bytes>& out) {
    // Giving up runs first, so the packet promoted in its place is judged by the resend check
    // below on its own fresh times.
    if (s.pending_input && now - s.pending_input->first_sent > s.config.input_give_up) {
        if (auto l = ::quarn::common::logger_for("quarn_screen_client"))
            l->warn("discarding unacked input packet {}", s.pending_input->number);
        s.pending_input.reset();
        promote_input_if_idle(s, now, out);
    }
    if (s.pending_input && now - s.pending_input->last_sent >= resend_after(s)) {
        out.push_back(s.pending_input->datagram);
        s.pending_input->last_sent = now;
    }
}

bool accumulate(InputEvent& into, const InputEvent& next) {
    if (auto* a = std::get_if<input::MouseMove>(&into.value)) {
        // The comma operator assigns first and then returns true: the later absolute position
        // replaces the earlier one, whereas relative moves and scrolls are summed.
        if (const auto* b = std::get_if<input::MouseMove>(&next.value)) return *a = *b, true;
    } else if (auto* r = std::get_if<input::MouseMoveRelative>(&into.value)) {
        if (const auto* b = std::get_if<input::MouseMoveRelative>(&next.value)) {
            r->dx = saturating_add(r->dx, b->dx);
            r->dy = saturating_add(r->dy, b->dy);
            return true;
        }
    } else if (auto* n = std::get_if<input::MouseMoveNormalized>(&into.value)) {
        if (const auto* b = std::get_if<input::MouseMoveNormalized>(&next.value)) return *n = *b, true;
    } else if (auto* sc = std::get_if<input::MouseScroll>(&into.value)) {
        if (const auto* b = std::get_if<input::MouseScroll>(&next.value)) {
            sc->dx = saturating_add(sc->dx, b->dx);
            sc->dy = saturating_add(sc->dy, b->dy);
            return true;
        }
    }
    return false;
}

}  // namespace quarn::screen::common::client
