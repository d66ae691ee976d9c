#include "screen/client/pipeline_stats.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "common/latency.hpp"
#include "common/logging.hpp"
#include "screen/transport/client/receive.hpp"

namespace quarn::screen::client {
namespace {

using namespace std::chrono_literals;

std::uint64_t us(Clock::duration d) {
    const auto n = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}
std::uint64_t sub0(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}
double ms(std::uint64_t micros) {
    return static_cast<double>(micros) / 1000.0;
}

}  // namespace

void PipelineStats::note_input(Clock::time_point now) {
    std::lock_guard lock(input_mutex_);
    last_input_ = now;
}

void PipelineStats::note_arrival(Clock::time_point completed) {
    std::lock_guard lock(arrivals_mutex_);
    arrivals_.push_back(completed);
    while (arrivals_.size() > kMaxArrivals || (arrivals_.size() > 1 && completed - arrivals_.front() > 5s))
        arrivals_.pop_front();
}

double PipelineStats::cadence(Clock::time_point now) {
    std::lock_guard lock(arrivals_mutex_);
    while (!arrivals_.empty() && now - arrivals_.front() > 5s)
        arrivals_.pop_front();
    if (arrivals_.size() < 2) return 0;
    const double secs = std::chrono::duration<double>(arrivals_.back() - arrivals_.front()).count();
    return secs > 0 ? static_cast<double>(arrivals_.size() - 1) / secs : 0;
}

void PipelineStats::set_clock(std::int64_t offset_us, std::uint64_t rtt_us, bool synced) {
    std::lock_guard lock(clock_mutex_);
    clock_ = {offset_us, rtt_us, synced};
}

PipelineStats::ClockCopy PipelineStats::clock() const {
    std::lock_guard lock(clock_mutex_);
    return clock_;
}

std::optional<RenderLegs> PipelineStats::last_legs() const {
    std::lock_guard lock(legs_mutex_);
    return legs_;
}

std::uint64_t PipelineStats::window_frames() const {
    std::lock_guard lock(window_mutex_);
    return window_.frames;
}

void PipelineStats::record_rendered(const FrameMeta& m, Clock::time_point r) {
    rendered.fetch_add(1, std::memory_order_relaxed);
    const std::uint32_t old = last_rendered_.exchange(m.number);
    if (any_rendered_.exchange(true)) {
        const std::uint32_t d = m.number - old;
        if (d >= 2 && d < (1u << 30)) skipped.fetch_add(d - 1, std::memory_order_relaxed);
    }
    raise(max_decode_to_render, us(r - m.decoded));
    raise(max_end_to_end, us(r - m.completed));
    if (!m.timing) return;

    const auto c = m.timing->captured_us, e = m.timing->queued_us, s = m.timing->sent_us;
    const std::uint64_t now = common::client::system_time_us();
    const ClockCopy sync = clock();
    const std::int64_t g = sync.synced ? sync.offset_us : 0;
    auto minus_offset = [g](std::uint64_t v) {
        const std::int64_t x = static_cast<std::int64_t>(v) - g;
        return x > 0 ? static_cast<std::uint64_t>(x) : std::uint64_t{0};
    };
    RenderLegs legs;
    legs.capture_to_encode = sub0(e, c);
    legs.encode_to_send = sub0(s, e);
    legs.network = minus_offset(sub0(m.arrival_us, s));
    legs.receive_to_decode = us(m.decoded - m.completed);
    legs.decode_to_render = us(r - m.decoded);
    legs.capture_to_render = minus_offset(sub0(now, c));
    {
        std::lock_guard lock(legs_mutex_);
        legs_ = legs;
    }

    std::lock_guard lock(window_mutex_);
    RenderWindow& w = window_;
    if (w.frames > 0 && w.last_number == m.number) return;
    w.last_number = m.number;
    {
        std::lock_guard input(input_mutex_);
        if (last_input_ && r >= *last_input_ && r - *last_input_ <= 1s) {
            const std::uint64_t d = us(r - *last_input_);
            ++w.input_n;
            w.input_sum += d;
            w.input_max = std::max(w.input_max, d);
        }
    }
    if (w.frames == 0) w.start = r;
    ++w.frames;
    w.c2r_sum += legs.capture_to_render;
    w.c2r_min = std::min(w.c2r_min, legs.capture_to_render);
    w.c2r_max = std::max(w.c2r_max, legs.capture_to_render);
    w.c2e_sum += legs.capture_to_encode;
    w.e2s_sum += legs.encode_to_send;
    w.r2d_sum += legs.receive_to_decode;
    w.d2r_sum += legs.decode_to_render;
    w.net_sum += legs.network;
    w.net_min = std::min(w.net_min, legs.network);
    w.net_max = std::max(w.net_max, legs.network);

    if (!::quarn::common::latency::screen_perf_log_enabled() || !w.start || r - *w.start < 5s) return;
    const double n = static_cast<double>(w.frames);
    const std::string sync_text =
        sync.synced ? fmt::format(" | sync off {:+.1f}ms rtt {:.1f}ms (corrected)",
                                  static_cast<double>(sync.offset_us) / 1000.0, ms(sync.rtt_us))
                    : std::string(" | sync none (legs include clock skew)");
    const std::string input_text =
        w.input_n > 0
            ? fmt::format(" | input>draw avg {:.1f} max {:.1f}ms (n={})",
                          ms(w.input_sum) / static_cast<double>(w.input_n), ms(w.input_max), w.input_n)
            : std::string();
    if (auto l = ::quarn::common::logger_for("quarn_screen_client::stats"))
        l->info(
            "[capture→draw 5s] frames={} avg={:.1f}ms min={:.1f}ms max={:.1f}ms | avg cap>enc {:.1f}ms "
            "enc>snd {:.1f}ms rcv>dec {:.1f}ms dec>drw {:.1f}ms | net snd>rcv min {:.1f} avg {:.1f} max "
            "{:.1f}ms{}{}",
            w.frames, ms(w.c2r_sum) / n, ms(w.c2r_min), ms(w.c2r_max), ms(w.c2e_sum) / n, ms(w.e2s_sum) / n,
            ms(w.r2d_sum) / n, ms(w.d2r_sum) / n, ms(w.net_min), ms(w.net_sum) / n, ms(w.net_max), sync_text,
            input_text);
    w = RenderWindow{};
    w.start = r;
}

void ClockSync::on_pong(const common::client::event::Pong& p, std::uint64_t t4, Clock::time_point now,
                        PipelineStats& stats) {
    bool matched = false;
    {
        std::lock_guard lock(probes_mutex);
        auto it = std::find_if(outstanding.begin(), outstanding.end(),
                               [&](const Probe& probe) { return probe.sequence == p.sequence; });
        if (it != outstanding.end() && it->wall_us == p.client_us) {
            outstanding.erase(it);
            matched = true;
        }
    }
    std::lock_guard lock(samples_mutex);
    if (matched) {
        ++answered;
        std::erase_if(samples, [&](const Sample& s) { return now - s.at >= 10s; });
        const std::int64_t t1 = static_cast<std::int64_t>(p.client_us);
        const std::int64_t t2 = static_cast<std::int64_t>(p.server_receive_us);
        const std::int64_t t3 = static_cast<std::int64_t>(p.server_send_us);
        const std::int64_t t4s = static_cast<std::int64_t>(t4);
        const std::int64_t rtt = (t4s - t1) - (t3 - t2);
        const std::int64_t offset = -(((t3 - t1) + (t2 - t4s)) / 2);
        samples.push_back({rtt > 0 ? static_cast<std::uint64_t>(rtt) : 0, offset, now});
        const Sample* best = &samples.front();
        for (const Sample& s : samples)
            if (s.rtt_us < best->rtt_us) best = &s;
        offset_us = best->offset_us;
        rtt_us = best->rtt_us;
        synced = true;
    }
    stats.set_clock(offset_us, rtt_us, synced);
}

std::size_t ClockSync::recent_samples(Clock::time_point now) {
    {
        std::lock_guard lock(probes_mutex);
        std::erase_if(outstanding, [&](const Probe& p) { return now - p.sent > 2s; });
    }
    std::lock_guard lock(samples_mutex);
    return static_cast<std::size_t>(
        std::count_if(samples.begin(), samples.end(), [&](const Sample& s) { return now - s.at < 10s; }));
}

bool ClockSync::probe_due(Clock::time_point now) {
    const std::size_t recent = recent_samples(now);
    std::lock_guard lock(last_probe_mutex);
    if (!last_probe) return true;
    const auto since = now - *last_probe;
    return since >= 1s || (recent < 8 && since >= 30ms);
}

std::uint16_t ClockSync::begin_probe(std::uint64_t wall_us, Clock::time_point now) {
    const std::uint16_t seq = next_sequence.fetch_add(1);
    {
        std::lock_guard lock(probes_mutex);
        std::erase_if(outstanding, [&](const Probe& p) { return now - p.sent > 2s; });
        outstanding.push_back({seq, wall_us, now});
    }
    {
        std::lock_guard lock(last_probe_mutex);
        last_probe = now;
    }
    probes_sent.fetch_add(1);
    return seq;
}

}  // namespace quarn::screen::client
