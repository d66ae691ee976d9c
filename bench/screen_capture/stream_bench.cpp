// The screen server streaming a display at its configured 60 fps against ffmpeg, in the same run and
// alternating: a private 1280×800 Xvfb that a painter changes all over at 120 Hz, streamed by the real
// quarn-screen-server (started by quarn-server's supervisor, as in use) to a media client in this
// process, against `ffmpeg -f x11grab -c:v libx264 -preset ultrafast -tune zerolatency` at the same
// frame rate, size and bitrate sending raw H.264 over UDP to this process. Both streams are decoded
// here by the viewer's decoder. Per round and side: decoded frames per second, the streaming process's
// CPU time per decoded frame (the X server's own time is not counted on either side), and the median
// time from a change painted on the display to the decoded frame that shows it (the painter writes a
// counter into eight black or white squares and notes when each count reached the X server).
//
// Targets: frame rate >= 0.9x ffmpeg's, CPU per frame <= 1.3x, change to decoded frame <= 1.2x.
//
//   build/bench/screen_capture/screen_stream_bench   (one run: three rounds of each, alternating)

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/async/runtime.hpp"
#include "screen/client/decoder.hpp"
#include "screen/server/android/h264_stream.hpp"
#include "screen/transport/client/connect.hpp"
#include "server/screen/supervisor.hpp"
#include "support/xvfb.hpp"

namespace fs = std::filesystem;
namespace cl = quarn::screen::common::client;
namespace dec = quarn::screen::client::decoder;
namespace h264 = quarn::screen::server::android::h264_stream;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kW = 1280, kH = 800, kFps = 60;
// The screen server's own bitrate for a stream of this size (the supervisor pushes no other).
constexpr std::uint32_t kBitrateKbps = 5000;
constexpr auto kWarmup = 2s;
constexpr auto kWindow = 10s;
// The counter squares: eight of 48 pixels, 56 apart, at the top left.
constexpr int kSquare = 48, kPitch = 56, kMargin = 8;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// When each count (mod 256) reached the X server, in nanoseconds of the steady clock; shared with the
// painter process.
std::atomic<std::int64_t>* stamps() {
    static auto* shared = static_cast<std::atomic<std::int64_t>*>(
        ::mmap(nullptr, 256 * sizeof(std::atomic<std::int64_t>), PROT_READ | PROT_WRITE,
               MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    return shared;
}

// Moving colour bands over the whole screen and the counter, 120 times a second.
[[noreturn]] void paint() {
    // Gone with the benchmark, however it ends, and off its output.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) ::_exit(1);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, s->root, 0, nullptr);
    auto fill = [&](std::uint32_t colour, int x, int y, int w, int h) {
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
        xcb_poly_fill_rectangle(c, s->root, gc, 1, &r);
    };
    auto next = Clock::now();
    for (std::uint32_t tick = 0;; ++tick) {
        for (int i = 0; i < 16; ++i)
            fill(static_cast<std::uint32_t>((i * 0x1f3d5b + tick * 0x030507) & 0xffffff),
                 static_cast<int>((i * 80 + tick * 7) % kW), kPitch + kMargin, 80, kH);
        fill(0x404040, 0, 0, kW, kPitch + kMargin);
        for (int bit = 0; bit < 8; ++bit)
            fill((tick >> bit) & 1 ? 0xffffff : 0x000000, kMargin + bit * kPitch, kMargin, kSquare, kSquare);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        stamps()[tick % 256].store(now_ns());
        next += std::chrono::microseconds(8333);
        std::this_thread::sleep_until(next);
    }
}

// The count a decoded picture shows; none when a square is between black and white (a picture caught
// mid-change).
std::optional<std::uint32_t> count_of(const dec::DecodedFrame& f) {
    if (f.width < kW || f.height < kH) return std::nullopt;
    std::uint32_t n = 0;
    for (int bit = 0; bit < 8; ++bit) {
        const int x = kMargin + bit * kPitch + kSquare / 2, y = kMargin + kSquare / 2;
        const int luma = f.data[static_cast<std::size_t>(y) * f.width + static_cast<std::size_t>(x)];
        if (luma > 48 && luma < 200) return std::nullopt;
        if (luma >= 200) n |= 1u << bit;
    }
    return n;
}

// CPU seconds of a process so far (user and system), from /proc.
double process_cpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i)
        fields >> skip;  // state .. cmajflt
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Access units of an H.264 byte stream whose units each begin with an access-unit delimiter (ffmpeg
// inserts them): one unit per picture, however many slices it has.
class AudSplitter {
public:
    std::vector<std::vector<std::uint8_t>> push(std::span<const std::uint8_t> bytes) {
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        std::vector<std::vector<std::uint8_t>> out;
        std::size_t start = 0;
        for (std::size_t i = scanned_; i + 4 < buffer_.size(); ++i) {
            if (buffer_[i] != 0 || buffer_[i + 1] != 0 || buffer_[i + 2] != 1 || (buffer_[i + 3] & 0x1f) != 9)
                continue;
            const std::size_t at = i > 0 && buffer_[i - 1] == 0 ? i - 1 : i;
            if (at > start)
                out.emplace_back(buffer_.begin() + static_cast<std::ptrdiff_t>(start),
                                 buffer_.begin() + static_cast<std::ptrdiff_t>(at));
            start = at;
            i += 3;
        }
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start));
        scanned_ = buffer_.size() > 4 ? buffer_.size() - 4 : 0;
        if (scanned_ < 1) scanned_ = 1;  // the delimiter at the very start is not a boundary
        return out;
    }

private:
    std::vector<std::uint8_t> buffer_;
    std::size_t scanned_ = 1;
};

struct Round {
    double fps = 0, cpu_ms_per_frame = 0, latency_ms = 0;
};

// Decodes access units and keeps the figures of the measuring window.
class Viewer {
public:
    void params(std::vector<std::uint8_t> sets) {
        if (decoder_ || sets.empty()) return;
        dec::DecoderConfig config;
        config.parameter_sets = std::move(sets);
        config.preference = dec::kPreferSoftware;
        auto made = dec::create(config);
        if (made) decoder_ = std::move(*made);
    }
    void unit(std::span<const std::uint8_t> bytes) {
        if (!decoder_) return;
        auto frames = decoder_->decode(bytes);
        if (!frames) return;
        const auto at = now_ns();
        for (const auto& f : *frames) {
            if (!counting_) continue;
            ++frames_;
            if (const auto n = count_of(f)) {
                const auto painted = stamps()[*n].load();
                if (painted > 0 && at - painted < 1'000'000'000)
                    latencies_.push_back(double(at - painted) / 1e6);
            }
        }
    }
    void count(bool on) { counting_ = on; }
    std::uint64_t frames() const { return frames_; }
    double median_latency() {
        if (latencies_.empty()) return 0;
        std::nth_element(latencies_.begin(), latencies_.begin() + latencies_.size() / 2, latencies_.end());
        return latencies_[latencies_.size() / 2];
    }

private:
    std::unique_ptr<dec::VideoDecoder> decoder_;
    std::atomic<bool> counting_{false};
    std::uint64_t frames_ = 0;
    std::vector<double> latencies_;
};

struct Setup {
    quarn::bench::Xvfb x{std::to_string(kW) + "x" + std::to_string(kH) + "x24"};
    std::string display = std::getenv("DISPLAY");
    pid_t painter = -1;
    fs::path home;
    std::unique_ptr<quarn::common::async::Runtime> runtime;
    std::shared_ptr<quarn::server::screen::ScreenServerSupervisor> supervisor;

    Setup() {
        stamps();
        painter = ::fork();
        if (painter == 0) paint();
        char pattern[] = "/tmp/quarn-stream-bench-XXXXXX";
        home = ::mkdtemp(pattern);
        fs::create_directories(home / ".ostrelterminal" / "bin");
        fs::create_symlink(QUARN_SCREEN_SERVER_BIN, home / ".ostrelterminal" / "bin" / "quarn-screen-server");
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("QUARN_SCREEN_CTL_ENDPOINT", (home / "ctl.sock").c_str(), 1);
        ::setenv("QUARN_SCREEN_LOG_DIR", (home / "logs").c_str(), 1);
        ::setenv("QUARN_ADB", "/bin/true", 1);
        runtime = std::make_unique<quarn::common::async::Runtime>();
        supervisor = std::make_shared<quarn::server::screen::ScreenServerSupervisor>([] {
            quarn::server::config::RemoteDesktopConfig settings;
            settings.screen_fps = kFps;
            return settings;
        });
    }
    ~Setup() {
        runtime->block_on(supervisor->stop());
        supervisor.reset();
        runtime.reset();
        ::kill(painter, SIGKILL);
        ::waitpid(painter, nullptr, 0);
        fs::remove_all(home);
    }
};

// Made by the benchmark and taken down before it returns, while the runtime and the loggers still live.
std::unique_ptr<Setup> g_setup;
Setup& setup() {
    return *g_setup;
}

template <class Pump>
Round measure(Viewer& viewer, pid_t pid, Pump pump) {
    const auto warm = Clock::now() + kWarmup;
    while (Clock::now() < warm)
        pump();
    viewer.count(true);
    const double cpu0 = process_cpu(pid);
    const auto start = Clock::now();
    while (Clock::now() < start + kWindow)
        pump();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = process_cpu(pid) - cpu0;
    viewer.count(false);
    Round r;
    const auto frames = static_cast<double>(std::max<std::uint64_t>(viewer.frames(), 1));
    r.fps = static_cast<double>(viewer.frames()) / seconds;
    r.cpu_ms_per_frame = cpu * 1000 / frames;
    r.latency_ms = viewer.median_latency();
    return r;
}

// The SPS and PPS units of an access unit, with their start codes; empty when it has none.
std::vector<std::uint8_t> parameter_sets(const std::vector<std::uint8_t>& au) {
    std::vector<std::uint8_t> out;
    const auto codes = h264::find_start_codes(au);
    for (std::size_t k = 0; k < codes.size(); ++k) {
        const auto type = au[codes[k].payload] & 0x1f;
        const std::size_t end = k + 1 < codes.size() ? codes[k + 1].start : au.size();
        if (type == 7 || type == 8)
            out.insert(out.end(), au.begin() + static_cast<std::ptrdiff_t>(codes[k].start),
                       au.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
}

Round quarn_round() {
    auto& s = setup();
    auto grant = s.runtime->block_on(s.supervisor->start_stream("main", "bench", std::string("127.0.0.1")));
    if (!grant) {
        std::fprintf(stderr, "stream grant failed: %s\n", grant.error().c_str());
        std::abort();
    }
    const auto pid = s.supervisor->managed_pid();
    cl::ClientConfig config;
    config.sources = {"main"};
    config.server = {*quarn::screen::common::token::IpAddress::parse("127.0.0.1"), grant->udp_port};
    config.bind = {*quarn::screen::common::token::IpAddress::parse("0.0.0.0"), 0};
    config.token = grant->token;
    auto client = cl::MediaClient::connect(config);
    if (!client || !pid) std::abort();
    Viewer viewer;
    auto pump = [&] {
        while (auto e = (*client)->events()->receive(0ms)) {
            if (auto* c = std::get_if<cl::event::Connected>(&*e))
                viewer.params(c->info.video_info.parameter_sets);
            if (auto* v = std::get_if<cl::event::StreamVideoInfo>(&*e)) viewer.params(v->info.parameter_sets);
        }
        if (auto f = (*client)->frames()->receive(5ms)) viewer.unit(f->payload);
    };
    const auto r = measure(viewer, *pid, pump);
    (*client)->disconnect();
    (void)s.runtime->block_on(s.supervisor->stop_stream(grant->token));
    return r;
}

Round ffmpeg_round() {
    auto& s = setup();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const int buffer = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::abort();
    const timeval timeout{0, 5000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const std::string kbps = std::to_string(kBitrateKbps) + "k", max = std::to_string(kBitrateKbps * 2) + "k";
    const std::string target =
        "udp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "?pkt_size=1316";
    std::vector<std::string> argv = {"ffmpeg",
                                     "-loglevel",
                                     "error",
                                     "-f",
                                     "x11grab",
                                     "-framerate",
                                     std::to_string(kFps),
                                     "-video_size",
                                     std::to_string(kW) + "x" + std::to_string(kH),
                                     "-draw_mouse",
                                     "0",
                                     "-i",
                                     s.display,
                                     "-c:v",
                                     "libx264",
                                     "-preset",
                                     "ultrafast",
                                     "-tune",
                                     "zerolatency",
                                     "-b:v",
                                     kbps,
                                     "-maxrate",
                                     max,
                                     "-bufsize",
                                     max,
                                     "-bsf:v",
                                     "h264_metadata=aud=insert",
                                     "-flush_packets",
                                     "1",
                                     "-f",
                                     "h264",
                                     target};
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    Viewer viewer;
    AudSplitter splitter;
    std::vector<std::uint8_t> datagram(65536);
    auto pump = [&] {
        const auto n = ::recv(fd, datagram.data(), datagram.size(), 0);
        if (n <= 0) return;
        for (auto& au : splitter.push(std::span(datagram).first(static_cast<std::size_t>(n)))) {
            viewer.params(parameter_sets(au));
            viewer.unit(au);
        }
    };
    const auto r = measure(viewer, pid, pump);
    ::kill(pid, SIGINT);
    ::waitpid(pid, nullptr, 0);
    ::close(fd);
    return r;
}

void report(benchmark::State& state, const std::vector<Round>& ours, const std::vector<Round>& theirs) {
    auto mean = [](const std::vector<Round>& v, double Round::*field) {
        double sum = 0;
        for (const auto& r : v)
            sum += r.*field;
        return v.empty() ? 0 : sum / static_cast<double>(v.size());
    };
    for (std::size_t i = 0; i < ours.size(); ++i)
        std::printf(
            "round %zu: quarn %.1f fps %.2f ms CPU/frame %.1f ms change-to-decoded | ffmpeg %.1f fps %.2f ms "
            "CPU/frame %.1f ms | ratios fps %.2f CPU %.2f latency %.2f\n",
            i + 1, ours[i].fps, ours[i].cpu_ms_per_frame, ours[i].latency_ms, theirs[i].fps,
            theirs[i].cpu_ms_per_frame, theirs[i].latency_ms, ours[i].fps / theirs[i].fps,
            ours[i].cpu_ms_per_frame / theirs[i].cpu_ms_per_frame, ours[i].latency_ms / theirs[i].latency_ms);
    state.counters["quarn_fps"] = mean(ours, &Round::fps);
    state.counters["ffmpeg_fps"] = mean(theirs, &Round::fps);
    state.counters["quarn_cpu_ms_per_frame"] = mean(ours, &Round::cpu_ms_per_frame);
    state.counters["ffmpeg_cpu_ms_per_frame"] = mean(theirs, &Round::cpu_ms_per_frame);
    state.counters["quarn_change_to_decoded_ms"] = mean(ours, &Round::latency_ms);
    state.counters["ffmpeg_change_to_decoded_ms"] = mean(theirs, &Round::latency_ms);
    state.counters["fps_ratio"] = mean(ours, &Round::fps) / mean(theirs, &Round::fps);
    state.counters["cpu_ratio"] =
        mean(ours, &Round::cpu_ms_per_frame) / mean(theirs, &Round::cpu_ms_per_frame);
    state.counters["latency_ratio"] = mean(ours, &Round::latency_ms) / mean(theirs, &Round::latency_ms);
}

void BM_Stream1280x800At60(benchmark::State& state) {
    g_setup = std::make_unique<Setup>();
    std::vector<Round> ours, theirs;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            ours.push_back(quarn_round());
            theirs.push_back(ffmpeg_round());
        }
    }
    g_setup.reset();
    report(state, ours, theirs);
}
BENCHMARK(BM_Stream1280x800At60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
