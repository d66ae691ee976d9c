// A headless model against the real quarn-server supervising the real quarn-screen-server on a private
// Xvfb: the catalogue, a stream whose pictures match what was painted on the display, the host's
// pointer, statistics and the clock offset, a screen server killed mid-stream whose viewer goes on
// without a new handshake, and a stop while disconnected.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "app/support/harness.hpp"
#include "app/support/servers.hpp"
#include "ui/platform/support/x_display.hpp"

namespace quarn::app {
namespace {

using app_state::AppState;
using test::Harness;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Paints a picture over the whole display and keeps it there while alive.
class Painter {
public:
    Painter(int w, int h, const std::vector<std::uint8_t>& rgb, const fs::path& file) {
        FILE* out = std::fopen(file.c_str(), "wb");
        if (out) {
            std::fwrite(rgb.data(), 1, rgb.size(), out);
            std::fclose(out);
        }
        int in[2], back[2];
        if (::pipe(in) != 0) return;
        if (::pipe(back) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(back[1], 1);
            ::close(in[0]);
            ::close(in[1]);
            ::close(back[0]);
            ::close(back[1]);
            const std::string ws = std::to_string(w), hs = std::to_string(h);
            ::execl(QUARN_SCREEN_X_PAINT, QUARN_SCREEN_X_PAINT, ws.c_str(), hs.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(back[1]);
        stdin_ = in[1];
        stdout_ = back[0];
        const std::string line = "image " + file.string() + "\n";
        (void)::write(stdin_, line.data(), line.size());
    }
    ~Painter() {
        if (stdin_ >= 0) ::close(stdin_);
        if (stdout_ >= 0) ::close(stdout_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // True once the X server holds the picture: frames captured before that show the bare display.
    bool ready(std::chrono::seconds deadline = 60s) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        std::string got;
        while (stdout_ >= 0 && got.find("ready\n") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[64];
            const ssize_t n = ::read(stdout_, buf, sizeof buf);
            if (n <= 0) return false;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return stdout_ >= 0;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

// Smooth colours that survive encoding: PSNR against them measures the whole path.
std::vector<std::uint8_t> reference(int w, int h) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
            p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1, w - 1));
            p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1, h - 1));
            p[2] = static_cast<std::uint8_t>(96 + 64 * std::sin(x / 40.0) * std::cos(y / 40.0));
        }
    return rgb;
}

double psnr(const app_state::screen::LatestFrame& f, const std::vector<std::uint8_t>& rgb, int w, int h) {
    if (static_cast<int>(f.width) != w || static_cast<int>(f.height) != h) return 0;
    double sum = 0;
    const auto& bgra = *f.pixels;
    for (std::size_t i = 0, n = static_cast<std::size_t>(w) * h; i < n; ++i)
        for (int c = 0; c < 3; ++c) {
            const double d = double(bgra[i * 4 + (2 - c)]) - double(rgb[i * 3 + c]);
            sum += d * d;
        }
    const double mse = sum / (static_cast<double>(w) * h * 3);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

template <class T>
bool saw(const Harness& h) {
    return std::any_of(h.events.begin(), h.events.end(),
                       [](const auto& e) { return app_state::holds<T>(e); });
}

TEST(ScreenStreamEndToEnd, CatalogueStreamRestartAndStop) {
    if (auto why = ui::platform::testing::ensure_xvfb()) GTEST_SKIP() << *why;
    test::TempHome home;
    fs::create_directories(home.config_dir() / "bin");
    fs::create_symlink(QUARN_SCREEN_SERVER_BIN, home.config_dir() / "bin" / "quarn-screen-server");
    const std::string display = std::getenv("DISPLAY");
    const std::string ctl_endpoint = "QUARN_SCREEN_CTL_ENDPOINT=" + (home.path() / "ctl.sock").string();
    test::TestServer server(home.path(), "correct-horse-42", 0, "",
                            {"SHELL=/bin/sh", "DISPLAY=" + display, ctl_endpoint,
                             "QUARN_SCREEN_LOG_DIR=" + (home.path() / "screen-logs").string(),
                             // No device: the machine's adb would start a server that outlives the test.
                             "QUARN_ADB=/bin/true"});
    ASSERT_TRUE(server.ready()) << server.transcript();
    Harness h(ClientConfig{}, {1});
    h.connect();
    ASSERT_TRUE(h.run_until([](AppState& s) { return s.client != nullptr; }));

    h.state()->list_screen_sources(std::nullopt);
    ASSERT_TRUE(h.run_until([](AppState& s) {
        return std::any_of(s.screen_sources.begin(), s.screen_sources.end(), [](const auto& src) {
            return src.kind == core::ScreenSourceKind::Screen && src.width;
        });
    })) << server.transcript();
    EXPECT_TRUE(saw<app_state::model_event::ScreenCatalogueChanged>(h));
    core::ScreenSourceInfo display_source;
    {
        auto s = h.state();
        display_source =
            *std::find_if(s->screen_sources.begin(), s->screen_sources.end(),
                          [](const auto& src) { return src.kind == core::ScreenSourceKind::Screen; });
    }
    const int w = static_cast<int>(*display_source.width), h_px = static_cast<int>(*display_source.height);
    const auto picture = reference(w, h_px);
    Painter painter(w, h_px, picture, home.path() / "reference.rgb");
    ASSERT_TRUE(painter.ready());

    const std::string key = display_source.spec;
    h.state()->start_screen_stream(key, std::nullopt);
    double best = 0;
    std::pair<std::uint32_t, std::uint32_t> seen{0, 0};
    auto matches = [&](AppState& s) {
        if (auto f = s.screen_frame_latest(key)) {
            seen = {f->width, f->height};
            best = std::max(best, psnr(*f, picture, w, h_px));
        }
        return best >= 35;
    };
    ASSERT_TRUE(h.run_until(matches)) << "best PSNR " << best << " of " << seen.first << "x" << seen.second
                                      << " against " << w << "x" << h_px;
    EXPECT_TRUE(saw<app_state::model_event::ScreenFrameArrived>(h));
    // The host said what it runs on (the Linux notice is the one to show), and its pointer came through
    // the cursor thread.
    EXPECT_EQ(h.state()->screen_platform(key), std::optional<std::uint8_t>(3));
    ASSERT_TRUE(h.run_until([&](AppState& s) { return s.screen_cursor(key).has_value(); }))
        << server.transcript();

    // The server's statistics and the clock offset to the screen server.
    ASSERT_TRUE(h.run_until([&](AppState& s) {
        std::lock_guard lock(s.screen_streams->mutex);
        auto it = s.screen_streams->map.find(key);
        return s.screen_stream_stats && it != s.screen_streams->map.end() &&
               it->second->stats->clock().synced;
    }));

    // The screen server dies: quarn-server starts it again at once on the same UDP port, the new one
    // resumes the media session from the file the old one kept, and pictures come back on the same
    // stream without a new handshake. Only this test's own: other tests run the same binary beside it.
    const auto screen_pids = test::pids_running_with(fs::canonical(QUARN_SCREEN_SERVER_BIN), ctl_endpoint);
    ASSERT_EQ(screen_pids.size(), 1u);
    std::shared_ptr<app_state::screen::ScreenStream> before;
    std::uint64_t published = 0;
    {
        auto s = h.state();
        std::lock_guard lock(s->screen_streams->mutex);
        before = s->screen_streams->map.at(key);
        published = before->stats->published.load();
    }
    const auto killed = std::chrono::steady_clock::now();
    ::kill(screen_pids.front(), SIGKILL);
    ASSERT_TRUE(h.run_until(
        [&](AppState&) {
            const auto now_pids =
                test::pids_running_with(fs::canonical(QUARN_SCREEN_SERVER_BIN), ctl_endpoint);
            return now_pids.size() == 1 && now_pids.front() != screen_pids.front();
        },
        120s))
        << server.transcript();
    // A picture published after the kill (the display is still: the old process had sent its last
    // one), and one that matches again.
    {
        std::lock_guard lock(h.state()->latest_frames->mutex);
        h.state()->latest_frames->map.erase(key);
    }
    best = 0;
    ASSERT_TRUE(h.run_until(
        [&](AppState& s) { return before->stats->published.load() > published && matches(s); }, 120s))
        << "best PSNR " << best << "\n"
        << server.transcript();
    std::printf("pictures came back %.2f s after the kill\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
    {
        auto s = h.state();
        std::lock_guard lock(s->screen_streams->mutex);
        EXPECT_EQ(s->screen_streams->map.at(key), before) << "the stream was set up anew";
        EXPECT_FALSE(s->screen_reconnect_attempts.contains(key)) << "the stream reconnected";
    }

    // A stop while disconnected still ends the stream here.
    std::shared_ptr<std::atomic<bool>> stop;
    {
        auto s = h.state();
        std::lock_guard lock(s->screen_streams->mutex);
        stop = s->screen_streams->map.at(key)->stop;
    }
    {
        auto s = h.state();
        auto client = std::exchange(s->client, nullptr);
        s->stop_screen_stream(key, std::nullopt);
        s->client = client;
    }
    EXPECT_TRUE(stop->load());
    EXPECT_FALSE(h.state()->screen_stream_active(key));
    EXPECT_FALSE(h.state()->wanted_screen_streams.contains(key));
}

}  // namespace
}  // namespace quarn::app
