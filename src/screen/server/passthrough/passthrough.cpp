#include "screen/server/passthrough/passthrough.hpp"

#include <spdlog/spdlog.h>

#include <thread>

#include "screen/server/encoder/policy.hpp"
#include "screen/server/logging.hpp"

namespace quarn::screen::server::passthrough {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void run(std::unique_ptr<EncodedFrameSource> source, common::server::MediaServer& transport, Shared shared,
         std::shared_ptr<StreamingEventChannel> events, std::shared_ptr<capture::EndedChannel> ended) {
    auto log = logging::log();
    bool reported_end = false;
    std::optional<EncodedStreamParams> last;
    std::optional<Clock::time_point> behind_since;
    std::uint64_t units = 0;
    while (!shared.stop->load()) {
        if (shared.keyframe->load() && source->request_keyframe()) shared.keyframe->store(false);
        for (const auto& text : source->take_clipboard_texts())
            transport.send_clipboard_text(shared.stream, text);
        auto params = source->params();
        if (!last || params != *last) {
            transport.set_stream_pacing_bitrate(shared.stream, params.bitrate);
            transport.set_stream_video_info(
                shared.stream, encoder::make_video_info(shared.source, params.parameter_sets, params.width,
                                                        params.height, 0, 0));
            shared.frame_size->store(pack_frame_size(params.width, params.height));
            events->send(streaming_event::EncoderReady{shared.stream, source->name()});
            last = std::move(params);
        }
        if (transport.video_backlog_frames() >= 2) {
            const auto now = Clock::now();
            if (!behind_since) behind_since = now;
            if (now - *behind_since >= kBehindLimit) {
                if (log)
                    log->warn(
                        "transport behind by >500ms, restarting screenrecord to resync at an IDR "
                        "stream_id={}",
                        shared.stream);
                shared.keyframe->store(true);
                behind_since.reset();
            }
            std::this_thread::sleep_for(5ms);
            continue;
        }
        auto unit = source->next_access_unit(100ms);
        behind_since.reset();
        if (!unit) {
            if (!reported_end)
                if (auto why = source->given_up()) {
                    ended->send(shared.stream, "stream " + std::to_string(shared.stream) + " ended: " + *why);
                    reported_end = true;
                }
            continue;
        }
        const auto captured = Clock::now();
        const bool key = unit->keyframe;
        auto pushed = transport.push_stream_video_frame(shared.stream, std::move(unit->bytes));
        if (!pushed) {
            if (log)
                log->warn("transport rejected frame: {}; requesting source resync (IDR)",
                          pushed.error().message());
            shared.keyframe->store(true);
        } else if (!*pushed) {
            if (log)
                log->warn("transport queue full: AU dropped, requesting source resync (IDR) stream_id={}",
                          shared.stream);
            shared.keyframe->store(true);
        }
        ++units;
        if (shared.stats) {
            EncoderStatsSample sample;
            sample.captured = captured;
            sample.sequence = units;
            sample.access_units = 1;
            sample.width = last ? last->width : 0;
            sample.height = last ? last->height : 0;
            sample.keyframe = key ? 1 : 0;
            sample.passthrough = 1;
            events->send(streaming_event::EncoderStats{sample});
        }
    }
}

}  // namespace quarn::screen::server::passthrough
