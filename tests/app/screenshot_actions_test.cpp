// The screenshot hot key's actions on a private Xvfb: the message flow from capture to the overlay,
// copy to the clipboard (read back by xclip), save through the save dialog, and the real hot key;
// the keyboard focus goes back to its window when the overlay closes, with or without a window manager.

#include <gtest/gtest.h>

// clang-format off
#include "app/widgets/theme/theme.hpp"
// Before any header that opens quarn::app::ui, where their `ui::` would be looked up first.
#include "app/widgets/text_input/text_input.hpp"
#include "app_widgets/support/host_window.hpp"
#include "app_widgets/support/x_clients.hpp"
#include "app/screenshot_actions.hpp"
// clang-format on

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <fstream>

#include "app/ui/screenshot/capture.hpp"
#include "common/test_process.hpp"
#include "ui/platform/clipboard_image.hpp"
#include "ui/platform/support/app_fixture.hpp"

namespace quarn::app {
// Defined at the end, after Xlib, whose macros (None, Success) clash with names used here.
// The keyboard focus follows the pointer.
void focus_follows_pointer(_XDisplay* display);
// Whether a client holds the keyboard grabbed (another connection's grab is refused).
bool keyboard_grabbed();
// The X window of a window of ours, and the window that has the keyboard focus now (0 for none).
unsigned long x_window_of(SDL_Window* window);
unsigned long focused_x_window();
// Gives `window` the keyboard focus, as a window manager or a click would.
void focus_x_window(_XDisplay* display, unsigned long window);
// Another client holding Super+Shift+A on the root window while it lives.
class ForeignChordGrab {
public:
    ForeignChordGrab();
    ~ForeignChordGrab();

private:
    _XDisplay* d_ = nullptr;
};

namespace {

namespace sm = screenshot_message;
namespace shot = app::ui::screenshot;
using app_state::StatusLevel;
using quarn::ui::platform::DisplaySnapshot;
using quarn::ui::platform::testing::pump_until;
using quarn::ui::platform::testing::run_program;

TEST(ScreenshotSaveTarget, NamesFoldersAndExtensions) {
    using namespace std::chrono;
    EXPECT_EQ(shot::proposed_screenshot_name(system_clock::time_point(seconds(1700000000))),
              "quarn-screenshot-1700000000.png");
    EXPECT_EQ(shot::proposed_screenshot_name(system_clock::time_point(seconds(-5))),
              "quarn-screenshot-0.png");

    test::TempDir home;
    EXPECT_EQ(shot::default_screenshot_folder(home.path()), home.path());
    std::filesystem::create_directory(home.path() / "Pictures");
    EXPECT_EQ(shot::default_screenshot_folder(home.path()), home.path() / "Pictures");

    const std::filesystem::path folder = "/pics";
    const struct {
        std::string typed;
        std::size_t format;
        std::string want;  // empty: an error
    } cases[] = {
        {"shot.png", 1, "/pics/shot.jpg"},
        {"/tmp/a/shot.jpeg", 2, "/tmp/a/shot.bmp"},
        {"shot", 0, "/pics/shot.png"},
        {"sub/x.bmp", 7, "/pics/sub/x.png"},
        {"", 0, ""},
        {"dir/", 0, ""},
    };
    for (const auto& c : cases) {
        auto target = shot::screenshot_target(c.typed, folder, c.format);
        if (c.want.empty()) {
            ASSERT_FALSE(target) << c.typed;
            EXPECT_EQ(target.error(), "The save panel returned an invalid file path");
        } else {
            EXPECT_EQ(target.value_or("error"), c.want) << c.typed;
        }
    }
}

TEST(ScreenshotClipboard, ImagesThatCannotBePlaced) {
    EXPECT_EQ(clipboard_png({0, 2, {}}).error(), "Clipboard image has invalid dimensions or pixel data");
    EXPECT_EQ(clipboard_png({2, 2, std::vector<std::uint8_t>(15)}).error(),
              "Clipboard image has invalid dimensions or pixel data");
    EXPECT_EQ(clipboard_png({0xffffffffu, 0xffffffffu, {}}).error(),
              "Clipboard image dimensions are too large");
    EXPECT_TRUE(clipboard_png({1, 1, {1, 2, 3, 255}}));
}

// A display whose pixel (x, y) is (x, y, 7, 255).
DisplaySnapshot pattern(std::int32_t w, std::int32_t h) {
    DisplaySnapshot d;
    d.width = w;
    d.height = h;
    d.pixel_width = static_cast<std::uint32_t>(w);
    d.pixel_height = static_cast<std::uint32_t>(h);
    auto pixels = std::make_shared<std::vector<std::uint8_t>>();
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x)
            pixels->insert(pixels->end(),
                           {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7, 255});
    d.image = pixels;
    return d;
}

class ScreenshotFlow : public quarn::ui::platform::testing::OnScreenTest {
protected:
    void SetUp() override {
        OnScreenTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        actions.emplace(
            nullptr, [this] { return colors_of(dark); },
            [this](StatusLevel level, std::string text) { statuses.emplace_back(level, std::move(text)); });
        actions->capture = [this]() -> expected<std::vector<DisplaySnapshot>, std::string> {
            ++captures;
            if (!capture_error.empty()) return unexpected(capture_error);
            return std::vector<DisplaySnapshot>{pattern(160, 120)};
        };
        actions->save_folder = home.path();
    }
    void TearDown() override {
        actions.reset();
        OnScreenTest::TearDown();
    }
    std::function<void()> turn() {
        return [this] {
            pump();
            actions->drain();
        };
    }
    void send(ScreenshotMessage m) { ASSERT_TRUE(actions->sender().send(std::move(m))); }
    bool has_status(StatusLevel level, std::string_view text) const {
        return std::any_of(statuses.begin(), statuses.end(),
                           [&](const auto& s) { return s.first == level && s.second == text; });
    }
    // A session opened by the hot key's message with (10, 20)-(50, 50) selected.
    shot::Session* open_with_selection() {
        send(sm::Start{});
        if (!pump_until([&] { return actions->session_id().has_value(); }, turn())) return nullptr;
        shot::Session* s = actions->manager().session(*actions->session_id());
        s->mouse_down(10, 20);
        s->mouse_drag(50, 50);
        s->mouse_up(50, 50);
        return s;
    }

    void expect_focus_returns();
    static widgets::ThemeColors colors_of(bool dark) {
        return widgets::ThemeColors::for_mode(
            dark ? widgets::ThemeModeConfig::Dark : widgets::ThemeModeConfig::Light,
            widgets::WindowThemeConfig::Amber);
    }

    test::TempDir home;
    bool dark = false;  // the application's theme of the moment
    std::optional<ScreenshotActions> actions;
    std::vector<std::pair<StatusLevel, std::string>> statuses;
    std::atomic<int> captures{0};
    std::string capture_error;
};

TEST_F(ScreenshotFlow, CaptureOnceThenCopyToTheClipboard) {
    // Two presses before the loop's turn: one capture.
    send(sm::Start{});
    send(sm::Start{});
    ASSERT_TRUE(pump_until([&] { return actions->session_id().has_value(); }, turn()));
    EXPECT_EQ(captures, 1);
    EXPECT_FALSE(actions->capturing());
    const auto id = *actions->session_id();
    // A result nobody waits for is dropped; a press while the overlay is open does nothing.
    send(sm::Captured{std::vector<DisplaySnapshot>{pattern(10, 10)}});
    send(sm::Start{});
    actions->drain();
    EXPECT_EQ(actions->session_id(), id);
    EXPECT_EQ(captures, 1);

    // Without a selection copy and save do nothing.
    send(sm::CopyRequested{});
    send(sm::SaveRequested{});
    actions->drain();
    EXPECT_FALSE(actions->save_dialog().is_open());
    EXPECT_TRUE(statuses.empty());

    shot::Session* s = actions->manager().session(id);
    s->mouse_down(10, 20);
    s->mouse_drag(50, 50);
    s->mouse_up(50, 50);
    send(sm::CopyRequested{});
    ASSERT_TRUE(pump_until([&] { return has_status(StatusLevel::Success, "Screenshot copied to clipboard"); },
                           turn()));
    EXPECT_FALSE(actions->session_id());
    EXPECT_TRUE(actions->manager().session_windows().empty());

    auto out = run_program({"xclip", "-o", "-selection", "clipboard", "-t", "image/png"}, turn());
    ASSERT_EQ(out.status, 0);
    auto image = quarn::ui::platform::decode_png_rgba(
        std::span(reinterpret_cast<const std::uint8_t*>(out.out.data()), out.out.size()));
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 40u);
    ASSERT_EQ(image->height, 30u);
    // Pixel (x, y) of the image is the pattern's (10 + x, 20 + y).
    const std::uint8_t* p = image->rgba.data() + (5 * 40 + 3) * 4;
    EXPECT_EQ((std::array{p[0], p[1], p[2], p[3]}), (std::array<std::uint8_t, 4>{13, 25, 7, 255}));
}

TEST_F(ScreenshotFlow, SaveCancelledThenSavedAsJpegThenReplaced) {
    ASSERT_NE(open_with_selection(), nullptr);
    const auto id = *actions->session_id();
    auto& dialog = actions->save_dialog();

    // Cancelled: the overlay is back with its selection.
    send(sm::SaveRequested{});
    actions->drain();
    ASSERT_TRUE(dialog.is_open());
    EXPECT_FALSE(actions->manager().session_windows().front().is_shown());
    EXPECT_EQ(dialog.path_input().value().rfind((home.path() / "quarn-screenshot-").string(), 0), 0u)
        << dialog.path_input().value();
    dialog.hide();
    ASSERT_TRUE(pump_until([&] { return actions->manager().session_windows().front().is_shown(); }, turn()));
    EXPECT_EQ(actions->manager().session(id)->current_selection(), (quarn::ui::Rect{10, 20, 40, 30}));
    EXPECT_TRUE(statuses.empty());

    // "shot.png" with JPEG chosen, in a folder that does not exist yet.
    send(sm::SaveRequested{});
    actions->drain();
    ASSERT_TRUE(dialog.is_open());
    dialog.path_input().set_value((home.path() / "new" / "shot.png").string());
    dialog.format().set_selected_index(1);
    dialog.perform_save();
    const auto jpg = home.path() / "new" / "shot.jpg";
    ASSERT_TRUE(pump_until(
        [&] { return has_status(StatusLevel::Success, "Screenshot saved to " + jpg.string()); }, turn()));
    EXPECT_FALSE(actions->session_id());
    auto decoded = run_program({"djpeg", "-pnm", jpg.string()}, turn());
    ASSERT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.out.substr(0, 9), "P6\n40 30\n");

    // The same name again: asked first; declining keeps the dialog, replacing saves.
    ASSERT_NE(open_with_selection(), nullptr);
    send(sm::SaveRequested{});
    actions->drain();
    dialog.path_input().set_value(jpg.string());
    dialog.format().set_selected_index(1);
    dialog.perform_save();
    ASSERT_TRUE(dialog.replace_question().is_open());
    dialog.replace_question().perform_cancel();
    EXPECT_TRUE(dialog.is_open());
    statuses.clear();
    dialog.perform_save();
    dialog.replace_question().perform_confirm();
    EXPECT_TRUE(pump_until(
        [&] { return has_status(StatusLevel::Success, "Screenshot saved to " + jpg.string()); }, turn()));
}

TEST_F(ScreenshotFlow, TheSaveDialogOpensOverItsWindowInTheThemeOfTheMoment) {
    widgets::testing::HostWindow owner(200, 150, 600, 400, colors_of(true));
    ASSERT_TRUE(pump_until([&] { return owner.window.is_shown(); }, turn()));
    actions->owner_window = [&] { return owner.id(); };
    ASSERT_NE(open_with_selection(), nullptr);
    dark = true;  // switched since start-up
    send(sm::SaveRequested{});
    actions->drain();
    auto& dialog = actions->save_dialog();
    ASSERT_TRUE(dialog.is_open());
    {
        // Painted from its owner's record.
        widgets::StyleScope scope(widgets::window_style(owner.id()));
        auto ctx = *quarn::ui::DrawContext::begin_recording(1.0f);
        dialog.paint(ctx);
        bool card = false;
        for (const auto& c : std::move(ctx).finish_recording())
            if (const auto* f = std::get_if<quarn::ui::cmd::FillRoundedRect>(&c))
                card = card || f->color == colors_of(true).bg_elevated;
        EXPECT_TRUE(card);
    }
    const auto window = dialog.dialog().window();
    ASSERT_TRUE(window);
    const auto [ox, oy] = owner.window.position();
    const std::pair<std::int32_t, std::int32_t> centred{ox + (600 - shot::SaveDialog::kWidth) / 2,
                                                        oy + (400 - shot::SaveDialog::kHeight) / 2};
    EXPECT_TRUE(pump_until([&] { return window->position() == centred; }, turn()))
        << window->position().first << "," << window->position().second;
    dialog.hide();
}

TEST_F(ScreenshotFlow, FailuresEndInAStatusMessage) {
    capture_error = "boom";
    send(sm::Start{});
    ASSERT_TRUE(
        pump_until([&] { return has_status(StatusLevel::Error, "Screenshot failed: boom"); }, turn()));
    EXPECT_FALSE(actions->session_id());
    EXPECT_FALSE(actions->capturing());

    // A save into a place that cannot be written keeps the session and brings the overlay back.
    capture_error.clear();
    ASSERT_NE(open_with_selection(), nullptr);
    send(sm::SaveRequested{});
    actions->drain();
    std::ofstream(home.path() / "file") << "x";
    actions->save_dialog().path_input().set_value((home.path() / "file" / "shot.png").string());
    actions->save_dialog().perform_save();
    ASSERT_TRUE(pump_until(
        [&] {
            return std::any_of(statuses.begin(), statuses.end(), [](const auto& s) {
                return s.first == StatusLevel::Error && s.second.starts_with("Could not save screenshot: ");
            });
        },
        turn()));
    ASSERT_TRUE(actions->session_id());
    EXPECT_TRUE(pump_until([&] { return actions->manager().session_windows().front().is_shown(); }, turn()));

    send(sm::Close{});
    actions->drain();
    EXPECT_FALSE(actions->session_id());
}

// The real chord and the real screen: the overlay opens, takes the keyboard, and Escape closes it.
TEST_F(ScreenshotFlow, HotKeyOpensTheOverlayAndEscapeClosesIt) {
    actions->capture = [] { return shot::capture_displays(shot::display_bounds()); };
    ASSERT_TRUE(actions->register_hotkey());
    // Without a window manager the focus may have gone with an earlier test's windows; the chord
    // reaches the root window only while the focus follows the pointer.
    focus_follows_pointer(app_->display());
    ASSERT_EQ(run_program({"xdotool", "key", "super+shift+a"}, turn()).status, 0);
    ASSERT_TRUE(pump_until([&] { return actions->session_id().has_value(); }, turn()));
    ASSERT_TRUE(pump_until([&] { return actions->manager().session_windows().front().is_shown(); }, turn()));
    EXPECT_TRUE(keyboard_grabbed());
    ASSERT_EQ(run_program({"xdotool", "key", "Escape"}, turn()).status, 0);
    EXPECT_TRUE(pump_until([&] { return !actions->session_id().has_value(); }, turn()));
    EXPECT_FALSE(keyboard_grabbed());
}

// The overlay takes the focus from the window that had it; once the overlay is gone that window has
// it again: typed keys reach it without a click, and the hot key works again.
void ScreenshotFlow::expect_focus_returns() {
    actions->capture = [] { return shot::capture_displays(shot::display_bounds()); };
    ASSERT_TRUE(actions->register_hotkey());
    const auto colors =
        widgets::ThemeColors::for_mode(widgets::ThemeModeConfig::Dark, widgets::WindowThemeConfig::Amber);
    widgets::testing::HostWindow host(40, 40, 320, 80, colors);
    widgets::TextInput input;
    host.add(input, quarn::ui::Rect{10, 10, 300, 30});
    ASSERT_TRUE(pump_until([&] { return host.window.is_shown(); }, turn()));
    const unsigned long own = x_window_of(host.window.sdl_window());
    focus_x_window(app_->display(), own);
    input.take_focus();
    ASSERT_TRUE(pump_until([&] { return focused_x_window() == own; }, turn()));

    // Copied the first time (the overlay's tick), cancelled with Escape the second.
    for (const std::string typed : {"ab", "cd"}) {
        ASSERT_EQ(run_program({"xdotool", "key", "super+shift+a"}, turn()).status, 0);
        ASSERT_TRUE(pump_until([&] { return actions->session_id().has_value(); }, turn()))
            << "the hot key opened no overlay before " << typed;
        ASSERT_TRUE(
            pump_until([&] { return actions->manager().session_windows().front().is_shown(); }, turn()));
        EXPECT_NE(focused_x_window(), own);
        if (typed == "ab") {
            shot::Session* s = actions->manager().session(*actions->session_id());
            s->mouse_down(10, 20);
            s->mouse_drag(50, 50);
            s->mouse_up(50, 50);
            send(sm::CopyRequested{});
        } else {
            ASSERT_EQ(run_program({"xdotool", "key", "Escape"}, turn()).status, 0);
        }
        ASSERT_TRUE(pump_until([&] { return !actions->session_id().has_value(); }, turn()));
        EXPECT_TRUE(pump_until([&] { return focused_x_window() == own; }, turn()))
            << "the focus is on " << focused_x_window() << ", not on " << own;
        const std::string before = input.value();
        ASSERT_EQ(run_program({"xdotool", "type", typed}, turn()).status, 0);
        EXPECT_TRUE(pump_until([&] { return input.value() == before + typed; }, turn())) << input.value();
    }
}

TEST_F(ScreenshotFlow, WithoutAWindowManagerTheFocusGoesBackAndTheHotKeyStillWorks) {
    expect_focus_returns();
}

TEST_F(ScreenshotFlow, UnderAWindowManagerTheFocusGoesBackAndTheHotKeyStillWorks) {
    widgets::testing::StandInWindowManager manager;
    if (!manager.ok()) GTEST_SKIP() << "another window manager runs";
    expect_focus_returns();
}

// The chord already taken by another client: the refusal is logged, and everything else runs on; once
// the other client lets go, the chord can be had.
TEST_F(ScreenshotFlow, AChordGrabbedByAnotherClientIsLoggedAndTheRestRunsOn) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    const auto previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("", spdlog::sinks_init_list{sink});
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);
    std::optional<ForeignChordGrab> foreign(std::in_place);
    const bool registered = actions->register_hotkey();
    spdlog::set_default_logger(previous);
    EXPECT_FALSE(registered);
    const auto lines = sink->last_formatted();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("[ui] screenshot hotkey is unavailable") != std::string::npos;
    })) << ::testing::PrintToString(lines);

    ASSERT_NE(open_with_selection(), nullptr);
    send(sm::Close{});
    actions->drain();
    EXPECT_FALSE(actions->session_id());

    foreign.reset();
    EXPECT_TRUE(actions->register_hotkey());
}

}  // namespace
}  // namespace quarn::app

// Xlib comes last: its macros clash with names in the code above.
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

unsigned long quarn::app::x_window_of(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return 0;
    return info.info.x11.window;
}

unsigned long quarn::app::focused_x_window() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 0;
    ::Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    XCloseDisplay(d);
    return focus;
}

void quarn::app::focus_x_window(Display* d, unsigned long window) {
    XSetInputFocus(d, window, RevertToNone, CurrentTime);
    XSync(d, False);
}

void quarn::app::focus_follows_pointer(Display* d) {
    XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
}

bool quarn::app::keyboard_grabbed() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    const int status =
        XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    XUngrabKeyboard(d, CurrentTime);
    XCloseDisplay(d);
    return status == AlreadyGrabbed;
}

quarn::app::ForeignChordGrab::ForeignChordGrab() : d_(XOpenDisplay(nullptr)) {
    if (!d_) return;
    XGrabKey(d_, XKeysymToKeycode(d_, XK_a), ShiftMask | Mod4Mask, DefaultRootWindow(d_), False,
             GrabModeAsync, GrabModeAsync);
    XSync(d_, False);
}

quarn::app::ForeignChordGrab::~ForeignChordGrab() {
    if (d_) XCloseDisplay(d_);
}
