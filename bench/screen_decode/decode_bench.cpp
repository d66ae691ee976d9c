// 1080p60 H.264 through the viewer's decoder (libavcodec on 2 threads, pictures packed to NV12) against
// `ffmpeg -threads 2 -i x.h264 -f null -` on the same stream in the same run (target: ratio at most
// 1.2); and the fixed-point NV12 to BGRA conversion of the same pictures against ffmpeg converting the
// raw NV12 frames with `-pix_fmt bgra` (target: at most 1.5). Wall time of each side, best of three.

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>

#include "screen/client/annexb.hpp"
#include "screen/client/convert.hpp"
#include "screen/client/decoder.hpp"
#include "streams.hpp"

namespace {

using namespace screen_client_test;
namespace dec = quarn::screen::client::decoder;
namespace sc = quarn::screen::client;
using Clock = std::chrono::steady_clock;

// At the stream's 60 frames per second, 300 frames are 5 seconds of video.
constexpr int kFrames = 300;

// Runs f three times and returns the shortest wall time in seconds, so a run slowed by other load
// on the machine is dropped. Since f is repeated, it has to start from the same state every time.
double seconds_of(const std::function<void()>& f) {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

// The static local encodes the stream on the first call and later calls reuse the file. Both
// benchmarks make that first call before their timing starts, so encoding stays out of the figures
// whichever of them runs first.
const fs::path& stream_file() {
    static const fs::path file = encode("bench-1080p60.h264", "testsrc2=s=1920x1080:r=60",
                                        {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
                                         "-g", "120", "-b:v", "8M", "-x264-params", "aud=1", "-f", "h264"},
                                        kFrames);
    return file;
}

void BM_DecodeAgainstFfmpeg(benchmark::State& state) {
    const auto units = access_units(read_file(stream_file()), 0);
    std::size_t pictures = 0;
    const double ours = seconds_of([&] {
        // The decoder is created inside the timed function because ffmpeg's side also pays for its
        // start-up on every run.
        dec::DecoderConfig config;
        config.preference = dec::kPreferSoftware;
        config.threads = 2;
        config.frame_threads = true;
        auto d = std::move(*dec::create(config));
        // Reset for every repetition; without it three runs over 300 pictures would report 900.
        pictures = 0;
        for (const auto& u : units)
            pictures += d->decode(u)->size();
        // With frame threads the decoder can still hold pictures after the last unit; flushing
        // brings them out, so their work is timed and counted.
        pictures += d->flush()->size();
    });
    const double theirs = seconds_of([&] {
        run({"ffmpeg", "-v", "error", "-threads", "2", "-i", stream_file().string(), "-f", "null", "-"});
    });
    // The measuring is already done; the library still requires the state to be iterated, and the
    // registration limits that to one pass.
    for (auto _ : state) {
    }
    state.counters["pictures"] = static_cast<double>(pictures);
    state.counters["ours_ms"] = ours * 1e3;
    state.counters["ffmpeg_ms"] = theirs * 1e3;
    state.counters["ratio"] = ours / theirs;
}

void BM_BgraAgainstFfmpeg(benchmark::State& state) {
    const fs::path raw = scratch() / "bench-1080p60.nv12";
    run({"ffmpeg", "-v", "error", "-y", "-i", stream_file().string(), "-f", "rawvideo", "-pix_fmt", "nv12",
         raw.string()});
    const Bytes nv12 = read_file(raw);
    const std::size_t frame = sc::nv12_size(1920, 1080);
    // One output picture of 1920 * 1080 * 4 = 8,294,400 bytes is reused for all frames, so the
    // timing holds conversion and no allocation.
    std::vector<std::uint8_t> out(1920 * 1080 * 4);
    const double ours = seconds_of([&] {
        // The condition asks for a whole frame, so a partial one at the end of the file would be
        // left out instead of read past the buffer.
        for (std::size_t off = 0; off + frame <= nv12.size(); off += frame)
            sc::nv12_to_bgra({nv12.data() + off, frame}, 1920, 1080, 0, out.data());
    });
    const double theirs = seconds_of([&] {
        // Raw frames carry no header, so the pixel format and size must be given before the input.
        run({"ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "nv12", "-s", "1920x1080", "-i",
             raw.string(), "-pix_fmt", "bgra", "-f", "null", "-"});
    });
    for (auto _ : state) {
    }
    state.counters["frames"] = static_cast<double>(nv12.size() / frame);
    state.counters["ours_ms"] = ours * 1e3;
    state.counters["ffmpeg_ms"] = theirs * 1e3;
    state.counters["ratio"] = ours / theirs;
}

}  // namespace

BENCHMARK(BM_DecodeAgainstFfmpeg)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BgraAgainstFfmpeg)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
