// The forwarding thread: streaming events become control events, and the per-frame statistics are
// summed into windows of at least 5 s that are sent once an encoder has reported in them.

#include <spdlog/spdlog.h>

#include "screen/server/ctl/server.hpp"
#include "screen/server/logging.hpp"

namespace quarn::screen::server::ctl {

namespace {

namespace sc = screen_ctl;
using namespace std::chrono_literals;

// Sums and counts for one statistics window; averages are taken only when it is sent. `start` uses
// the steady clock, so a change of the wall clock can't stretch or cut a window.
struct Window {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::uint64_t frames = 0;
    std::uint64_t access_units = 0;
    std::uint64_t pickup_us = 0;
    std::uint64_t encode_us = 0;
    std::uint64_t delivered = 0;
    std::uint64_t dropped = 0;
    double net_ms = 0;
};

std::vector<std::string> address_texts(const std::vector<Endpoint>& peers) {
    std::vector<std::string> out;
    out.reserve(peers.size());
    for (const auto& p : peers)
        out.push_back(common::server::to_string(p));
    return out;
}

void send_event(CtlState& state, sc::Event event) {
    broadcast(state, sc::Frame(std::move(event)));
}

}  // namespace

// `window` is local to this thread, so the sums need no lock. Leaving the loop, through `stopping`
// or closed events, discards whatever the unfinished window holds.
void event_forwarder(CtlState& state) {
    const auto log = logging::log();
    Window window;
    while (!state.stopping.load()) {
        // The short wait lets the loop look at `stopping` again when nothing happens. A result
        // that is neither closed nor an event skips the visit but still reaches the window check
        // below, so a due window needs no further event to be sent.
        auto next = state.backend->next_event(200ms);
        if (std::holds_alternative<EventsClosed>(next)) return;
        if (auto* event = std::get_if<StreamingEvent>(&next)) {
            std::visit(
                [&](auto& e) {
                    using T = std::decay_t<decltype(e)>;
                    namespace se = streaming_event;
                    if constexpr (std::is_same_v<T, se::StreamStarted>) {
                        {
                            // Clears any name stored under this id, so a starting stream doesn't
                            // show an earlier one's encoder before its own EncoderReady arrives.
                            // The inner scope frees the mutex before the broadcast.
                            std::lock_guard lock(state.encoder_names_mutex);
                            state.encoder_names.erase(e.stream);
                        }
                        send_event(state, sc::event::StreamStarted{e.stream, e.source});
                    } else if constexpr (std::is_same_v<T, se::StreamStopped>) {
                        {
                            std::lock_guard lock(state.encoder_names_mutex);
                            state.encoder_names.erase(e.stream);
                        }
                        send_event(state, sc::event::StreamStopped{e.stream});
                    } else if constexpr (std::is_same_v<T, se::EncoderReady>) {
                        if (log)
                            log->info("[event] encoder ready stream_id={} encoder={}", e.stream, e.encoder);
                        // The encoder's name is stored and logged but not broadcast; other control
                        // threads read it from the shared map, hence the lock.
                        std::lock_guard lock(state.encoder_names_mutex);
                        state.encoder_names[e.stream] = e.encoder;
                    } else if constexpr (std::is_same_v<T, se::PipelineError>) {
                        if (log) log->warn("pipeline error: {}", e.message);
                        send_event(state, sc::event::StreamError{"", e.message});
                    } else if constexpr (std::is_same_v<T, se::EncoderStats>) {
                        // `frames` grows only here, so it is encoder samples that make a window
                        // ready to send and that the pickup and encode averages divide by.
                        ++window.frames;
                        window.pickup_us += e.sample.pickup_us;
                        window.encode_us += e.sample.encode_us;
                        window.access_units += e.sample.access_units;
                    } else if constexpr (std::is_same_v<T, se::NetworkReport>) {
                        ++window.delivered;
                        window.net_ms += std::chrono::duration<double, std::milli>(e.network).count();
                    } else if constexpr (std::is_same_v<T, se::FrameDropReport>) {
                        ++window.dropped;
                    } else if constexpr (std::is_same_v<T, se::CaptureStats>) {
                        // Adds access units without counting a frame, so capture statistics alone
                        // never complete a window.
                        window.access_units += e.access_units;
                    } else if constexpr (std::is_same_v<T, se::ClientConnected>) {
                        const auto addr = common::server::to_string(e.peer);
                        if (log) log->info("[event] client connected addr={} label={}", addr, e.label);
                        send_event(state, sc::event::ClientConnected{addr, e.label});
                    } else if constexpr (std::is_same_v<T, se::ClientDisconnected>) {
                        const auto addr = common::server::to_string(e.peer);
                        if (log) log->info("[event] client disconnected addr={}", addr);
                        send_event(state, sc::event::ClientDisconnected{addr});
                    }
                },
                *event);
        }
        // Without encoder samples the window keeps running: its drops and network reports go out with
        // the first window that has frames.
        if (std::chrono::steady_clock::now() - window.start < 5s || window.frames == 0) continue;
        // `frames` is at least 1 here, which keeps the divisions valid. With 300 frames, 45,100 us
        // of pickup and 1,200,000 us of encoding, the pickup average is 150 us (whole-number
        // division) and the encode average 4.0 ms.
        sc::Stats stats;
        stats.frames = window.frames;
        stats.access_units = window.access_units;
        stats.avg_pickup_us = window.pickup_us / window.frames;
        stats.avg_encode_ms =
            static_cast<double>(window.encode_us) / static_cast<double>(window.frames) / 1000.0;
        stats.delivered = window.delivered;
        stats.dropped = window.dropped;
        // Averaged over network reports rather than frames, since the two counts are independent;
        // a window without any report gives 0 instead of dividing by zero.
        stats.avg_net_ms = window.delivered ? window.net_ms / static_cast<double>(window.delivered) : 0.0;
        stats.clients = address_texts(state.backend->clients());
        send_event(state, sc::Event(std::move(stats)));
        // Assigning a fresh Window clears the sums and also restarts the clock, because `start` is
        // initialised to the current time again.
        window = Window{};
    }
}

}  // namespace quarn::screen::server::ctl
