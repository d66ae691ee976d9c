// Capture and encoding of the X11 screen against ffmpeg, measured in the same run.
//
// Capture+encode: a private 1920×1080 Xvfb that a painter process keeps changing; 240 frames at 60 fps
// captured (MIT-SHM, DAMAGE) and encoded with libx264, against `ffmpeg -f x11grab … -c:v libx264
// -preset ultrafast -tune zerolatency` (the encoder's own preset) over the same display. The figure is
// CPU time per frame of the capturing process (the X server's own time is not counted on either side).
// Target: ratio within 1.3.
//
// BGRA→NV12: 60 frames of a 1080p and a 4K picture through the shared converter, against `ffmpeg
// -f rawvideo -pix_fmt bgra … -pix_fmt nv12` on the same raw input (ffmpeg's start-up cost removed by
// running it for 60 and 120 frames). CPU time per frame. Target: ratio within 1.2.
//
// Runs alternate quarn and ffmpeg in every iteration.
//
//   build/bench/screen_capture/screen_capture_bench --benchmark_min_time=1x

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "screen/server/encoder/policy.hpp"
#include "screen/server/platform/avcodec_encoder.hpp"
#include "screen/server/platform/x11_capture.hpp"
#include "support/xvfb.hpp"

namespace enc = quarn::screen::server::encoder;
namespace pf = quarn::screen::server::platform;
namespace src = quarn::screen::server::source_kind;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kW = 1920, kH = 1080, kFps = 60;
constexpr int kCaptureFrames = 240;

double cpu_seconds(const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double self_cpu() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return cpu_seconds(r);
}

// Runs a program to its end; its CPU time in seconds, or a negative value when it failed.
double child_cpu(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    rusage r{};
    ::wait4(pid, &status, 0, &r);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? cpu_seconds(r) : -1.0;
}

// Keeps the whole screen changing at about 120 Hz: moving colour bands and a moving block of fine
// detail, so both capturers encode the same kind of picture.
[[noreturn]] void paint() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) ::_exit(1);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, s->root, 0, nullptr);
    constexpr int kB = 256;
    std::vector<std::uint8_t> block(kB * kB * 4);
    for (int tick = 0;; ++tick) {
        for (int i = 0; i < 16; ++i) {
            const std::uint32_t colour =
                static_cast<std::uint32_t>((i * 0x1f3d5b + tick * 0x030507) & 0xffffff);
            xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
            const xcb_rectangle_t r{static_cast<std::int16_t>((i * 120 + tick * 7) % kW), 0, 120, kH};
            xcb_poly_fill_rectangle(c, s->root, gc, 1, &r);
        }
        for (int y = 0; y < kB; ++y)
            for (int x = 0; x < kB; ++x) {
                const auto v = static_cast<std::uint8_t>(((x ^ y) + tick * 3) & 0xff);
                auto* p = &block[(static_cast<std::size_t>(y) * kB + x) * 4];
                p[0] = v;
                p[1] = static_cast<std::uint8_t>(255 - v);
                p[2] = static_cast<std::uint8_t>(x + y);
            }
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, gc, kB, kB / 4,
                      static_cast<std::int16_t>((tick * 11) % (kW - kB)),
                      static_cast<std::int16_t>((tick * 5) % (kH - kB)), 0, s->root_depth,
                      static_cast<std::uint32_t>(block.size() / 4), block.data());
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        std::this_thread::sleep_for(std::chrono::microseconds(8333));
    }
}

struct Screen {
    quarn::bench::Xvfb x{"1920x1080x24"};
    std::string display = std::getenv("DISPLAY");
    pid_t painter = -1;
    Screen() {
        painter = ::fork();
        if (painter == 0) paint();
    }
    ~Screen() {
        ::kill(painter, SIGKILL);
        ::waitpid(painter, nullptr, 0);
    }
};

Screen& xvfb() {
    static Screen screen;
    return screen;
}

// CPU seconds per frame of our capture and encoder at 60 fps.
double quarn_capture_encode(int* frames_out) {
    const double before = self_cpu();
    auto capture = pf::X11Capture::open(src::MainDisplay{});
    if (!capture) std::abort();
    enc::EncoderConfig config;
    config.width = kW;
    config.height = kH;
    config.fps = kFps;
    config.bitrate_kbps = enc::scaled_bitrate(5000, kW, kH);
    auto encoder = pf::make_avcodec_encoder(config, enc::Candidate::Software);
    if (!encoder) std::abort();
    int frames = 0;
    auto next = Clock::now();
    while (frames < kCaptureFrames) {
        next += std::chrono::microseconds(1000000 / kFps);
        auto frame = (*capture)->next(next);
        if (!frame) std::abort();
        if (*frame) {
            if (!(*encoder)->encode(**frame, frames == 0)) std::abort();
            ++frames;
        }
        std::this_thread::sleep_until(next);
    }
    *frames_out = frames;
    return (self_cpu() - before) / frames;
}

double ffmpeg_capture_encode() {
    const auto kbps = std::to_string(enc::scaled_bitrate(5000, kW, kH));
    const double cpu = child_cpu({"ffmpeg",
                                  "-v",
                                  "error",
                                  "-f",
                                  "x11grab",
                                  "-framerate",
                                  "60",
                                  "-video_size",
                                  "1920x1080",
                                  "-draw_mouse",
                                  "0",
                                  "-i",
                                  xvfb().display,
                                  "-frames:v",
                                  std::to_string(kCaptureFrames),
                                  "-c:v",
                                  "libx264",
                                  "-preset",
                                  "ultrafast",
                                  "-tune",
                                  "zerolatency",
                                  "-bf",
                                  "0",
                                  "-b:v",
                                  kbps + "k",
                                  "-f",
                                  "null",
                                  "-"});
    if (cpu < 0) std::abort();
    return cpu / kCaptureFrames;
}

void BM_CaptureEncode1080p60(benchmark::State& state) {
    xvfb();
    double ours = 0, theirs = 0;
    int n = 0;
    for (auto _ : state) {
        int frames = 0;
        ours += quarn_capture_encode(&frames);
        theirs += ffmpeg_capture_encode();
        ++n;
    }
    state.counters["quarn_cpu_ms_per_frame"] = ours / n * 1e3;
    state.counters["ffmpeg_cpu_ms_per_frame"] = theirs / n * 1e3;
    state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_CaptureEncode1080p60)->Unit(benchmark::kMillisecond)->Iterations(3);

std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = &bgra[(static_cast<std::size_t>(y) * w + x) * 4];
            p[0] = static_cast<std::uint8_t>(x * 255 / w);
            p[1] = static_cast<std::uint8_t>(y * 255 / h);
            p[2] = static_cast<std::uint8_t>((x ^ y) & 0xff);
            p[3] = 255;
        }
    return bgra;
}

constexpr int kConvertFrames = 60;

void convert(benchmark::State& state, std::uint32_t w, std::uint32_t h) {
    const auto bgra = picture(w, h);
    const auto path = fs::temp_directory_path() / ("quarn-bench-" + std::to_string(::getpid()) + ".bgra");
    {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bgra.data()), static_cast<std::streamsize>(bgra.size()));
    }
    std::vector<std::uint8_t> nv12(static_cast<std::size_t>(w) * h * 3 / 2);
    const auto size = std::to_string(w) + "x" + std::to_string(h);
    auto ffmpeg = [&](int frames) {
        return child_cpu({"ffmpeg", "-v", "error", "-stream_loop", std::to_string(frames - 1), "-f",
                          "rawvideo", "-pix_fmt", "bgra", "-s", size, "-i", path.string(), "-pix_fmt", "nv12",
                          "-f", "rawvideo", "-y", "/dev/null"});
    };
    double ours = 0, theirs = 0;
    int n = 0;
    for (auto _ : state) {
        const double before = self_cpu();
        pf::BgraConverter converter(w, h);
        for (int i = 0; i < kConvertFrames; ++i) {
            converter.convert(bgra.data(), nv12.data());
            benchmark::DoNotOptimize(nv12.data());
        }
        ours += (self_cpu() - before) / kConvertFrames;
        const double once = ffmpeg(kConvertFrames), twice = ffmpeg(2 * kConvertFrames);
        if (once < 0 || twice < 0) std::abort();
        theirs += (twice - once) / kConvertFrames;
        ++n;
    }
    fs::remove(path);
    state.counters["quarn_cpu_ms_per_frame"] = ours / n * 1e3;
    state.counters["ffmpeg_cpu_ms_per_frame"] = theirs / n * 1e3;
    state.counters["ratio"] = ours / theirs;
}

void BM_BgraToNv12_1080p(benchmark::State& state) {
    convert(state, 1920, 1080);
}
void BM_BgraToNv12_4K(benchmark::State& state) {
    convert(state, 3840, 2160);
}
BENCHMARK(BM_BgraToNv12_1080p)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BgraToNv12_4K)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
