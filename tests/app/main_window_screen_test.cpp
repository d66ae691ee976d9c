// The main window as a user drives it, on a private Xvfb with the real programs: the launcher's "+"
// opens a session, a tab renamed in its dialog and a tab closed through its cross and the confirmation
// are seen by an independent client of the server, presses on the title bar and its edges ask the
// window manager for one move or resize, Control tapped twice opens and closes the voice dialog, and
// the window's close button ends the application.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/support/app_program.hpp"
#include "app/support/servers.hpp"
#include "app_widgets/support/x_clients.hpp"
#include "common/test_process.hpp"
#include "ui/platform/support/x_display.hpp"

// Last: its macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quarn::app::test {
namespace {

using widgets::testing::MoveResizeRequest;
using widgets::testing::RootListener;

constexpr int kX = 100, kY = 100, kWidth = 900, kHeight = 600;  // where the window is put
constexpr long kMove = 8;                                       // _NET_WM_MOVERESIZE_MOVE
constexpr long kResizeRight = 3;

// The sessions the server lists, by the independent client: (id, name or "") pairs.
std::vector<std::pair<std::string, std::string>> server_sessions(std::uint16_t port,
                                                                 const std::string& secret) {
    const auto r = quarn::test::run_process(
        {QUARN_PYTHON3, std::string(QUARN_TEST_SOURCE_DIR) + "/app/support/server_sessions.py",
         std::to_string(port), secret});
    std::vector<std::pair<std::string, std::string>> out;
    // One line of {"id": "...", "name": null | "..."} records.
    for (std::size_t at = r.out.find("\"id\": \""); at != std::string::npos;
         at = r.out.find("\"id\": \"", at + 1)) {
        const auto id_start = at + 7;
        const auto id = r.out.substr(id_start, r.out.find('"', id_start) - id_start);
        const auto name_at = r.out.find("\"name\": ", id_start) + 8;
        std::string name;
        if (r.out[name_at] == '"')
            name = r.out.substr(name_at + 1, r.out.find('"', name_at + 1) - name_at - 1);
        out.emplace_back(id, name);
    }
    return out;
}

void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    ASSERT_EQ(quarn::test::run_process(args).exit_code, 0) << "xdotool failed";
}

std::vector<std::string> visible_windows(pid_t pid) {
    const auto r =
        quarn::test::run_process({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
    std::vector<std::string> ids;
    std::istringstream in(r.out);
    for (std::string id; in >> id;)
        ids.push_back(id);
    return ids;
}

// The screen span [x0, x1) of the active tab: the only run of another colour on the title bar's row
// that holds the active tab's underline.
std::optional<std::pair<int, int>> active_tab_span() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return std::nullopt;
    const int y = kY + 35;
    XImage* image = XGetImage(display, DefaultRootWindow(display), kX, y, kWidth, 1, AllPlanes, ZPixmap);
    std::optional<std::pair<int, int>> span;
    if (image != nullptr) {
        const unsigned long background = XGetPixel(image, 0, 0);
        int first = -1, last = -1;
        for (int x = 0; x < kWidth; ++x) {
            if (XGetPixel(image, x, 0) == background) continue;
            if (first < 0) first = x;
            last = x;
        }
        // The underline leaves one pixel of the tab on each side.
        if (first >= 0) span = std::pair{kX + first - 1, kX + last + 2};
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return span;
}

template <class F>
bool wait_for(F&& done, std::chrono::milliseconds limit = 60s) {
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

TEST(MainWindowScreenTest, TabsTitleBarEdgesAndVoiceDialogAsAUserDrivesThem) {
    if (auto error = quarn::ui::platform::testing::ensure_xvfb()) GTEST_SKIP() << *error;
    AppHome app;
    const auto home = app.home();
    const auto port = quarn::test::free_port();
    const std::string secret = "correct-horse-42";
    write_server_json(home, port, secret);
    const std::vector<std::string> env = {"HOME=" + home.string(),
                                          "DISPLAY=" + std::string(std::getenv("DISPLAY")),
                                          "PATH=" + std::string(std::getenv("PATH")),
                                          "PORT=" + std::to_string(port),
                                          "CONFIG_PORT=" + std::to_string(quarn::test::free_port()),
                                          "SHELL=/bin/sh",
                                          "LIBGL_ALWAYS_SOFTWARE=1"};
    RootListener listener;
    ASSERT_TRUE(listener.ok());

    const pid_t pid = spawn_with(env, {app.program().string()});
    const auto log_hint = (home / ".ostrelterminal/logs/quarn").string();
    ASSERT_TRUE(wait_for([&] { return server_sessions(port, secret).size() == 1; }, 90s))
        << "the first window opened no session; log folder " << log_hint;
    std::vector<std::string> windows;
    ASSERT_TRUE(wait_for([&] { return (windows = visible_windows(pid)).size() == 1; }));
    // The test screen is 1024 wide: the window is made smaller so that all of its title bar shows.
    xdotool({"windowmove", windows[0], std::to_string(kX), std::to_string(kY)});
    xdotool({"windowsize", windows[0], std::to_string(kWidth), std::to_string(kHeight)});
    ASSERT_TRUE(wait_for([] { return active_tab_span().has_value(); })) << "no active tab painted";
    const std::string title_y = std::to_string(kY + 20);

    // Control tapped twice opens the voice dialog; in the dialog, twice again closes it. The taps are
    // timed by the application as it reads them: a pair it read apart on a loaded machine is sent again.
    xdotool({"mousemove", std::to_string(kX + kWidth / 2), std::to_string(kY + kHeight / 2)});
    const auto double_tap_until = [&](std::size_t shown) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            xdotool({"key", "Control_L", "Control_L"});
            if (wait_for([&] { return visible_windows(pid).size() == shown; }, 15s)) return true;
        }
        return false;
    };
    EXPECT_TRUE(double_tap_until(2)) << "the voice dialog did not open";
    EXPECT_TRUE(double_tap_until(1)) << "the voice dialog did not close";

    // A press on the empty title bar asks for one move; one on the tab or on a caption button none; one
    // on the right edge for a resize from there.
    (void)listener.move_resize_requests();
    xdotool({"mousemove", std::to_string(kX + 600), title_y, "click", "1"});
    const auto tab = *active_tab_span();
    xdotool({"mousemove", std::to_string((tab.first + tab.second) / 2 - 10), title_y, "click", "1"});
    xdotool({"mousemove", std::to_string(kX + kWidth - 1), std::to_string(kY + 300), "click", "1"});
    std::vector<MoveResizeRequest> requests;
    ASSERT_TRUE(wait_for([&] {
        for (auto& r : listener.move_resize_requests())
            requests.push_back(r);
        return requests.size() >= 2;
    })) << "asked for "
        << requests.size() << " moves or resizes, not 2"
        << (requests.empty() ? "" : ", the first in direction " + std::to_string(requests[0].direction));
    EXPECT_EQ(requests[0].direction, kMove);
    EXPECT_EQ(requests[0].root_x, kX + 600);
    EXPECT_EQ(requests[1].direction, kResizeRight);
    // The maximise button: no move (then the size the test works with again).
    xdotool({"mousemove", std::to_string(kX + kWidth - 36 - 18), title_y, "click", "1"});
    std::this_thread::sleep_for(500ms);  // a request would show up by now
    for (auto& r : listener.move_resize_requests())
        requests.push_back(r);
    EXPECT_EQ(requests.size(), 2u);
    xdotool({"windowmove", windows[0], std::to_string(kX), std::to_string(kY)});
    xdotool({"windowsize", windows[0], std::to_string(kWidth), std::to_string(kHeight)});

    // "+" opens a session in a new tab.
    const int plus_x = kX + kWidth - 108 - 98 - 40 + 8;
    xdotool({"mousemove", std::to_string(plus_x), title_y, "click", "1"});
    ASSERT_TRUE(wait_for([&] { return server_sessions(port, secret).size() == 2; })) << "no session from +";

    // The new tab is active: closed through its cross and the confirmation (Return), it is gone.
    std::optional<std::pair<int, int>> span;
    ASSERT_TRUE(wait_for([&] { return (span = active_tab_span()) && span->first > tab.first; }));
    xdotool({"mousemove", std::to_string(span->second - 17), title_y, "click", "1"});
    ASSERT_TRUE(wait_for([&] { return visible_windows(pid).size() == 2; })) << "no close confirmation";
    xdotool({"key", "Return"});
    ASSERT_TRUE(wait_for([&] { return server_sessions(port, secret).size() == 1; }))
        << "the tab was not closed";

    // A double click on the remaining tab opens the rename dialog; the name typed there reaches the server.
    ASSERT_TRUE(wait_for([&] { return visible_windows(pid).size() == 1; }));
    ASSERT_TRUE(wait_for([&] { return (span = active_tab_span()).has_value(); }));
    xdotool({"mousemove", std::to_string(span->first + 20), title_y, "click", "--repeat", "2", "--delay",
             "60", "1"});
    ASSERT_TRUE(wait_for([&] { return visible_windows(pid).size() == 2; })) << "no rename dialog";
    xdotool({"key", "ctrl+a"});
    xdotool({"type", "build"});
    xdotool({"key", "Return"});
    EXPECT_TRUE(wait_for([&] {
        const auto sessions = server_sessions(port, secret);
        return sessions.size() == 1 && sessions[0].second == "build";
    })) << "the rename did not reach the server";

    // The close button at the title bar's right end ends the application.
    xdotool({"mousemove", std::to_string(kX + kWidth - 18), title_y, "click", "1"});
    EXPECT_EQ(wait_exit(pid, 30s), 0);
}

}  // namespace
}  // namespace quarn::app::test
