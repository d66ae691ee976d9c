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
#include <filesystem>
#include <fstream>
#include <thread>

#include "screen/server/source.hpp"
#include "xvfb_fixture.hpp"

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

// The watchdog's mode check leaves a display at its mode alone and sees a size its modes lack.
TEST(VirtualDisplay, TheModeCheckKnowsTheConfiguredMode) {
    auto d = vd::VirtualDisplay::create(640, 400, false);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(vd::enforce_mode((*d)->display(), 640, 400), vd::ModeCheck::Unchanged);
    EXPECT_EQ(vd::enforce_mode((*d)->display(), 800, 600), vd::ModeCheck::Vanished);
    EXPECT_EQ(root_of((*d)->display())->width, 640);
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

TEST(VirtualDisplay, SizesFollowTheViewerWithinTheMaximum) {
    using Size = std::pair<std::uint32_t, std::uint32_t>;
    EXPECT_EQ(vd::fit_within(1, 1080, 3840, 2160), std::nullopt);
    EXPECT_EQ(vd::fit_within(3000, 2000, 1920, 1080), (Size{1620, 1080}));
    EXPECT_EQ(vd::fit_within(1000, 500, 3840, 2160), (Size{1000, 500}));  // never upscaled
    EXPECT_EQ(vd::fit_within(1281, 801, 3840, 2160), (Size{1280, 800}));  // even sides

    struct Case {
        const char* what;
        std::optional<vd::ClientDisplay> client;
        std::optional<Size> main;
        Size points;
        bool hidpi, applied, capped, headless;
    };
    const Size k4k{3840, 2160};
    const Case cases[] = {
        {"viewer at scale 100",
         vd::ClientDisplay{1280, 800, 100},
         Size{1920, 1080},
         {1280, 800},
         false,
         true,
         false,
         false},
        {"viewer at scale 200",
         vd::ClientDisplay{1280, 800, 200},
         std::nullopt,
         {640, 400},
         true,
         true,
         false,
         false},
        {"unknown scale is HiDPI",
         vd::ClientDisplay{1280, 800, 0},
         std::nullopt,
         {640, 400},
         true,
         true,
         false,
         false},
        {"scale 142 is HiDPI",
         vd::ClientDisplay{1280, 800, 142},
         std::nullopt,
         {640, 400},
         true,
         true,
         false,
         false},
        {"scale 141 is not",
         vd::ClientDisplay{1280, 800, 141},
         std::nullopt,
         {1280, 800},
         false,
         true,
         false,
         false},
        {"a viewer over the maximum",
         vd::ClientDisplay{7680, 4320, 100},
         std::nullopt,
         {3840, 2160},
         false,
         true,
         false,
         false},
        {"no viewer: the main display",
         std::nullopt,
         Size{1920, 1080},
         {1920, 1080},
         true,
         false,
         false,
         false},
        {"no viewer: a main display over half the maximum",
         std::nullopt,
         Size{3840, 2160},
         {1920, 1080},
         true,
         false,
         true,
         false},
        {"no viewer, no display: half the maximum",
         std::nullopt,
         std::nullopt,
         {1920, 1080},
         true,
         false,
         false,
         true},
    };
    for (const auto& c : cases) {
        auto plan = vd::plan_size(c.client, k4k, c.main);
        ASSERT_TRUE(plan) << c.what;
        EXPECT_EQ((Size{plan->points_width, plan->points_height}), c.points) << c.what;
        EXPECT_EQ(plan->hidpi, c.hidpi) << c.what;
        EXPECT_EQ(plan->applied, c.applied ? c.client : std::nullopt) << c.what;
        EXPECT_EQ(plan->capped, c.capped) << c.what;
        EXPECT_EQ(plan->headless, c.headless) << c.what;
    }
    // Half of a maximum under two pixels has no points.
    auto zero = vd::plan_size(std::nullopt, Size{1, 1}, std::nullopt);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message().find("zero points") != std::string::npos, true);
}

// The catalogue lists the server's own virtual display only where the host has no display: then as
// "virtual", titled with its DISPLAY.
TEST(VirtualDisplay, TheCatalogueHidesItBesideARealDisplay) {
    auto screens = [] { return quarn::screen::server::source::display_catalog(); };
    ::unsetenv("DISPLAY");
    auto none = screens();
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].id, "virtual");
    EXPECT_EQ(none[0].title, "Virtual Display");
    EXPECT_FALSE(none[0].width);

    auto d = vd::VirtualDisplay::create(640, 400, false);
    ASSERT_TRUE(d) << d.error().message();
    auto own = screens();
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].id, "virtual");
    EXPECT_EQ(own[0].title, "Virtual Display (DISPLAY=" + (*d)->display() + ")");
    EXPECT_EQ(own[0].width, 640u);
    EXPECT_EQ(own[0].height, 400u);

    quarn::test::Xvfb real("800x600x24");
    ASSERT_TRUE(real.ok());
    auto both = screens();
    ASSERT_EQ(both.size(), 1u);
    EXPECT_TRUE(both[0].id.starts_with("display:")) << both[0].id;
    EXPECT_EQ(both[0].width, 800u);
}

// The display is no longer the server's own once its X server is asked to stop: another X server may
// take the name as soon as it is free, and the catalogue would list that one as the virtual display.
TEST(VirtualDisplay, ItsNameIsWithdrawnBeforeItsServerIsStopped) {
    char dir_template[] = "/tmp/quarn-vd-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir_template));
    const std::filesystem::path dir = dir_template;
    // A stand-in X server: reports display 65000, and when asked to stop says so and waits for "go".
    const auto program = dir / "server";
    std::ofstream(program) << "#!/bin/bash\n"
                           << "trap 'touch " << dir / "stopping" << "; until [ -e " << dir / "go"
                           << " ]; do sleep 0.02; done; exit 0' TERM\n"
                           << "echo 65000 >&$2\n"
                           << "while :; do sleep 0.05; done\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    auto d = vd::VirtualDisplay::create(640, 400, false, program);
    ASSERT_TRUE(d) << d.error().message();
    ASSERT_EQ((*d)->display(), ":65000");
    ASSERT_TRUE(vd::scale_of(":65000"));

    std::thread destroy([&] { d->reset(); });
    const bool stopping = eventually([&] { return std::filesystem::exists(dir / "stopping"); });
    const bool listed = vd::scale_of(":65000").has_value();
    std::ofstream(dir / "go").flush();
    destroy.join();
    EXPECT_TRUE(stopping);
    EXPECT_FALSE(listed);
    std::filesystem::remove_all(dir);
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
