// The host desktop window showing a 1920 x 1080 stream, against the terminal pane's benchmark window in
// the same run. Two private Xvfb displays: the application's, and the streamed one that the real
// quarn-screen-server captures under a real quarn-server; the model, the pane and the host window run in
// this process, in a loop like the application's.
//
//  1. frame: the render thread's time for one whole frame of the host window right after a new picture
//     arrived (the picture's upload and drawing, presented), against one whole frame of the pane holding
//     a 200 x 60 screen of coloured text. Each frame is submitted synchronously once the render thread
//     is idle, so only its own drawing is timed; the two alternate. Target: median within 1.5x.
//  2. input: `xdotool mousemove` over the video on the application's display until the streamed
//     display's pointer stands at the mapped pixel, against `xdotool mousemove` of that pointer directly;
//     the two alternate. Target: median within 3x.
//
// The screen server ignores desktop input from loopback viewers, so the program runs itself again in a
// network namespace of its own (as root) where the server has a documentation address (192.0.2.1) and
// "localhost" names it; where no namespace can be made, part 2 is skipped with that reason.
//
//   app_remote_window [--frames=300] [--moves=100] [--server=PATH] [--screen-server=PATH]

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/screen_nv12_sink.hpp"
#include "app/ui/screen_viewer/host/host_window.hpp"
#include "support/flags.hpp"
#include "support/pane_window.hpp"
#include "support/samples.hpp"
#include "support/work_dir.hpp"
#include "support/xvfb.hpp"
#include "ui/platform/app.hpp"
#include "ui/platform/render_thread.hpp"

// Last: Xlib's macros (None, Always, ...) would clash with names in the headers above.
#include <X11/Xlib.h>

extern char** environ;

namespace {

using namespace quarn;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace host = app::ui::debug::remote::host;
using bench::percentile;

constexpr const char* kNamespaceVariable = "QUARN_BENCH_REMOTE_NETNS";
// A documentation address (TEST-NET-1), only ever inside the program's own namespace.
constexpr const char* kTestAddress = "192.0.2.1";
constexpr int kStreamW = 1920, kStreamH = 1080;

struct Settings {
    std::string server = QUARN_SERVER_BINARY;
    std::string screen_server = QUARN_SCREEN_SERVER_BINARY;
    int frames = 300;
    int moves = 100;
} settings;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Runs this program again in a network namespace of its own with the test address up; its exit code,
// or none (with the reason) when no namespace can be made here.
std::optional<int> run_in_namespace(const std::vector<std::string>& arguments, std::string& why) {
    if (std::system("unshare --net --mount true >/dev/null 2>&1") != 0) {
        why = "a network namespace cannot be made here (unshare --net --mount failed)";
        return std::nullopt;
    }
    const fs::path hosts = bench::work_dir("app-remote-window-hosts") / "hosts";
    std::ofstream(hosts) << kTestAddress << " localhost\n";
    const std::string script = std::string(R"(set -e
ip link set lo up
if ip link add qdummy0 type dummy 2>/dev/null; then
  ip addr add )") + kTestAddress +
                               R"(/24 dev qdummy0; ip link set qdummy0 up
else
  ip addr add )" + kTestAddress +
                               R"(/32 dev lo
fi
mount --bind )" + hosts.string() +
                               R"( /etc/hosts
mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
exec "$@"
)";
    std::vector<std::string> args = {"unshare", "--net", "--mount", "sh",
                                     "-c",      script,  "sh",      "/proc/self/exe"};
    args[7] = fs::read_symlink("/proc/self/exe").string();
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argp;
    for (auto& a : args)
        argp.push_back(a.data());
    argp.push_back(nullptr);
    ::setenv(kNamespaceVariable, "1", 1);
    pid_t pid = -1;
    int status = 1;
    if (posix_spawnp(&pid, "unshare", nullptr, nullptr, argp.data(), environ) == 0)
        ::waitpid(pid, &status, 0);
    std::error_code ignored;
    fs::remove_all(hosts.parent_path(), ignored);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// `xdotool ARGS` on `display`, waited for.
void xdotool(const std::string& display, std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    std::vector<char*> argp;
    for (auto& a : args)
        argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<std::string> env = {"DISPLAY=" + display};
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("DISPLAY=")) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "xdotool", &fa, nullptr, argp.data(), envp.data()) == 0)
        ::waitpid(pid, nullptr, 0);
    posix_spawn_file_actions_destroy(&fa);
}

// A connection to the streamed display: the pointer read back, and a picture that changes every 33 ms
// while `animate` runs, so that the stream keeps sending whole new pictures.
class Streamed {
public:
    explicit Streamed(const std::string& name) : name_(name), d_(XOpenDisplay(name.c_str())) {
        if (!d_) throw std::runtime_error("cannot open the streamed display " + name);
    }
    ~Streamed() {
        stop();
        XCloseDisplay(d_);
    }
    const std::string& name() const { return name_; }

    std::pair<int, int> pointer() {
        Window root, child;
        int x = -1, y = -1, wx, wy;
        unsigned mask;
        XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &x, &y, &wx, &wy, &mask);
        return {x, y};
    }
    // Until the pointer stands at (x, y) or `limit` passed; whether it did.
    bool wait_pointer(int x, int y, Clock::time_point limit) {
        while (Clock::now() < limit) {
            if (pointer() == std::pair{x, y}) return true;
            std::this_thread::sleep_for(200us);
        }
        return false;
    }

    void animate() {
        running_ = true;
        painter_ = std::thread([this] {
            Display* d = XOpenDisplay(name_.c_str());
            if (!d) return;
            const Window root = DefaultRootWindow(d);
            GC gc = XCreateGC(d, root, 0, nullptr);
            constexpr int kBands = 48;
            for (unsigned step = 0; running_; ++step) {
                for (int b = 0; b < kBands; ++b) {
                    const unsigned v = (b * 37 + step * 11) % 256;
                    XSetForeground(d, gc, (v << 16) | (((v * 3 + step) % 256) << 8) | (255 - v));
                    XFillRectangle(d, root, gc, b * kStreamW / kBands, 0, kStreamW / kBands + 1, kStreamH);
                }
                XSync(d, False);
                std::this_thread::sleep_for(33ms);
            }
            XFreeGC(d, gc);
            XCloseDisplay(d);
        });
    }
    void stop() {
        running_ = false;
        if (painter_.joinable()) painter_.join();
    }

private:
    std::string name_;
    Display* d_;
    std::atomic<bool> running_{false};
    std::thread painter_;
};

// Blocks until the render thread has drawn everything it was given: a synchronous frame of a window it
// does not know is answered once the thread takes its next batch.
void render_thread_idle() {
    ui::platform::FORCE_SYNC_FRAMES = true;
    ui::platform::RenderThread::global().submit_frame(0, 1, 1, {});
    ui::platform::FORCE_SYNC_FRAMES = false;
}

// The render thread's time for one whole frame of a window, submitted synchronously once it is idle.
double render_time(const ui::platform::Window& window, std::vector<ui::DrawCommand> commands) {
    auto& rt = ui::platform::RenderThread::global();
    const auto size = window.size();
    rt.invalidate(window.render_handle());
    render_thread_idle();
    const auto start = Clock::now();
    ui::platform::FORCE_SYNC_FRAMES = true;
    rt.submit_frame(window.render_handle(), size.w, size.h, std::move(commands));
    ui::platform::FORCE_SYNC_FRAMES = false;
    return ms(Clock::now() - start);
}

// The host window's whole frame as it paints it.
std::vector<ui::DrawCommand> record_host(host::HostWindow& window, bool& video) {
    auto native = *window.window().window();
    const auto size = native.size();
    auto ctx = ui::DrawContext::begin_recording(native.scale());
    if (!ctx) return {};
    ctx->fill_rect(ui::Rect{0, 0, size.w, size.h}, window.window().style().colors.bg);
    window.window().root().paint(*ctx);
    auto commands = std::move(*ctx).finish_recording();
    video = std::any_of(commands.begin(), commands.end(),
                        [](const auto& c) { return std::holds_alternative<ui::cmd::DrawNv12Frame>(c); });
    return commands;
}

void report(const char* what, const char* ours, const std::vector<double>& a, const char* anchor,
            const std::vector<double>& b, double target) {
    std::printf("%s: %s median %.2f ms, p95 %.2f ms (%zu samples); %s median %.2f ms, p95 %.2f ms (%zu)\n",
                what, ours, percentile(a, 0.5), percentile(a, 0.95), a.size(), anchor, percentile(b, 0.5),
                percentile(b, 0.95), b.size());
    const double ratio = percentile(b, 0.5) > 0 ? percentile(a, 0.5) / percentile(b, 0.5) : 0;
    std::printf("%s: %.2fx the anchor (target <= %.1fx%s)\n", what, ratio, target,
                ratio <= target ? "" : ", MISSED");
}

int run(bool in_namespace, const std::string& no_input_reason) {
    const fs::path& dir = bench::work_dir("app-remote-window");
    const auto client_home = dir / "client-home";
    fs::create_directories(client_home);
    ::setenv("HOME", client_home.c_str(), 1);
    const fs::path screen = dir / "screen.txt";
    std::ofstream(screen) << bench::colour_screen(0);

    bench::Xvfb streamed_x("1920x1080x24");
    const std::string streamed_name = std::getenv("DISPLAY");
    bench::Xvfb app_x("3700x1200x24");
    const std::string app_name = std::getenv("DISPLAY");
    Streamed streamed(streamed_name);

    // The server's home is the model's `dir / "home"`: the screen server is found in its bin folder.
    const fs::path config = dir / "home" / ".ostrelterminal";
    fs::create_directories(config / "bin");
    fs::permissions(config, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_symlink(settings.screen_server, config / "bin" / "quarn-screen-server");
    bench::ServerSetup setup;
    setup.env = {"DISPLAY=" + streamed_name, "QUARN_SCREEN_CTL_ENDPOINT=" + (dir / "ctl.sock").string(),
                 "QUARN_SCREEN_LOG_DIR=" + (dir / "screen-logs").string()};
    setup.settings = R"("remote_desktop": {"screen_virtual_display": false})";
    if (in_namespace) setup.host = "localhost";

    auto app = ui::platform::PlatformApp::start();
    if (!app) throw std::runtime_error(app.error());
    bench::PaneWindow pane(
        **app, dir, {settings.server, 60, 200, "DejaVu Sans Mono", 14, "quarn-remote-pane", setup, {}});
    auto& model = pane.model();
    auto turn_until = [&](const char* what, auto done, std::chrono::seconds limit = 120s) {
        const auto deadline = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() > deadline)
                throw std::runtime_error(std::string("timed out waiting for ") + what);
            pane.turn(5ms);
        }
    };
    model.model()->send_input_to_session(model.id(),
                                         bench::Model::bytes("clear; cat " + screen.string() + "\r"));
    turn_until("the pane's coloured screen", [&] { return model.screen_has(*model.model(), "ZABCDEF"); });

    // The streamed display's source, its stream, and the host window showing it at its own size.
    // Pictures go to the renderer as NV12, as the application's start-up arranges.
    model.model()->screen_nv12 = app::make_render_nv12_sink();
    model.model()->list_screen_sources(std::nullopt);
    std::string source;
    turn_until("the streamed display among the sources", [&] {
        auto s = model.model();
        for (const auto& src : s->screen_sources)
            if (src.kind == core::ScreenSourceKind::Screen && src.width) source = src.spec;
        return !source.empty();
    });
    model.model()->start_screen_stream(source, std::nullopt);
    streamed.animate();
    const auto colors = app::widgets::ThemeColors::for_mode(app::widgets::ThemeModeConfig::Dark,
                                                            app::widgets::WindowThemeConfig::Frost);
    host::HostWindow window(colors, host::model_stream_access());
    window.window().set_immediate_render(true);
    window.set_stream_source(source);
    window.window().ensure_window();
    const int host_x = pane.size().first + 20;
    const int host_w = kStreamW, host_h = kStreamH + host::kHostTitleBarH;
    window.show(host_x, 0, host_w, host_h);

    // Pictures arrive: the frames of ScreenFrameArrived are counted as the loop turns.
    std::uint64_t pictures = 0;
    auto turn_counting = [&] {
        pane.turn(5ms);
        for (const auto& e : pane.events())
            if (app::app_state::holds<app::app_state::model_event::ScreenFrameArrived>(e.what)) {
                ++pictures;
                window.window().request_repaint();
            }
    };
    {
        const auto deadline = Clock::now() + 120s;
        while (pictures < 30) {
            if (Clock::now() > deadline)
                throw std::runtime_error("no pictures of the streamed display arrived");
            turn_counting();
        }
    }
    const auto frame_size = model.model()->screen_frame_size(source);
    std::printf("stream: %ux%u, shown in a %dx%d window; pane: %dx%d\n", frame_size ? frame_size->first : 0,
                frame_size ? frame_size->second : 0, host_w, host_h, pane.size().first, pane.size().second);

    // 1. Frames, alternating, each host frame right after a new picture.
    std::vector<double> host_frames, pane_frames;
    int video_frames = 0;
    for (int i = 0; i < settings.frames; ++i) {
        const auto seen = pictures;
        const auto deadline = Clock::now() + 30s;
        while (pictures == seen) {
            if (Clock::now() > deadline) throw std::runtime_error("the stream stopped sending pictures");
            turn_counting();
        }
        bool video = false;
        auto commands = record_host(window, video);
        video_frames += video;
        host_frames.push_back(render_time(*window.window().window(), std::move(commands)));
        pane_frames.push_back(render_time(pane.window(), pane.record_frame()));
    }
    streamed.stop();
    std::printf("frames drawing the video as an NV12 picture: %d of %d\n", video_frames, settings.frames);
    report("frame", "host window", host_frames, "terminal pane", pane_frames, 1.5);

    // 2. Input, measured on a thread of its own while the loop turns.
    if (!no_input_reason.empty()) {
        std::printf("input: skipped: %s\n", no_input_reason.c_str());
        return 0;
    }
    const auto video = window.panel().video_rect();
    if (!video) throw std::runtime_error("the host window shows no video");
    std::vector<double> ours, direct;
    std::string failure;
    std::atomic<bool> done{false};
    std::thread measuring([&] {
        try {
            // Over the video: the window's point of streamed pixel (fx, fy).
            auto over = [&](int fx, int fy) {
                return std::pair{host_x + video->x + fx * video->w / kStreamW,
                                 video->y + fy * video->h / kStreamH};
            };
            auto through_window = [&](int fx, int fy, Clock::duration limit) {
                const auto [x, y] = over(fx, fy);
                const auto start = Clock::now();
                xdotool(app_name, {"mousemove", std::to_string(x), std::to_string(y)});
                if (!streamed.wait_pointer(fx, fy, Clock::now() + limit)) return -1.0;
                return ms(Clock::now() - start);
            };
            // The first move may wait for the window to take the pointer.
            bool reached = false;
            for (int attempt = 0; attempt < 20 && !reached; ++attempt)
                reached = through_window(300 + attempt, 300, 3s) >= 0;
            if (!reached)
                throw std::runtime_error("pointer moves over the video never reached the streamed display");
            const std::pair<int, int> targets[] = {{500, 400}, {700, 500}, {1300, 700}, {1100, 300}};
            for (int i = 0; i < settings.moves; ++i) {
                std::this_thread::sleep_for(50ms);  // past the motion throttle's window
                const auto [fx, fy] = targets[(2 * i) % 4];
                const double t = through_window(fx, fy, 10s);
                if (t < 0) throw std::runtime_error("a pointer move over the video did not arrive");
                ours.push_back(t);
                std::this_thread::sleep_for(50ms);
                const auto [dx, dy] = targets[(2 * i + 1) % 4];
                const auto start = Clock::now();
                xdotool(streamed.name(), {"mousemove", std::to_string(dx), std::to_string(dy)});
                if (!streamed.wait_pointer(dx, dy, Clock::now() + 10s))
                    throw std::runtime_error("xdotool did not move the streamed pointer");
                direct.push_back(ms(Clock::now() - start));
            }
        } catch (const std::exception& e) {
            failure = e.what();
        }
        done = true;
    });
    while (!done)
        turn_counting();
    measuring.join();
    if (!failure.empty()) throw std::runtime_error(failure);
    report("input", "motion over the window to the streamed pointer", ours, "xdotool on the streamed display",
           direct, 3.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    bench::take_flags(argc, argv,
                      {{"--frames=", [](const std::string& v) { settings.frames = std::stoi(v); }},
                       {"--moves=", [](const std::string& v) { settings.moves = std::stoi(v); }},
                       {"--server=", [](const std::string& v) { settings.server = v; }},
                       {"--screen-server=", [](const std::string& v) { settings.screen_server = v; }}});
    signal(SIGPIPE, SIG_IGN);
    const bool in_namespace =
        std::getenv(kNamespaceVariable) && std::string(std::getenv(kNamespaceVariable)) == "1";
    std::string why;
    if (!in_namespace && ::geteuid() == 0) {
        if (auto status = run_in_namespace(arguments, why)) return *status;
    } else if (!in_namespace) {
        why = "not root: no network namespace for a non-loopback viewer";
    }
    int status = 1;
    try {
        status = run(in_namespace, why);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "app_remote_window: %s\n", e.what());
    }
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) std::printf("load average: %.1f\n", load[0]);
    std::error_code ignored;
    fs::remove_all(bench::work_dir("app-remote-window"), ignored);
    return status;
}
