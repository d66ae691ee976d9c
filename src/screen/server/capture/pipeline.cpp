#include "screen/server/capture/pipeline.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "common/async/thread_name.hpp"
#include "screen/server/logging.hpp"
#include "screen/server/platform/avcodec_encoder.hpp"
#include "screen/server/platform/power.hpp"
#include "screen/server/platform/x11_capture.hpp"

namespace quarn::screen::server::capture {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using encoder::EncodedFrame;
using encoder::RawFrame;

std::uint64_t micros(Clock::duration d) {
    return static_cast<std::uint64_t>(
        std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count(), 0));
}

// The newest captured frame on its way from the capture thread to the encoder: one slot, an older
// frame not yet taken is replaced, so the encoder always starts on the latest picture and capture
// never waits for it.
class FrameMailbox {
public:
    void put(RawFrame frame) {
        {
            std::lock_guard lock(mutex_);
            slot_ = std::move(frame);
        }
        ready_.notify_one();
    }
    // The newest frame, waiting at most `limit`; nothing when none came or the mailbox closed.
    std::optional<RawFrame> take(Clock::duration limit) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, limit, [&] { return slot_.has_value() || closed_; });
        std::optional<RawFrame> out;
        out.swap(slot_);
        return out;
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<RawFrame> slot_;
    bool closed_ = false;
};

class Pipeline {
public:
    Pipeline(CaptureShared shared, common::server::MediaServer& transport,
             std::shared_ptr<StreamingEventChannel> events, std::shared_ptr<EndedChannel> ended,
             PipelineDeps deps)
        : s_(std::move(shared)),
          transport_(transport),
          events_(std::move(events)),
          ended_(std::move(ended)),
          deps_(std::move(deps)),
          log_(logging::log()) {}

    void run() {
        auto source = deps_.open(s_.source, s_.x_display);
        if (!source) {
            if (log_) log_->error("pipeline thread: capture open failed: {}", source.error().message());
            ended_->send(s_.stream, "capture init: " + source.error().message());
            return;
        }
        {
            std::lock_guard lock(s_.display->mutex);
            s_.display->id = (*source)->display_id();
        }
        if (log_) log_->info("capture pipeline ready ({})", s_.source.spec());
        period_ = std::chrono::duration_cast<Clock::duration>(1s) / std::max<std::uint32_t>(s_.fps, 1);
        // Capture and encoding overlap: this thread grabs at the frame rate while the encoder works on
        // the frame before.
        std::thread encoding;
        try {
            encoding = std::thread([this] {
                ::quarn::common::async::set_current_thread_name("quarn-screen-encode");
                encode_loop();
            });
        } catch (const std::system_error& e) {
            if (log_) log_->error("pipeline thread: encoder thread failed: {}", e.what());
            ended_->send(s_.stream, std::string("encoder thread: ") + e.what());
            return;
        }
        capture_loop(**source);
        mailbox_.close();
        encoding.join();
        if (log_) log_->debug("capture pipeline stopped");
    }

private:
    bool stopping() const { return s_.stop->load() || failed_.load(); }

    void capture_loop(FrameSource& source) {
        auto next_tick = Clock::now();
        while (!stopping()) {
            const auto now = Clock::now();
            if (now < next_tick) {
                std::this_thread::sleep_for(std::min<Clock::duration>(next_tick - now, 20ms));
                continue;
            }
            auto got = source.next(now + 20ms);
            if (!got) {
                const auto text = got.error().message();
                if (log_) log_->error("capture failed on stream {}: {}", s_.stream, text);
                ended_->send(s_.stream, "capture failed: " + text);
                failed_ = true;
                return;
            }
            if (!*got) continue;
            const auto captured = (*got)->captured;
            mailbox_.put(std::move(**got));
            // Ticks keep the frame rate; a frame that had to wait for a change starts them again.
            next_tick += period_;
            if (next_tick <= captured) next_tick = captured + period_;
        }
    }

    void encode_loop() {
        while (!stopping()) {
            // With a frame held back (the transport was busy) it is tried again a period later.
            if (auto frame = mailbox_.take(pending_ ? period_ : Clock::duration(20ms)))
                pending_ = std::move(*frame);
            if (stopping()) return;
            if (!pending_) {
                if (s_.keyframe->load() && encoder_ && kept_) idle_refresh();
                continue;
            }
            if (!take_pending() && failed_) return;
        }
    }

    // Encodes the pending frame unless the transport is backed up; false when nothing was sent.
    bool take_pending() {
        const auto backlog = transport_.video_backlog_frames();
        if (backlog >= 2) {
            if (log_)
                log_->debug("transport busy, dropping capture backlog={} keyframe_pending={}", backlog,
                            s_.keyframe->load());
            return false;  // the frame stays pending: a still screen sends it once the queue drains
        }
        const auto limit = drain_limit_ms(s_.fps);
        if (const auto drain = transport_.video_drain_estimate_ms(); drain > limit) {
            if (log_)
                log_->debug("transport draining slowly, dropping capture drain_ms={} ahead_budget_ms={}",
                            drain, limit);
            return false;
        }
        RawFrame frame = std::move(*pending_);
        pending_.reset();
        const auto bitrate = encoder::effective_bitrate(s_.bitrate_kbps, frame.width, frame.height);
        bool force = false;
        if (encoder_ && encoder_->dimensions() == std::pair{frame.width, frame.height} &&
            encoder_->bitrate_kbps() == bitrate) {
            force = s_.keyframe->exchange(false);
        } else {
            s_.keyframe->exchange(false);
            kept_.reset();
            if (last_failure_ && Clock::now() - *last_failure_ < kEncoderRetry) {
                if (log_) log_->debug("encoder recreation throttled, dropping capture");
                pending_ = std::move(frame);  // a still screen retries once the wait is over
                return false;
            }
            if (encoder_ && log_)
                log_->debug("frame size or bitrate changed, recreating encoder new={}x{} bitrate_kbps={}",
                            frame.width, frame.height, bitrate);
            encoder::EncoderConfig config{frame.width, frame.height, s_.fps,         bitrate, 2,
                                          0,           s_.codec,     s_.pixel_format};
            auto made = encoder::create_encoder(config, deps_.factory);
            if (!made) {
                const auto text = made.error().message();
                if (log_)
                    log_->warn("encoder init failed for {}x{}, keeping current stream: {}", frame.width,
                               frame.height, text);
                events_->send(streaming_event::PipelineError{"encoder init failed: " + text});
                last_failure_ = Clock::now();
                pending_ = std::move(frame);
                return false;
            }
            encoder_ = std::move(*made);
            announce_ = true;
            force = true;
            last_failure_.reset();
            if (log_)
                log_->info("video encoder ready encoder=\"{}\" width={} height={} bitrate_kbps={}",
                           encoder_->name(), frame.width, frame.height, bitrate);
            transport_.set_stream_pacing_bitrate(s_.stream, std::uint64_t{bitrate} * 1000);
            events_->send(streaming_event::EncoderReady{s_.stream, encoder_->name()});
        }
        kept_ = frame;
        const auto before = Clock::now();
        auto units = encoder_->encode(frame, force);
        const auto after = Clock::now();
        if (!units) {
            ++errors_;
            const auto text = units.error().message();
            if (log_) log_->warn("encode error ({}): {}", errors_, text);
            if (errors_ >= kMaxEncodeErrors) {
                ended_->send(s_.stream, "encoder failed repeatedly: " + text);
                failed_ = true;
                mailbox_.close();
            }
            return false;
        }
        errors_ = 0;
        bool produced_key = false;
        for (const auto& u : *units)
            produced_key = produced_key || u.keyframe;
        if ((force || produced_key) && log_)
            log_->info("encoded (keyframe) requested_keyframe={} produced_keyframe={} n_aus={}", force,
                       produced_key, units->size());
        const auto count = units->size();
        push(std::move(*units), frame.captured, "an encoded frame");
        if (s_.stats) {
            EncoderStatsSample sample;
            sample.captured = frame.captured;
            sample.pickup_us = micros(before - frame.captured);
            sample.encode_us = micros(after - before);
            sample.access_units = count;
            sample.width = frame.width;
            sample.height = frame.height;
            sample.keyframe = force ? 1 : 0;
            events_->send(streaming_event::EncoderStats{sample});
        }
        return true;
    }

    void push(std::vector<EncodedFrame> units, encoder::Instant captured, const char* what) {
        for (auto& u : units) {
            if (u.keyframe && announce_) {
                // The stream's record carries the new encoder's parameter sets.
                transport_.set_stream_video_info(
                    s_.stream,
                    encoder::make_video_info(s_.source, encoder_->sps_pps(), encoder_->dimensions().first,
                                             encoder_->dimensions().second,
                                             static_cast<std::uint8_t>(s_.codec), s_.pixel_format));
                announce_ = false;
            }
            auto pushed = transport_.push_stream_video_frame_at(s_.stream, std::move(u.bytes),
                                                                u.captured.value_or(captured));
            if (!pushed) {
                if (log_)
                    log_->warn("transport rejected {}: {}; requesting keyframe", what,
                               pushed.error().message());
                s_.keyframe->store(true);
            } else if (!*pushed) {
                if (log_) log_->warn("transport dropped {} (queue full); requesting keyframe", what);
                s_.keyframe->store(true);
            }
        }
    }

    void idle_refresh() {
        s_.keyframe->store(false);
        if (log_) log_->debug("idle-refresh: re-encoding latest frame as keyframe");
        auto units = encoder_->encode(*kept_, true);
        if (!units) {
            if (log_) log_->warn("idle-refresh encode error: {}", units.error().message());
            return;
        }
        push(std::move(*units), kept_->captured, "the idle-refresh AU");
    }

    CaptureShared s_;
    common::server::MediaServer& transport_;
    std::shared_ptr<StreamingEventChannel> events_;
    std::shared_ptr<EndedChannel> ended_;
    PipelineDeps deps_;
    std::shared_ptr<spdlog::logger> log_;
    std::unique_ptr<encoder::VideoEncoder> encoder_;
    std::optional<RawFrame> pending_;
    std::optional<RawFrame> kept_;
    std::optional<Clock::time_point> last_failure_;
    unsigned errors_ = 0;
    bool announce_ = false;
    // Set by either thread when the pipeline ends by itself.
    std::atomic<bool> failed_{false};
    Clock::duration period_{};
    FrameMailbox mailbox_;
};

}  // namespace

std::uint32_t drain_limit_ms(std::uint32_t fps) {
    const std::uint32_t f = std::clamp<std::uint32_t>(fps, 1, 240);
    return std::max<std::uint32_t>(2000 / f, 20);
}

PipelineDeps default_deps() {
    PipelineDeps deps;
    deps.open = [](const SourceSelection& source,
                   const std::string& display) -> quarn::expected<std::unique_ptr<FrameSource>, Error> {
        // A virtual display has one screen, whichever display the source names.
        auto cap = platform::X11Capture::open(
            display.empty() ? source : SourceSelection(source_kind::MainDisplay{}), display);
        if (!cap) return quarn::unexpected(cap.error());
        return std::unique_ptr<FrameSource>(std::move(*cap));
    };
    deps.factory = platform::make_avcodec_encoder;
    deps.keep_awake = true;
    deps.check = [](const SourceSelection& source) -> quarn::expected<void, Error> {
        auto monitors = platform::list_monitors();
        if (!monitors) return quarn::unexpected(monitors.error());
        auto picked = platform::pick_monitor(*monitors, source);
        if (!picked) return quarn::unexpected(picked.error());
        return {};
    };
    deps.main_display = []() -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
        auto monitors = platform::list_monitors();
        if (!monitors) return std::nullopt;
        auto main = platform::pick_monitor(*monitors, SourceSelection(source_kind::MainDisplay{}));
        if (!main) return std::nullopt;
        return std::pair{main->width, main->height};
    };
    deps.make_virtual =
        [](std::uint32_t width, std::uint32_t height,
           bool hidpi) -> quarn::expected<std::shared_ptr<platform::virtual_display::VirtualDisplay>, Error> {
        auto made = platform::virtual_display::VirtualDisplay::create(width, height, hidpi);
        if (!made) return quarn::unexpected(made.error());
        return std::shared_ptr<platform::virtual_display::VirtualDisplay>(std::move(*made));
    };
    return deps;
}

void run(CaptureShared shared, common::server::MediaServer& transport,
         std::shared_ptr<StreamingEventChannel> events, std::shared_ptr<EndedChannel> ended,
         PipelineDeps deps) {
    // A streamed display is lit at the start and kept lit and awake while the stream runs.
    std::optional<platform::power::DisplaySleepGuard> awake;
    if (!std::holds_alternative<source_kind::Window>(shared.source) &&
        !std::holds_alternative<source_kind::WindowTitle>(shared.source) && deps.keep_awake) {
        platform::power::wake_display("stream start", shared.x_display);
        awake.emplace("quarn-screen streaming", shared.x_display);
    }
    Pipeline(std::move(shared), transport, std::move(events), std::move(ended), std::move(deps)).run();
}

}  // namespace quarn::screen::server::capture
