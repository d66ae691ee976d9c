// Virtual displays: a private Xvfb at the viewer's size (twice it and 192 dpi with HiDPI), started
// again by the watchdog when it dies, gone when the display is destroyed; and the viewer's reported
// resolution, which only a size above 1x1 sets.

#include "screen/server/platform/virtual_display.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

namespace vd = quarn::screen::server::platform::virtual_display;
using namespace std::chrono_literals;

constexpr auto kDeadline = 60s;

// The root window's size in pixels and millimetres, read from the display.
struct Root {
    std::uint16_t width = 0, height = 0, mm_width = 0;
};
std::optional<Root> root_of(const std::string& display) {
    int number = 0;
    xcb_connection_t* c = xcb_connect(display.c_str(), &number);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return std::nullopt;
    }
    const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    Root r{screen->width_in_pixels, screen->height_in_pixels, screen->width_in_millimeters};
    xcb_disconnect(c);
    return r;
}

bool gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

template <typename F>
bool eventually(F f) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(VirtualDisplay, TheClientRecordNeedsBothSidesAboveOne) {
    struct Case {
        std::uint32_t w, h;
        std::uint16_t scale;
        std::optional<vd::ClientDisplay> want;
    };
    for (const auto& c : {Case{1280, 800, 100, vd::ClientDisplay{1280, 800, 100}},
                          Case{1, 1080, 100, std::nullopt}, Case{1920, 1, 200, std::nullopt},
                          Case{2, 2, 0, vd::ClientDisplay{2, 2, 0}}, Case{0, 0, 0, std::nullopt}}) {
        vd::set_client_display(1600, 900, 100);
        vd::set_client_display(c.w, c.h, c.scale);
        EXPECT_EQ(vd::client_display(), c.want) << c.w << "x" << c.h;
    }
    vd::set_applied_client(vd::ClientDisplay{1600, 900, 200});
    EXPECT_EQ(vd::applied_client(), (vd::ClientDisplay{1600, 900, 200}));
    vd::set_applied_client(std::nullopt);
    EXPECT_FALSE(vd::applied_client());
}

TEST(VirtualDisplay, AnXvfbAtTheSizeThatRestartsWhenItDiesAndGoesWithTheDisplay) {
    auto d = vd::VirtualDisplay::create(640, 400, false);
    ASSERT_TRUE(d) << d.error().message();
    const auto first = (*d)->display();
    auto root = root_of(first);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->width, 640);
    EXPECT_EQ(root->height, 400);
    EXPECT_EQ(vd::scale_of(first), 1.0);

    const pid_t pid = (*d)->pid();
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(
        eventually([&] { return (*d)->pid() > 0 && (*d)->pid() != pid && root_of((*d)->display()); }));
    root = root_of((*d)->display());
    EXPECT_EQ(root->width, 640);
    EXPECT_EQ(vd::scale_of((*d)->display()), 1.0);

    const pid_t second = (*d)->pid();
    const auto display = (*d)->display();
    d->reset();
    EXPECT_TRUE(eventually([&] { return gone(second); }));
    EXPECT_FALSE(vd::scale_of(display));
}

TEST(VirtualDisplay, HiDpiDoublesThePixelsAtTwiceTheDensity) {
    auto d = vd::VirtualDisplay::create(480, 300, true);
    ASSERT_TRUE(d) << d.error().message();
    const auto root = root_of((*d)->display());
    ASSERT_TRUE(root);
    EXPECT_EQ(root->width, 960);
    EXPECT_EQ(root->height, 600);
    EXPECT_NEAR(root->mm_width, 960 * 25.4 / 192, 1.0);
    EXPECT_EQ(vd::scale_of((*d)->display()), 2.0);
}

TEST(VirtualDisplay, AMissingServerOrZeroSizeIsReported) {
    auto missing = vd::VirtualDisplay::create(640, 400, false, "/nonexistent/quarn-no-xvfb");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("is not installed"), std::string::npos)
        << missing.error().message();
    auto zero = vd::VirtualDisplay::create(0, 400, false);
    ASSERT_FALSE(zero);
    EXPECT_NE(zero.error().message().find("zero points"), std::string::npos);
}

// Run by the next test in a process of its own: prints its Xvfb's pid, then waits to be killed.
TEST(VirtualDisplayChild, HoldsADisplayUntilKilled) {
    if (!std::getenv("QUARN_VD_CHILD")) GTEST_SKIP() << "run by KilledWithTheScreenServer";
    auto d = vd::VirtualDisplay::create(320, 200, false);
    ASSERT_TRUE(d);
    std::printf("xvfb-pid %d\n", static_cast<int>((*d)->pid()));
    std::fflush(stdout);
    std::this_thread::sleep_for(600s);
}

TEST(VirtualDisplay, KilledWithTheScreenServer) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::setenv("QUARN_VD_CHILD", "1", 1);
        ::execl("/proc/self/exe", "screen_server_tests", "--gtest_filter=VirtualDisplayChild.*", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    int xvfb = 0;
    char line[256];
    while (xvfb == 0 && std::fgets(line, sizeof line, f))
        std::sscanf(line, "xvfb-pid %d", &xvfb);
    ASSERT_GT(xvfb, 0);
    EXPECT_FALSE(gone(xvfb));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::fclose(f);
    // The X server is the killed process's child: its parent-death signal ends it, and init reaps it.
    EXPECT_TRUE(eventually([&] { return gone(xvfb); }));
}

}  // namespace
