#include "screen/client/decode_loop.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/latency.hpp"
#include "common/logging.hpp"
#include "screen/client/annexb.hpp"
#include "screen/client/vui.hpp"
#include "screen/transport/client/receive.hpp"
#include "transport/limits.hpp"

namespace quarn::screen::client {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> log() {
    return ::quarn::common::logger_for("quarn_screen_client::decode");
}

std::uint64_t us(Clock::duration d) {
    const auto n = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}
double ms(std::uint64_t micros) {
    return static_cast<double>(micros) / 1000.0;
}

const char* matrix_name(vui::YuvMatrix m) {
    switch (m) {
        case vui::YuvMatrix::Bt709:
            return "Bt709";
        case vui::YuvMatrix::Bt2020:
            return "Bt2020";
        case vui::YuvMatrix::Bt601:
            break;
    }
    return "Bt601";
}

// The per-user private folder (0700, ours, not a link), created when missing.
std::optional<std::filesystem::path> private_folder() {
    const auto dir = transport::per_user_temp_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return std::nullopt;
    if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::nullopt;
    return dir;
}

}  // namespace

AccessUnitDump& AccessUnitDump::process() {
    static AccessUnitDump dump([] {
        const auto dir = private_folder();
        return dir ? *dir / fmt::format("quarn-dump-au-{}.h264", ::getpid()) : std::filesystem::path();
    }());
    return dump;
}

bool AccessUnitDump::write(std::span<const std::uint8_t> unit) {
    std::lock_guard lock(mutex_);
    const std::uint64_t n = count_++;
    if (n >= kUnits) return false;
    auto l = log();
    if (file_.empty()) {
        if (l) l->warn("AU dump to {} failed: {}", "(no private folder)", "the per-user folder is unusable");
        return false;
    }
    int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW;
    if (n == 0) {
        // The folder is private to this user: a leftover of an earlier process with this id goes.
        ::unlink(file_.c_str());
        flags |= O_CREAT | O_EXCL;
    } else {
        flags |= O_APPEND;
    }
    const int fd = ::open(file_.c_str(), flags, 0600);
    bool ok = fd >= 0;
    int error = ok ? 0 : errno;
    if (ok) {
        std::size_t done = 0;
        while (done < unit.size()) {
            const ssize_t w = ::write(fd, unit.data() + done, unit.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                error = errno;
                break;
            }
            done += static_cast<std::size_t>(w);
        }
        ::close(fd);
    }
    if (l) {
        if (ok)
            l->info("compressed AU dumped to {}", file_.string());
        else
            l->warn("AU dump to {} failed: {}", file_.string(), std::strerror(error));
    }
    return ok;
}

quarn::expected<std::unique_ptr<DecodeLoop>, std::string> DecodeLoop::create(DecodeLoopConfig config) {
    std::unique_ptr<DecodeLoop> loop(new DecodeLoop(std::move(config)));
    auto made = loop->cfg_.make_decoder(loop->cfg_.decoder);
    if (!made) {
        if (auto l = log()) l->error("decoder init failed: {}", made.error());
        if (loop->cfg_.error_slot) loop->cfg_.error_slot->set(made.error());
        return quarn::unexpected(made.error());
    }
    loop->decoder_ = std::move(*made);
    loop->current_params_ = loop->cfg_.decoder.parameter_sets;
    loop->window_.start = Clock::now();
    return loop;
}

void DecodeLoop::request_key_frame(Clock::time_point now) {
    ++refreshes_;
    if (cfg_.refresh) cfg_.refresh();
    last_request_ = now;
}

void DecodeLoop::recreate(const Bytes& params) {
    decoder::DecoderConfig c = cfg_.decoder;
    c.parameter_sets = params;
    auto made = cfg_.make_decoder(c);
    auto l = log();
    if (!made) {
        if (l) l->warn("decoder re-creation failed: {}", made.error());
        return;
    }
    decoder_ = std::move(*made);
    if (l) l->info("video decoder re-created with stream parameter sets ({})", decoder_->name());
}

bool DecodeLoop::send(StampedFrame frame) {
    const std::uint32_t number = frame.meta.number;
    switch (cfg_.pump->send(std::move(frame))) {
        case common::client::SendResult::Sent:
            return true;
        case common::client::SendResult::Closed:
            return false;
        case common::client::SendResult::Full: {
            ++window_.dropped;
            const auto total = cfg_.stats->dropped.fetch_add(1) + 1;
            if (auto l = log()) l->debug("pump busy: drop decoded frame no={} (total {})", number, total);
            return true;
        }
    }
    return true;
}

void DecodeLoop::tick(Clock::time_point now) {
    PipelineStats& st = *cfg_.stats;
    if (now - window_.start >= 5s) {
        if (::quarn::common::latency::screen_perf_log_enabled() && window_.frames > 0) {
            const double n = static_cast<double>(window_.frames);
            if (auto l = log())
                l->info(
                    "[decode stats 5s] frames={} avg_recv_to_decode={:.2f}ms avg_decode={:.2f}ms "
                    "window_dropped={} | "
                    "received={} decoded={} published={} rendered={} dropped={} skipped={} gaps={} "
                    "cadence={:.1f}fps | max r>d {:.1f}ms dec {:.1f}ms d>r {:.1f}ms e2e {:.1f}ms",
                    window_.frames, ms(window_.sum_r2d) / n, ms(window_.sum_decode) / n, window_.dropped,
                    st.received.load(), st.decoded.load(), st.published.load(), st.rendered.load(),
                    st.dropped.load(), st.skipped.load(), st.gaps.load(), st.cadence(now),
                    ms(st.max_receive_to_decode.load()), ms(st.max_decode.load()),
                    ms(st.max_decode_to_render.load()), ms(st.max_end_to_end.load()));
        }
        window_ = Window{now};
        st.max_receive_to_decode = 0;
        st.max_decode = 0;
        st.max_decode_to_render = 0;
        st.max_end_to_end = 0;
    }
    if (!cfg_.params) return;
    while (auto blob = cfg_.params->receive(0ms)) {
        const std::uint8_t codec = cfg_.decoder.codec;
        if (auto colour = vui::sps_colour(codec, *blob)) {
            if (cfg_.cpu_colour) cfg_.cpu_colour->store(vui::colour_descriptor(colour));
            if (auto l = log())
                l->info("stream colorimetry: matrix={} full_range={}", matrix_name(colour->first),
                        colour->second);
        }
        if (blob->empty() || *blob == current_params_) continue;
        auto seeded = decoder_->decode(*blob);
        if (seeded) {
            current_params_ = *blob;
            continue;
        }
        if (auto l = log())
            l->warn("decoder seed with control-channel SPS failed (keeping current): {}", seeded.error());
        if (cfg_.error_slot) cfg_.error_slot->set(seeded.error());
        if (!recreated_) {
            recreate(*blob);
            current_params_ = *blob;
        }
        recreated_ = true;
    }
}

bool DecodeLoop::on_frame(VideoFrame frame, Clock::time_point now) {
    PipelineStats& st = *cfg_.stats;
    const std::uint8_t codec = cfg_.decoder.codec;
    auto l = log();
    if (cfg_.dump) (cfg_.dumper ? *cfg_.dumper : AccessUnitDump::process()).write(frame.payload);

    const std::uint64_t hint =
        std::min<std::uint64_t>(us(now - frame.completed) / 1000 + decode_avg_us_ / 1000, 65535);
    if (cfg_.client_state) {
        std::lock_guard lock(cfg_.client_state->mutex);
        cfg_.client_state->decode_delay_ms = static_cast<std::uint16_t>(hint);
    }

    // Waits for the next IDR, asking for one at once unless one was asked for in the last 2 s.
    auto resync = [&](const char* why) {
        if (!awaiting_) {
            if (l) l->warn("{}", why);
            backoff_ = 200ms;
        }
        if (!last_request_ || now - *last_request_ >= 2s) {
            if (l) l->info("requesting recovery IDR (REFRESH)");
            request_key_frame(now);
        }
        awaiting_ = true;
    };
    // Gaps in this stream's numbering break the reference chain: wait for the next IDR. A stream's first
    // unit without one (its key frame was lost and the transport skipped past it) has no chain to start
    // from: the decoder would answer nothing, and a still screen sends no key frame of its own.
    auto [it, fresh] = last_number_.try_emplace(frame.stream, frame.number);
    if (fresh) {
        if (!annexb::contains_idr(codec, frame.payload))
            resync("stream starts without an IDR, resyncing on next IDR");
    } else {
        const std::uint32_t d = frame.number - it->second;
        it->second = frame.number;
        const bool gap = d >= 2 && d < (1u << 30);
        const bool rewound = static_cast<std::int32_t>(d) < 0;
        if (gap) st.gaps.fetch_add(d - 1);
        if (gap) resync("frame gap: reference chain broken, resyncing on next IDR");
        if (rewound) resync("stream numbering rewound (server restart); resyncing on next IDR");
    }

    st.received.fetch_add(1);
    st.note_arrival(frame.completed);
    PipelineStats::raise(st.max_receive_to_decode, us(now - frame.completed));

    if (awaiting_) {
        if (!annexb::contains_idr(codec, frame.payload)) {
            ++window_.dropped;
            st.dropped.fetch_add(1);
            if (!last_request_ || now - *last_request_ >= backoff_) {
                if (l) l->debug("still awaiting IDR; re-requesting REFRESH");
                request_key_frame(now);
                backoff_ = std::min<std::chrono::milliseconds>(backoff_ * 2, 2000ms);
            }
            return true;
        }
        awaiting_ = false;
        backoff_ = 200ms;
        if (l) l->info("decoder resynchronized on IDR");
    }

    const auto started = Clock::now();
    auto decoded = decoder_->decode(frame.payload);
    const auto finished = Clock::now();
    const std::uint64_t decode_us = us(finished - started);

    if (!decoded) {
        awaiting_ = true;
        if (l) l->warn("decode error on frame {}: {}", frame.number, decoded.error());
        if (cfg_.error_slot) cfg_.error_slot->set(decoded.error());
        if (!last_request_ || now - *last_request_ >= 2s) request_key_frame(now);
        if (!recreated_) {
            std::vector<annexb::Nal> sets;
            for (auto nal : annexb::split_annexb(frame.payload)) {
                const auto t = annexb::nal_type(codec, nal);
                if (!t) continue;
                if (codec == annexb::kHevc ? (*t >= 32 && *t <= 34) : (*t == 7 || *t == 8))
                    sets.push_back(nal);
            }
            Bytes used = sets.empty() ? current_params_ : annexb::join(sets);
            if (!used.empty()) {
                recreate(used);
                current_params_ = std::move(used);
                recreated_ = true;
            }
        }
        return true;
    }

    const std::uint64_t r2d = us(now - frame.completed);
    st.decoded.fetch_add(1);
    PipelineStats::raise(st.max_decode, decode_us);
    window_.sum_r2d += r2d;
    window_.sum_decode += decode_us;
    ++window_.frames;
    if (l)
        l->trace("decoded frame stream={} no={} recv_to_decode={:.2f}ms decode={:.2f}ms", frame.stream,
                 frame.number, ms(r2d), ms(decode_us));

    FrameMeta meta{frame.timing, frame.completed, finished, frame.arrival_us, frame.number};
    bool alive = true;
    if (decoder_->delivers_gpu_frames()) {
        if (auto gpu = decoder_->acquire_frame()) alive = send({std::move(*gpu), meta});
    }
    for (auto& cpu : *decoded) {
        if (!alive) break;
        alive = send({std::move(cpu), meta});
    }
    decode_avg_us_ = 7 * decode_avg_us_ / 8 + decode_us / 8;
    return alive;
}

void DecodeLoop::run(Channel<VideoFrame>& frames, const std::atomic<bool>& stop,
                     const std::function<bool()>& source_done) {
    auto l = log();
    while (!stop.load()) {
        tick(Clock::now());
        auto frame = frames.receive(200ms);
        if (!frame) {
            if (source_done && source_done() && frames.size() == 0) {
                if (l) l->info("decode loop exiting (transport frame channel closed)");
                return;
            }
            continue;
        }
        if (!on_frame(std::move(*frame), Clock::now())) return;
    }
    if (l) l->info("decode loop exited (stop requested)");
}

bool handle_client_event(common::client::ClientEvent event, const EventSinks& sinks, Clock::time_point now) {
    namespace ev = common::client::event;
    auto l = log();
    if (std::holds_alternative<ev::Disconnected>(event)) {
        if (l) l->info("transport declared the session dead; tearing down the stream client");
        return false;
    }
    if (auto* p = std::get_if<ev::LegacyParams>(&event)) {
        if (!p->bytes.empty() && sinks.params) sinks.params->send(std::move(p->bytes));
    } else if (auto* v = std::get_if<ev::StreamVideoInfo>(&event)) {
        // The screen server's VideoInfo carries no colour byte of its own (that field says portrait):
        // the colour comes from the stream's parameter sets.
        if (sinks.colour)
            sinks.colour->store(vui::colour_descriptor(vui::sps_colour(sinks.codec, v->info.parameter_sets)));
        if (!v->info.parameter_sets.empty() && sinks.params) sinks.params->send(v->info.parameter_sets);
    } else if (auto* pong = std::get_if<ev::Pong>(&event)) {
        if (sinks.clock && sinks.stats)
            sinks.clock->on_pong(*pong, common::client::system_time_us(), now, *sinks.stats);
    } else if (auto* sub = std::get_if<ev::SubscribeResult>(&event)) {
        if (sub->result.status != 0) {
            if (l)
                l->info("subscribe to '{}' failed (status {}); forwarding to the pump", sub->result.stream,
                        sub->result.status);
            if (sinks.subscribe_failed) sinks.subscribe_failed(sub->result);
        }
    } else if (auto* notice = std::get_if<ev::Notice>(&event)) {
        if (l) l->info("screen server notice for stream {}: {}", notice->notice.stream, notice->notice.text);
        if (sinks.notice) sinks.notice(std::move(notice->notice));
    } else if (std::holds_alternative<ev::CursorShape>(event) ||
               std::holds_alternative<ev::CursorPos>(event) || std::holds_alternative<ev::Clipboard>(event)) {
        if (sinks.cursor) sinks.cursor(std::move(event));
    }
    return true;
}

void events_loop(Channel<common::client::ClientEvent>& events, std::atomic<bool>& stop,
                 const EventSinks& sinks, const std::function<bool()>& source_done) {
    while (!stop.load()) {
        auto event = events.receive(200ms);
        if (!event) {
            if (source_done && source_done() && events.size() == 0) {
                if (auto l = log())
                    l->info("transport events channel closed; tearing down the stream client");
                stop = true;
                return;
            }
            continue;
        }
        if (!handle_client_event(std::move(*event), sinks, Clock::now())) {
            stop = true;
            return;
        }
    }
}

}  // namespace quarn::screen::client
