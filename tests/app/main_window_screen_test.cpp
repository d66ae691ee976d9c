// The main window as a user drives it, on a private Xvfb with the real programs: the launcher's "+"
// opens a session, a tab renamed in its dialog and a tab closed through its cross and the confirmation
// are seen by an independent client of the server, presses on the title bar and its edges ask the
// window manager for one move or resize, Control tapped twice opens and closes the voice dialog, and
// the server menu opens the server manager and the settings dialog, and the window's close button ends
// the application. A tab dragged out opens a window at the drop point, comes back when that window
// closes, and dropped on a terminal's edge becomes a split of that tab on the server. Files dropped on
// the terminal by another application reach its shell as whole words; the sidebar's divider stops at
// its floor. A double click on the title bar asks for full screen and back, the profile menu opens a
// session of a serial line's profile, and the server menu moves the window to a second server and back.
// Text copied with Control+Shift+C and from the terminal menu is what xclip reads from the clipboard;
// Control+Shift+V and the menu's "Paste" type what xclip put there.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include "app/support/app_program.hpp"
#include "app/support/servers.hpp"
#include "app/widgets/theme/theme.hpp"
#include "app_widgets/support/reference_image.hpp"
#include "app_widgets/support/x_clients.hpp"
#include "common/test_process.hpp"
#include "ui/platform/support/x_display.hpp"

// Last: their macros would clash with the headers above.
#include <X11/Xutil.h>

#include "common/test_deadline.hpp"
#include "ui/platform/support/xdnd_source.hpp"

namespace quarn::app::test {
namespace {

using widgets::testing::MoveResizeRequest;
using widgets::testing::RootListener;
using widgets::testing::StateRequest;

constexpr int kX = 100, kY = 100, kWidth = 900, kHeight = 600;  // where the window is put
constexpr long kMove = 8;                                       // _NET_WM_MOVERESIZE_MOVE
constexpr long kResizeRight = 3;
constexpr int kServerButtonX = kX + 20;
constexpr int kPlusX = kX + kWidth - 108 - 98 - 40 + 8;  // the launcher's "+"
constexpr int kProfileChevronX = kPlusX + 30;            // the launcher's profile menu

struct ListedSession {
    std::string id, name, title;
    int viewers = 0;
};

// The value of "key" in one flat JSON record: a string's text, a number's digits, "" for null.
std::string field_of(const std::string& record, const std::string& key) {
    const auto at = record.find("\"" + key + "\": ");
    if (at == std::string::npos) return {};
    const auto value = at + key.size() + 4;
    if (record[value] == '"') return record.substr(value + 1, record.find('"', value + 1) - value - 1);
    const auto raw = record.substr(value, record.find_first_of(",}", value) - value);
    return raw == "null" ? "" : raw;
}

// The sessions the server lists, by the independent client; with `create`, after it started one there.
std::vector<ListedSession> server_sessions(std::uint16_t port, const std::string& secret,
                                           bool create = false) {
    std::vector<std::string> argv = {QUARN_PYTHON3,
                                     std::string(QUARN_TEST_SOURCE_DIR) + "/app/support/server_sessions.py",
                                     std::to_string(port), secret};
    if (create) argv.push_back("create");
    const auto r = quarn::test::run_process(argv);
    std::vector<ListedSession> out;
    // One line of flat records.
    for (std::size_t at = r.out.find('{'); at != std::string::npos; at = r.out.find('{', at + 1)) {
        const auto record = r.out.substr(at, r.out.find('}', at) - at + 1);
        out.push_back({field_of(record, "id"), field_of(record, "name"), field_of(record, "title"),
                       std::atoi(field_of(record, "viewers").c_str())});
    }
    return out;
}

// The server's tabs, by the independent client: the sessions of each.
std::vector<std::vector<std::string>> server_tabs(std::uint16_t port, const std::string& secret) {
    const auto r = quarn::test::run_process(
        {QUARN_PYTHON3, std::string(QUARN_TEST_SOURCE_DIR) + "/app/support/server_sessions.py",
         std::to_string(port), secret, "tabs"});
    std::vector<std::vector<std::string>> out;
    // One line of {"tab": "...", "sessions": ["...", ...]} records.
    for (std::size_t at = r.out.find("\"sessions\": ["); at != std::string::npos;
         at = r.out.find("\"sessions\": [", at + 1)) {
        const auto close = r.out.find(']', at);
        std::vector<std::string> ids;
        for (auto q = r.out.find('"', at + 13); q < close; q = r.out.find('"', r.out.find('"', q + 1) + 1))
            ids.push_back(r.out.substr(q + 1, r.out.find('"', q + 1) - q - 1));
        out.push_back(std::move(ids));
    }
    return out;
}

// The first column right of `x0` on the screen row `y` whose colour differs from the pixel at x0.
std::optional<int> first_other_colour(int x0, int y) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return std::nullopt;
    XImage* image = XGetImage(display, DefaultRootWindow(display), x0, y, 400, 1, AllPlanes, ZPixmap);
    std::optional<int> found;
    if (image != nullptr) {
        const unsigned long first = XGetPixel(image, 0, 0);
        for (int x = 1; x < 400 && !found; ++x)
            if (XGetPixel(image, x, 0) != first) found = x0 + x;
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return found;
}

using ::quarn::ui::platform::testing::file_uri;

// The colour of one screen pixel; none when the screen cannot be read.
std::optional<::quarn::ui::Color> pixel_at(int x, int y) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return std::nullopt;
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
    std::optional<::quarn::ui::Color> out;
    if (image != nullptr) {
        const unsigned long p = XGetPixel(image, 0, 0);
        out = ::quarn::ui::Color::rgba(static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8),
                                       static_cast<std::uint8_t>(p));
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return out;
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

// The application started on a private Xvfb against its own local server, its window placed at
// (kX, kY) with the size kWidth x kHeight and its first session open.
class MainWindowScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto error = quarn::ui::platform::testing::ensure_xvfb()) GTEST_SKIP() << *error;
    }
    void TearDown() override {
        if (HasFailure()) print_log_ends(app.home());
    }
    // `server_extra`: more members of the local server's settings.
    void start(const std::string& server_extra = "") {
        const auto home = app.home();
        write_server_json(home, port, secret, server_extra, "", true);
        std::vector<std::string> env = {"HOME=" + home.string(),
                                        "DISPLAY=" + std::string(std::getenv("DISPLAY")),
                                        "PATH=" + std::string(std::getenv("PATH")),
                                        "PORT=" + std::to_string(port),
                                        "CONFIG_PORT=" + std::to_string(quarn::test::free_port()),
                                        "SHELL=" + shell,
                                        "HISTFILE=",
                                        "LIBGL_ALWAYS_SOFTWARE=1"};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        pid = spawn_with(env, {app.program().string()});
        const auto log_hint = (home / ".ostrelterminal/logs/quarn").string();
        ASSERT_TRUE(wait_for([&] { return sessions().size() == 1; }, 90s))
            << "the first window opened no session; log folder " << log_hint;
        std::vector<std::string> windows;
        ASSERT_TRUE(wait_for([&] { return (windows = visible_windows(pid)).size() == 1; }));
        main_window = windows[0];
        place_main_window();
        ASSERT_TRUE(wait_for([] { return placed_frame_shown() && active_tab_span().has_value(); }))
            << "no active tab painted at the window's place and size";
    }
    // The test screen is 1024 wide: the window is made smaller so that all of its title bar shows.
    void place_main_window() {
        xdotool({"windowmove", main_window, std::to_string(kX), std::to_string(kY)});
        xdotool({"windowsize", main_window, std::to_string(kWidth), std::to_string(kHeight)});
    }
    // Whether the screen shows a frame the application drew at the size `place_main_window` gave: the
    // close button's cross at the right end of the title bar, on the bar's colour. Until then the window
    // shows frames of its former size, and one of those presented after the X server resized the
    // window but before the application read the new size shows shifted up by the difference (its
    // content, not its title bar, on the tab's row).
    static bool placed_frame_shown() {
        const auto bar = pixel_at(kX + 1, kY + 20);
        const auto cross = pixel_at(kX + kWidth - 18, kY + 20);
        const auto beside_cross = pixel_at(kX + kWidth - 30, kY + 20);
        return bar && cross && beside_cross && *cross != *bar && *beside_cross == *bar;
    }
    std::vector<ListedSession> sessions() const { return server_sessions(port, secret); }
    // The drop-down a click on the title bar at `x` opens: its place and size once it shows.
    std::optional<Geometry> open_popup(int x) {
        std::optional<Geometry> menu;
        xdotool({"mousemove", std::to_string(x), title_y, "click", "1"});
        EXPECT_TRUE(wait_for([&] { return (menu = other_window(pid, main_window)).has_value(); }))
            << "no drop-down opened";
        return menu;
    }
    // Control tapped twice until `shown` windows of the program are visible. The taps are timed by the
    // application as it reads them: a pair it read apart on a loaded machine is sent again, but only
    // after the whole deadline, since a pair read late but together already toggles the dialog and a
    // second pair would toggle it back.
    bool double_tap_until(std::size_t shown) const {
        for (int attempt = 0; attempt < 3; ++attempt) {
            xdotool({"key", "Control_L", "Control_L"});
            if (wait_for([&] { return visible_windows(pid).size() == shown; })) return true;
        }
        return false;
    }

    AppHome app;
    std::vector<std::string> extra_env;  // more of the application's environment, as NAME=value
    std::string shell = "/bin/sh";
    const std::uint16_t port = quarn::test::free_port();
    const std::string secret = "correct-horse-42";
    pid_t pid = -1;
    std::string main_window;
    const std::string title_y = std::to_string(kY + 20);
};

TEST_F(MainWindowScreenTest, TabsTitleBarEdgesAndVoiceDialogAsAUserDrivesThem) {
    RootListener listener;
    ASSERT_TRUE(listener.ok());
    start();
    if (HasFatalFailure()) return;
    // Control tapped twice opens the voice dialog; in the dialog, twice again closes it.
    xdotool({"mousemove", std::to_string(kX + kWidth / 2), std::to_string(kY + kHeight / 2)});
    EXPECT_TRUE(double_tap_until(2)) << "the voice dialog did not open";
    EXPECT_TRUE(double_tap_until(1)) << "the voice dialog did not close";

    // A press held on the empty title bar asks for one move; one on the tab or on a caption button none;
    // one held on the right edge for a resize from there. (A move needs the button down while the
    // program reads the press: one read after its release asks for nothing.)
    (void)listener.move_resize_requests();
    std::vector<MoveResizeRequest> requests;
    const auto held_until_request = [&](const std::string& x, const std::string& y) {
        const auto before = requests.size();
        xdotool({"mousemove", x, y, "mousedown", "1"});
        const bool asked = wait_for([&] {
            for (auto& r : listener.move_resize_requests())
                requests.push_back(r);
            return requests.size() > before;
        });
        xdotool({"mouseup", "1"});
        return asked;
    };
    EXPECT_TRUE(held_until_request(std::to_string(kX + 600), title_y)) << "no move";
    const auto tab = *active_tab_span();
    xdotool({"mousemove", std::to_string((tab.first + tab.second) / 2 - 10), title_y, "click", "1"});
    EXPECT_TRUE(held_until_request(std::to_string(kX + kWidth - 1), std::to_string(kY + 300))) << "no resize";
    ASSERT_GE(requests.size(), 2u) << "asked for " << requests.size() << " moves or resizes, not 2"
                                   << (requests.empty() ? ""
                                                        : ", the first in direction " +
                                                              std::to_string(requests[0].direction));
    EXPECT_EQ(requests[0].direction, kMove);
    EXPECT_EQ(requests[0].root_x, kX + 600);
    EXPECT_EQ(requests[1].direction, kResizeRight);
    // The maximise button: no move (then the size the test works with again). Its own request comes
    // after anything its press asked for.
    xdotool({"mousemove", std::to_string(kX + kWidth - 36 - 18), title_y, "click", "1"});
    ASSERT_TRUE(wait_for([&] {
        const auto states = listener.state_requests();
        return std::any_of(states.begin(), states.end(), [](const StateRequest& r) {
            return r.state.starts_with("_NET_WM_STATE_MAXIMIZED");
        });
    })) << "no maximise request";
    for (auto& r : listener.move_resize_requests())
        requests.push_back(r);
    EXPECT_EQ(requests.size(), 2u);
    place_main_window();

    // "+" opens a session in a new tab.
    xdotool({"mousemove", std::to_string(kPlusX), title_y, "click", "1"});
    ASSERT_TRUE(wait_for([&] { return sessions().size() == 2; })) << "no session from +";

    // The new tab is active: closed through its cross and the confirmation (Return), it is gone.
    std::optional<std::pair<int, int>> span;
    ASSERT_TRUE(wait_for([&] { return (span = active_tab_span()) && span->first > tab.first; }));
    xdotool({"mousemove", std::to_string(span->second - 17), title_y, "click", "1"});
    // Keys go to the dialog once it holds the keyboard focus: it is mapped before it gets it.
    ASSERT_TRUE(wait_for([&] { return other_window(pid, main_window, true).has_value(); }))
        << "no close confirmation with the keyboard focus";
    xdotool({"key", "Return"});
    ASSERT_TRUE(wait_for([&] { return sessions().size() == 1; })) << "the tab was not closed";

    // A double click on the remaining tab opens the rename dialog; the name typed there reaches the server.
    ASSERT_TRUE(wait_for([&] { return visible_windows(pid).size() == 1; }));
    ASSERT_TRUE(wait_for([&] { return (span = active_tab_span()).has_value(); }));
    xdotool({"mousemove", std::to_string(span->first + 20), title_y, "click", "--repeat", "2", "--delay",
             "60", "1"});
    ASSERT_TRUE(wait_for([&] { return other_window(pid, main_window, true).has_value(); }))
        << "no rename dialog with the keyboard focus";
    xdotool({"key", "ctrl+a"});
    xdotool({"type", "build"});
    xdotool({"key", "Return"});
    EXPECT_TRUE(wait_for([&] {
        const auto listed = sessions();
        return listed.size() == 1 && listed[0].name == "build";
    })) << "the rename did not reach the server";

    // Once the dialog is gone the keyboard is the main window's again.
    ASSERT_TRUE(wait_for([&] { return visible_windows(pid).size() == 1; }));
    EXPECT_TRUE(double_tap_until(2)) << "keys did not reach the main window after the rename dialog";
    EXPECT_TRUE(double_tap_until(1));

    // The server menu's header opens the server manager, its last row the settings dialog; Escape
    // closes each. The menu's rows lie over the sidebar's tab bar, whose tooltip may show beside the
    // dialog: the dialog is told by its size.
    const auto open_server_menu = [&] { return open_popup(kServerButtonX); };
    // A move over the terminal hides the tooltip, and the next menu is the one other window again.
    const auto pointer_to_terminal = [&] {
        xdotool({"mousemove", std::to_string(kX + kWidth - 40), std::to_string(kY + kHeight / 2)});
        EXPECT_TRUE(wait_for([&] { return visible_windows(pid).size() == 1; })) << "a tooltip stayed";
    };
    // (`focused`: once it holds the keyboard focus too, so that Escape reaches it.)
    const auto dialog_of_size = [&](int w, int h, bool focused = false) {
        const auto ids = visible_windows(pid);
        return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
            const auto g = id == main_window ? std::nullopt : window_geometry(id);
            return g && g->w == w && g->h == h && (!focused || focused_window() == id);
        });
    };
    if (const auto menu = open_server_menu()) {
        xdotool({"mousemove", std::to_string(menu->x + 40), std::to_string(menu->y + 18), "click", "1"});
        EXPECT_TRUE(wait_for([&] { return dialog_of_size(560, 456, true); })) << "no server manager";
        xdotool({"key", "Escape"});
        EXPECT_TRUE(wait_for([&] { return !dialog_of_size(560, 456); })) << "the manager stayed";
        pointer_to_terminal();
    }
    if (const auto menu = open_server_menu()) {
        xdotool({"mousemove", std::to_string(menu->x + 40), std::to_string(menu->y + menu->h - 18), "click",
                 "1"});
        EXPECT_TRUE(wait_for([&] { return dialog_of_size(580, 380, true); })) << "no settings dialog";
        xdotool({"key", "Escape"});
        EXPECT_TRUE(wait_for([&] { return !dialog_of_size(580, 380); })) << "the settings stayed";
        pointer_to_terminal();
    }

    // The close button at the title bar's right end ends the application.
    xdotool({"mousemove", std::to_string(kX + kWidth - 18), title_y, "click", "1"});
    EXPECT_EQ(wait_exit(pid), 0);
}

// Light and dark switched in the settings dialog repaint the open views at once in the new look: the
// title bar, the content panel's edge and the dialog itself, with nothing else asked of them.
TEST_F(MainWindowScreenTest, ALightDarkSwitchRepaintsTheWindowAndTheDialogInTheNewLook) {
    start();
    if (HasFatalFailure()) return;
    using widgets::ThemeColors;
    using widgets::ThemeModeConfig;
    const auto look = [](ThemeModeConfig mode) {
        return ThemeColors::for_mode(mode, widgets::WindowThemeConfig::Aurora);
    };
    // Pixels no control covers: the title bar's empty middle, the content panel's top edge, the
    // dialog's corner.
    const int bar_x = kX + 600, bar_y = kY + 5, edge_y = kY + 40;
    const auto shows = [&](const ThemeColors& colors, const Geometry& dialog) {
        return wait_for([&] {
            return pixel_at(bar_x, bar_y) == colors.bg_secondary &&
                   pixel_at(bar_x, edge_y) == colors.border &&
                   pixel_at(dialog.x, dialog.y) == colors.bg_elevated;
        });
    };
    const auto menu = open_popup(kServerButtonX);
    ASSERT_TRUE(menu);
    xdotool(
        {"mousemove", std::to_string(menu->x + 40), std::to_string(menu->y + menu->h - 18), "click", "1"});
    std::optional<Geometry> dialog;
    ASSERT_TRUE(wait_for([&] {
        dialog = other_window(pid, main_window);
        return dialog && dialog->w == 580 && dialog->h == 380;
    })) << "no settings dialog";
    // The home's settings follow the system, which is light here.
    ASSERT_TRUE(shows(look(ThemeModeConfig::Light), *dialog)) << "the window did not start light";
    const auto click = [&](int x, int y) {
        xdotool({"mousemove", std::to_string(dialog->x + x), std::to_string(dialog->y + y), "click", "1"});
    };
    click(60, 100);   // the "Appearance" page
    click(364, 244);  // "Dark"
    EXPECT_TRUE(shows(look(ThemeModeConfig::Dark), *dialog)) << "not repainted dark";
    click(232, 244);  // "Light"
    EXPECT_TRUE(shows(look(ThemeModeConfig::Light), *dialog)) << "not repainted light";
    xdotool({"key", "Escape"});
}

// Copy puts its text on the system clipboard, as another client reads it: a dragged selection with
// Control+Shift+C, then the terminal menu's "Copy All Text" and "Copy Terminal ID".
TEST_F(MainWindowScreenTest, CopiedTextReachesTheClipboard) {
    start();
    if (HasFatalFailure()) return;
    const int cx = kX + kWidth / 2, cy = kY + kHeight / 2;
    const auto clipboard = [] {
        return quarn::test::run_process({"xclip", "-o", "-selection", "clipboard"}).out;
    };
    xdotool({"mousemove", std::to_string(cx), std::to_string(cy), "click", "1"});
    // Rows full of one letter: a drag across the middle of the terminal selects some of them.
    xdotool({"type", "clear; printf 'Q%.0s' $(seq 6000)"});
    xdotool({"key", "Return"});
    const auto only_q = [](const std::string& text) {
        return text.size() >= 5 && text.find_first_not_of('Q') == std::string::npos;
    };
    EXPECT_TRUE(wait_for([&] {
        xdotool({"mousemove", std::to_string(cx - 100), std::to_string(cy), "mousedown", "1"});
        xdotool({"mousemove", std::to_string(cx - 95), std::to_string(cy)});
        xdotool({"mousemove", std::to_string(cx + 100), std::to_string(cy), "mouseup", "1"});
        xdotool({"key", "ctrl+shift+c"});
        return wait_for([&] { return only_q(clipboard()); }, 2s);
    })) << "the clipboard holds \""
        << clipboard() << "\"";

    // The menu opens at the pointer. Counted from its bottom: Close Terminal, a separator, the two
    // switches, a separator, Reveal, Split and MCP, then Copy Terminal ID and Copy All Text.
    // Empty when the entry was clicked and the menu closed; otherwise what the screen showed.
    // The second menu comes soon after the first choice, at the same place: its click may reach the
    // application as a double click, and must choose all the same.
    const auto menu_entry = [&](int rows_from_bottom) -> std::string {
        xdotool({"mousemove", std::to_string(cx), std::to_string(cy), "click", "3"});
        std::optional<Geometry> menu;
        if (!wait_for([&] { return (menu = other_window(pid, main_window)).has_value(); }))
            return fmt::format("no terminal menu: {} visible windows", visible_windows(pid).size());
        const int row_top = menu->h - 2 * 9 - rows_from_bottom * 28;
        xdotool({"mousemove", std::to_string(menu->x + 40), std::to_string(menu->y + row_top + 14), "click",
                 "1"});
        if (wait_for([&] { return visible_windows(pid).size() == 1; })) return {};
        return fmt::format("the menu at {},{} {}x{} stayed open: {} visible windows", menu->x, menu->y,
                           menu->w, menu->h, visible_windows(pid).size());
    };
    ASSERT_EQ(menu_entry(8), "");
    EXPECT_TRUE(wait_for([&] {
        const auto all = clipboard();
        // The letters are one wrapped line, all of it, scrollback included.
        return all.rfind(std::string(6000, 'Q'), 0) == 0;
    })) << "Copy All Text left \""
        << clipboard().substr(0, 200) << "\"";
    ASSERT_EQ(menu_entry(7), "");
    const auto listed = sessions();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(wait_for([&] { return clipboard() == "Terminal ID (" + listed[0].id + ")"; }))
        << "Copy Terminal ID left \"" << clipboard() << "\"";
}

// The whole screen, or none when it cannot be read.
std::optional<::quarn::ui::platform::testing::Image> screen_shot() {
    return ::quarn::ui::platform::testing::grab_window(widgets::testing::root_window_id());
}

// The rectangle `area` of a screen shot; none when the shot does not hold it.
std::optional<::quarn::ui::platform::testing::Image> crop(
    const std::optional<::quarn::ui::platform::testing::Image>& full, const Geometry& area) {
    if (!full || full->width < area.x + area.w || full->height < area.y + area.h) return std::nullopt;
    ::quarn::ui::platform::testing::Image shot;
    shot.width = area.w;
    shot.height = area.h;
    for (int y = 0; y < area.h; ++y)
        shot.rgba.insert(shot.rgba.end(), full->at(area.x, area.y + y),
                         full->at(area.x, area.y + y) + area.w * 4);
    return shot;
}

// The window at `area` as it shows once painted: its pixels differ from what the screen showed there
// before it opened (`before`), and ten looks in a row, a second apart in all, agree. None when that
// never happened.
std::optional<::quarn::ui::platform::testing::Image> painted_shot(
    const Geometry& area, const std::optional<::quarn::ui::platform::testing::Image>& before) {
    const auto underneath = crop(before, area);
    std::optional<::quarn::ui::platform::testing::Image> shown;
    int same = 0;
    if (!wait_for([&] {
            auto now = crop(screen_shot(), area);
            same = now && shown && now->rgba == shown->rgba ? same + 1 : 0;
            shown = std::move(now);
            return same >= 10 && (!underneath || underneath->rgba != shown->rgba);
        }))
        return std::nullopt;
    return shown;
}

// Compares the window at `area` with the reference image `name`: until it matches, for a generous while,
// so that a window still painting is not compared. Writing the references, it takes the window once
// painted (see painted_shot).
void expect_window_reference(const Geometry& area,
                             const std::optional<::quarn::ui::platform::testing::Image>& before,
                             const std::string& name) {
    namespace xt = ::quarn::ui::platform::testing;
    std::optional<xt::Image> shot;
    if (widgets::testing::updating_references()) {
        shot = painted_shot(area, before);
    } else if (const auto expected = xt::read_png(std::string(QUARN_APP_REFERENCE_DIR) + "/" + name)) {
        wait_for([&] {
            shot = crop(screen_shot(), area);
            return shot && shot->width == expected->width && shot->height == expected->height &&
                   widgets::testing::matches_reference(*shot, *expected);
        });
    } else {
        shot = crop(screen_shot(), area);
    }
    ASSERT_TRUE(shot.has_value()) << name << ": the window was not painted";
    widgets::testing::expect_reference(*shot, QUARN_APP_REFERENCE_DIR, name);
}

// With client.json's language set, the tab menu and the settings dialog show that language's texts,
// Arabic drawn right to left: each matches its reference image (tests/app/reference, regenerated with
// QUARN_UPDATE_UI_REFERENCE=1 like the other reference images).
TEST_F(MainWindowScreenTest, TheTabMenuAndTheSettingsShowTheConfiguredLanguage) {
    const auto folder = app.home() / ".ostrelterminal";
    std::filesystem::create_directories(folder);
    struct Case {
        std::string language;  // client.json's
        std::string lang;      // LANG of the application's environment
        std::string code;      // of the reference images
    };
    // "System" follows LANG: Hong Kong's locale picks Traditional Chinese (in Hong Kong's glyph forms,
    // which fontconfig chooses by the locale).
    const Case cases[] = {{"De", "", "de"}, {"Fr", "", "fr"},      {"Ja", "", "ja"},
                          {"Ar", "", "ar"}, {"ZhCn", "", "zh_cn"}, {"ZhTw", "", "zh_tw"},
                          {"Ru", "", "ru"}, {"Th", "", "th"},      {"System", "zh_HK.UTF-8", "zh_tw-hk"}};
    for (const auto& [language, lang, code] : cases) {
        SCOPED_TRACE(language);
        extra_env = {"LANG=" + lang};
        std::ofstream(folder / "client.json") << R"({"language": ")" << language << R"("})";
        start();
        if (HasFatalFailure()) return;
        // Keep the pointer off the entries: nothing hovered.
        const auto tab = *active_tab_span();
        auto before = screen_shot();
        xdotool({"mousemove", std::to_string((tab.first + tab.second) / 2), title_y, "click", "3"});
        std::optional<Geometry> menu;
        EXPECT_TRUE(wait_for([&] { return (menu = other_window(pid, main_window)).has_value(); }))
            << "no tab menu";
        if (menu) {
            xdotool({"mousemove", std::to_string(kX + 600), std::to_string(kY + kHeight - 20)});
            expect_window_reference(*menu, before, "tab-menu-" + code + ".png");
            xdotool({"key", "Escape"});
            EXPECT_TRUE(wait_for([&] { return visible_windows(pid).size() == 1; })) << "the tab menu stayed";
        }
        // What the dialog covers, taken before the server menu opens over part of it.
        before = screen_shot();
        if (const auto servers = open_popup(kServerButtonX)) {
            xdotool({"mousemove", std::to_string(servers->x + 40),
                     std::to_string(servers->y + servers->h - 18), "click", "1"});
            std::optional<Geometry> dialog;
            EXPECT_TRUE(wait_for([&] {
                dialog = other_window(pid, main_window);
                return dialog && dialog->w == 580 && dialog->h == 380;
            })) << "no settings dialog";
            if (dialog) {
                xdotool({"mousemove", std::to_string(kX + 890), std::to_string(kY + kHeight - 20)});
                expect_window_reference(*dialog, before, "settings-" + code + ".png");
            }
        }
        // The next start finds neither program running, nor the server's port taken, and a server
        // without sessions.
        std::vector<pid_t> killed;
        for (const char* program : {"quarn", "quarn-server"})
            for (pid_t running : pids_running(app.home() / "bin" / program)) {
                ::kill(running, SIGKILL);
                killed.push_back(running);
            }
        EXPECT_TRUE(wait_exit(pid).has_value());
        EXPECT_TRUE(wait_for([&] {
            return std::all_of(killed.begin(), killed.end(), ended) &&
                   pids_running(app.home() / "bin" / "quarn-server").empty();
        }));
    }
}

// A chord and the menu entry that does the same run one action: Control+Shift+V and the terminal
// menu's "Paste" each type the clipboard's text into the shell once, and nothing else.
TEST_F(MainWindowScreenTest, ThePasteChordAndTheMenusPasteTypeTheSameText) {
    start();
    if (HasFatalFailure()) return;
    const int cx = kX + kWidth / 2, cy = kY + kHeight / 2;
    const auto out = app.home() / "pasted.txt";
    const std::string command = "echo pasted >> '" + out.string() + "'";
    const int owner = quarn::ui::platform::testing::spawn_program(
        {"xclip", "-quiet", "-loops", "100", "-selection", "clipboard", "-i"}, command);
    ASSERT_GT(owner, 0);
    ASSERT_TRUE(wait_for([&] {
        return quarn::test::run_process({"xclip", "-o", "-selection", "clipboard"}).out == command;
    })) << "xclip does not hold the clipboard";
    const auto lines = [&] {
        std::ifstream in(out);
        std::vector<std::string> read;
        for (std::string line; std::getline(in, line);)
            read.push_back(line);
        return read;
    };
    const std::vector<std::string> once = {"pasted"}, twice = {"pasted", "pasted"};

    xdotool({"mousemove", std::to_string(cx), std::to_string(cy), "click", "1"});
    xdotool({"key", "ctrl+shift+v"});
    xdotool({"key", "Return"});
    EXPECT_TRUE(wait_for([&] { return lines() == once; })) << "the chord's paste ran no command";

    // With text on the clipboard the menu's first row is "Paste".
    xdotool({"mousemove", std::to_string(cx), std::to_string(cy), "click", "3"});
    std::optional<Geometry> menu;
    ASSERT_TRUE(wait_for([&] { return (menu = other_window(pid, main_window)).has_value(); })) << "no menu";
    xdotool({"mousemove", std::to_string(menu->x + 40), std::to_string(menu->y + 14), "click", "1"});
    ASSERT_TRUE(wait_for([&] { return visible_windows(pid).size() == 1; })) << "the menu stayed";
    xdotool({"key", "Return"});
    EXPECT_TRUE(wait_for([&] { return lines() == twice; })) << "the menu's paste ran no command";
    ::kill(owner, SIGTERM);
}

TEST_F(MainWindowScreenTest, TabsDraggedIntoANewWindowBackAndIntoASplit) {
    start();
    if (HasFatalFailure()) return;
    const auto first_tab = *active_tab_span();
    xdotool({"mousemove", std::to_string(kPlusX), title_y, "click", "1"});
    ASSERT_TRUE(wait_for([&] { return sessions().size() == 2; })) << "no session from +";
    std::optional<std::pair<int, int>> second_tab;
    ASSERT_TRUE(
        wait_for([&] { return (second_tab = active_tab_span()) && second_tab->first > first_tab.first; }));

    // The second tab dragged below the window opens a window at the drop point less (160, 16).
    const int tab_x = second_tab->first + 20, drop_x = kX + 300, drop_y = kY + kHeight + 30;
    xdotool({"mousemove", std::to_string(tab_x), title_y, "mousedown", "1"});
    xdotool({"mousemove", std::to_string(tab_x), std::to_string(kY + 100)});
    xdotool({"mousemove", std::to_string(drop_x), std::to_string(drop_y)});
    xdotool({"mouseup", "1"});
    std::optional<Geometry> detached;
    ASSERT_TRUE(wait_for([&] { return (detached = other_window(pid, main_window)).has_value(); }))
        << "no window for the dragged tab";
    EXPECT_EQ(detached->x, drop_x - 160);
    EXPECT_EQ(detached->y, drop_y - 16);

    // Closing that window gives its tab back to the first one; the sessions live on.
    std::string detached_id;
    for (const auto& id : visible_windows(pid))
        if (id != main_window) detached_id = id;
    close_window(detached_id);
    ASSERT_TRUE(wait_for([&] { return visible_windows(pid).size() == 1; })) << "the window stayed";
    EXPECT_EQ(sessions().size(), 2u);

    // With the first tab active, the second dropped on the left edge of its terminal becomes a split
    // of the first tab.
    xdotool({"mousemove", std::to_string(first_tab.first + 20), title_y, "click", "1"});
    std::optional<std::pair<int, int>> span;
    ASSERT_TRUE(wait_for([&] { return (span = active_tab_span()) && span->first == first_tab.first; }))
        << "the first tab did not become active";
    const int back_x = first_tab.second + 30;
    const auto terminal_mid = std::to_string(kY + 40 + (kHeight - 40) / 2);
    xdotool({"mousemove", std::to_string(back_x), title_y, "mousedown", "1"});
    xdotool({"mousemove", std::to_string(back_x), std::to_string(kY + 100)});
    xdotool({"mousemove", std::to_string(kX + 260), terminal_mid});
    xdotool({"mousemove", std::to_string(kX + 262), terminal_mid});
    xdotool({"mouseup", "1"});
    EXPECT_TRUE(wait_for([&] {
        const auto tabs = server_tabs(port, secret);
        return tabs.size() == 1 && tabs[0].size() == 2;
    })) << "the tab did not become a split; the server has "
        << server_tabs(port, secret).size() << " tabs";
    EXPECT_EQ(sessions().size(), 2u);

    xdotool({"mousemove", std::to_string(kX + kWidth - 18), title_y, "click", "1"});
    EXPECT_EQ(wait_exit(pid), 0);
}

TEST_F(MainWindowScreenTest, FilesDroppedOnTheTerminalArriveWholeAndTheSidebarDividerStopsAtItsFloor) {
    shell = "/bin/bash";
    start();
    if (HasFatalFailure()) return;
    const auto home = app.home();
    const auto dir = home / "drop";
    std::filesystem::create_directories(dir);
    std::string uris;
    for (const char* name : {"a b", "it's", "$(touch pwned)", "line\nfeed"}) {
        std::ofstream(dir / name) << "x";
        uris += file_uri((dir / name).string()) + "\r\n";
    }

    // The terminal takes the keyboard; once its shell answers, a command is begun, the files are
    // dropped on the terminal and the command is finished.
    const std::string terminal_x = std::to_string(kX + 600), terminal_y = std::to_string(kY + 300);
    xdotool({"mousemove", terminal_x, terminal_y, "click", "1"});
    const auto ready = home / "ready";
    ASSERT_TRUE(wait_for(
        [&] {
            xdotool({"key", "ctrl+u"});
            xdotool({"type", "touch " + ready.string()});
            xdotool({"key", "Return"});
            return wait_for([&] { return std::filesystem::exists(ready); }, 10s);
        },
        90s))
        << "the shell never answered";
    xdotool({"type", "printf '<%s>\\n' "});
    {
        quarn::ui::platform::testing::XdndSource source(std::stoul(main_window), uris);
        source.enter();
        source.position(kX + 600, kY + 300);
        source.drop();
        ASSERT_TRUE(wait_for([&] { return source.finished(); })) << "the drop was not finished";
    }
    const auto out = home / "out.txt";
    xdotool({"type", " > " + out.string()});
    xdotool({"key", "Return"});
    const std::string expected = "<" + (dir / "a b").string() + ">\n<" + (dir / "it's").string() + ">\n<" +
                                 (dir / "$(touch pwned)").string() + ">\n<" + (dir / "line\nfeed").string() +
                                 ">\n";
    std::string printed;
    EXPECT_TRUE(wait_for([&] {
        std::ifstream in(out);
        printed.assign(std::istreambuf_iterator<char>(in), {});
        return printed == expected;
    })) << "printed: "
        << printed;
    EXPECT_FALSE(std::filesystem::exists(home / "pwned"));
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));

    // The sidebar's divider dragged far left stops where the sidebar keeps 120 points. The sidebar's
    // width is read off the screen: below the explorer's few rows its background runs to the divider.
    const auto sidebar_width = [] { return first_other_colour(kX + 12, kY + 400).value_or(kX - 100) - kX; };
    const auto near = [](int width, int expected) { return std::abs(width - expected) <= 2; };
    int width = 0;
    ASSERT_TRUE(wait_for([&] { return near(width = sidebar_width(), 220); })) << "the sidebar is " << width;
    xdotool({"mousemove", std::to_string(kX + 222), terminal_y, "mousedown", "1"});
    xdotool({"mousemove", std::to_string(kX + 150), terminal_y});
    xdotool({"mousemove", std::to_string(kX + 40), terminal_y});
    xdotool({"mouseup", "1"});
    EXPECT_TRUE(wait_for([&] { return near(width = sidebar_width(), 120); })) << "the sidebar is " << width;

    xdotool({"mousemove", std::to_string(kX + kWidth - 18), title_y, "click", "1"});
    EXPECT_EQ(wait_exit(pid), 0);
}

// Two pseudo-terminals joined by socat, the server's serial line: `port` is the server's end.
class SerialLine {
public:
    SerialLine() : socat_({"socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"}) {
        for (int end = 0; end < 2; ++end) {
            const auto line = socat_.wait_for_line("PTY is");
            if (!line) return;
            if (end == 0) port = line->substr(line->find("/dev/"));
        }
        ready_ = socat_.wait_for_line("starting data transfer loop").has_value();
    }
    bool ready() const { return ready_ && !port.empty(); }
    std::string port;

private:
    quarn::test::ChildProcess socat_;
    bool ready_ = false;
};

// A JSON string holding `text`.
std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
    }
    return out + "\"";
}

TEST_F(MainWindowScreenTest, FullScreenProfilesAndServersAsAUserDrivesThem) {
    // The local server has a serial line, whose profile the profile menu offers after "Default Shell";
    // a second server is in the application's server list.
    SerialLine line;
    ASSERT_TRUE(line.ready()) << "socat made no pseudo-terminal pair";
    const auto second_home = app.home() / "second";
    std::filesystem::create_directories(second_home);
    // The application reaches it at an address of its own: one on 127.0.0.1 would count as the local one.
    TestServer second(second_home, "staple-battery-7", 0, R"(, "tls_extra_sans": ["127.0.0.2"])");
    ASSERT_TRUE(second.ready());
    {
        const auto folder = app.home() / ".ostrelterminal";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "client.json")
            << R"({"servers": [{"id": "second", "name": "Second", "host": "wss://127.0.0.2:)" << second.port()
            << R"(", "secret_key": )" << json_string(second.secret())
            << R"(, "strict_tls": false, "ca_pem": )" << json_string(second.root_pem()) << "}]}";
    }
    RootListener listener;
    ASSERT_TRUE(listener.ok());
    // (The server's settings close after what `start` adds: the serial ports follow them.)
    start(R"(}, "uart": {"ports": [{"id": "line", "name": "Line", "port": ")" + line.port + R"("}])");
    if (HasFatalFailure()) return;

    // The serial line's profile chosen in the profile menu gives a session of that profile.
    if (const auto menu = open_popup(kProfileChevronX)) {
        xdotool({"mousemove", std::to_string(menu->x + 40), std::to_string(menu->y + 4 + 24 + 28 + 14),
                 "click", "1"});
        EXPECT_TRUE(wait_for([&] {
            const auto listed = sessions();
            return listed.size() == 2 &&
                   std::any_of(listed.begin(), listed.end(), [&](const ListedSession& s) {
                       return s.title == "UART: Line (" + line.port + ")";
                   });
        })) << "no session of the serial profile";
    }

    // The server menu switches to the second server, whose session (started by another client) the
    // application then views, and back to the local one.
    const auto viewed = [](const std::vector<ListedSession>& listed) {
        return std::any_of(listed.begin(), listed.end(),
                           [](const ListedSession& s) { return s.viewers > 0; });
    };
    const auto on_second = [&] { return server_sessions(second.port(), second.secret()); };
    ASSERT_EQ(server_sessions(second.port(), second.secret(), true).size(), 1u);
    if (const auto menu = open_popup(kServerButtonX)) {
        xdotool({"mousemove", std::to_string(menu->x + 40), std::to_string(menu->y + 4 + 28 + 28 + 14),
                 "click", "1"});
        EXPECT_TRUE(wait_for([&] { return viewed(on_second()) && !viewed(sessions()); }))
            << "the application did not move to the second server";
    }
    if (const auto menu = open_popup(kServerButtonX)) {
        xdotool(
            {"mousemove", std::to_string(menu->x + 40), std::to_string(menu->y + 4 + 28 + 14), "click", "1"});
        EXPECT_TRUE(wait_for([&] { return viewed(sessions()) && !viewed(on_second()); }))
            << "the application did not come back to the local server";
    }

    // A double click on the empty title bar asks for full screen, another one leaves it.
    const auto double_click_title = [&] {
        xdotool(
            {"mousemove", std::to_string(kX + 600), title_y, "click", "--repeat", "2", "--delay", "60", "1"});
    };
    const auto fullscreen_requests = [&](std::vector<long>& actions) {
        for (const auto& r : listener.state_requests())
            if (r.state == "_NET_WM_STATE_FULLSCREEN") actions.push_back(r.action);
    };
    std::vector<long> actions;
    (void)listener.state_requests();
    double_click_title();
    ASSERT_TRUE(wait_for([&] {
        fullscreen_requests(actions);
        return !actions.empty();
    })) << "no full-screen request";
    double_click_title();
    EXPECT_TRUE(wait_for([&] {
        fullscreen_requests(actions);
        return actions.size() >= 2;
    }));
    EXPECT_EQ(actions, (std::vector<long>{1, 0}));

    // Without a window manager the window keeps its place, and the platform its last idea of it: the
    // window is closed as a window manager would.
    close_windows_of(pid);
    EXPECT_EQ(wait_exit(pid), 0);
}

}  // namespace
}  // namespace quarn::app::test
