#include <SDL.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "ui/platform/app.hpp"
#include "ui/platform/platform_hooks.hpp"
#include "ui/platform/support/app_fixture.hpp"
#include "ui/platform/window.hpp"

// Xlib (also under SDL_syswm.h) comes last: its macros (None, Bool, Status) clash with names in the headers above.
#include <SDL_syswm.h>
#include <X11/Xlib.h>

namespace quarn::ui::platform {
namespace {

using testing::run_program;

class InputOnScreen : public testing::OnScreenTest {
protected:
    // A shown window at screen (x, y) that records every event it gets.
    Window open(std::int32_t x, std::int32_t y, std::int32_t title_bar = 0) {
        WindowBuilder b;
        b.title = "input";
        b.width = 200;
        b.height = 150;
        b.position = std::make_pair(x, y);
        b.title_bar_height = title_bar;
        auto w = b.build();
        EXPECT_TRUE(w.has_value());
        Window win = *w;
        win.set_on_event([this](const WindowEvent& e) {
            events_.push_back(e);
            return true;
        });
        win.show();
        EXPECT_TRUE(testing::pump_until([&] { return seen<window_event::FocusGained>() > 0; }, pumper()));
        events_.clear();
        return win;
    }

    template <class T>
    std::size_t seen() const {
        std::size_t n = 0;
        for (const auto& e : events_)
            n += std::holds_alternative<T>(e) ? 1 : 0;
        return n;
    }
    template <class T>
    std::vector<T> all() const {
        std::vector<T> out;
        for (const auto& e : events_) {
            if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
        }
        return out;
    }
    void xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        auto r = run_program(args, pumper());
        ASSERT_EQ(r.status, 0) << "xdotool failed";
    }

    std::vector<WindowEvent> events_;
};

TEST_F(InputOnScreen, TypedTextShortcutsAndEditingKeysArriveTranslated) {
    Window w = open(40, 40);
    xdotool({"type", "--delay", "30", "hi"});
    xdotool({"key", "ctrl+a", "Caps_Lock", "Return", "alt+x", "Caps_Lock"});
    ASSERT_TRUE(testing::pump_until([&] { return seen<window_event::KeyDown>() >= 7; }, pumper()));
    pump();
    // Modifier keys report their own press (as their side's key) apart from the keys they modify.
    std::vector<KeyEvent> downs, modifier_downs;
    for (auto& d : all<window_event::KeyDown>())
        (d.event.key.is_modifier() ? modifier_downs : downs).push_back(d.event);
    ASSERT_EQ(downs.size(), 5u);
    ASSERT_EQ(modifier_downs.size(), 2u);
    EXPECT_EQ(modifier_downs[0].key, KeyCode::of(Key::LeftCtrl));
    EXPECT_EQ(modifier_downs[0].modifiers, Modifiers{Modifiers::kCtrl});
    EXPECT_EQ(downs[0], (KeyEvent{"h", KeyCode::of(Key::TextInput), Modifiers{}}));
    EXPECT_EQ(downs[1], (KeyEvent{"i", KeyCode::of(Key::TextInput), Modifiers{}}));
    // Control and Alt chords go straight to the application with the key's character (never a
    // control byte); no text input event follows them.
    EXPECT_EQ(downs[2], (KeyEvent{"a", KeyCode::character(U'a'), Modifiers{Modifiers::kCtrl}}));
    EXPECT_EQ(downs[3], (KeyEvent{"\r", KeyCode::of(Key::Enter), Modifiers{}}));
    // A straight chord carries the characters its key produces with every modifier applied (here
    // Caps Lock is on), while the key stays the layout's unshifted character.
    EXPECT_EQ(downs[4], (KeyEvent{"X", KeyCode::character(U'x'), Modifiers{Modifiers::kAlt}}));
    // Key-ups come for the letters, and the Control key itself reports press and release.
    EXPECT_GE(seen<window_event::KeyUp>(), 5u);
    w.close();
}

TEST_F(InputOnScreen, ClicksDoubleClicksAndWheelArriveWithViewAndScreenPositions) {
    Window w = open(100, 80);
    xdotool({"mousemove", "150", "130", "click", "1"});
    ASSERT_TRUE(testing::pump_until([&] { return seen<window_event::MouseUp>() >= 1; }, pumper()));
    auto down = all<window_event::MouseDown>();
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].event.button, MouseButton::left());
    EXPECT_EQ(down[0].event.x, 50);
    EXPECT_EQ(down[0].event.y, 50);
    EXPECT_EQ(down[0].event.screen_x, 150);
    EXPECT_EQ(down[0].event.screen_y, 130);
    EXPECT_FALSE(down[0].event.is_double_click);

    events_.clear();
    xdotool({"click", "--repeat", "2", "--delay", "40", "1"});
    ASSERT_TRUE(testing::pump_until([&] { return seen<window_event::MouseDoubleClick>() >= 1; }, pumper()));
    EXPECT_TRUE(all<window_event::MouseDoubleClick>()[0].event.is_double_click);

    events_.clear();
    xdotool({"click", "4", "click", "5", "click", "3"});
    ASSERT_TRUE(testing::pump_until(
        [&] { return seen<window_event::Wheel>() >= 2 && seen<window_event::MouseUp>() >= 1; }, pumper()));
    auto wheel = all<window_event::Wheel>();
    EXPECT_EQ(wheel[0].event.delta_y, 1);
    EXPECT_EQ(wheel[1].event.delta_y, -1);
    EXPECT_EQ(wheel[0].event.precise_y, 0.0f);
    EXPECT_EQ(all<window_event::MouseDown>().at(0).event.button, MouseButton::right());
    w.close();
}

// A window manager's click-to-focus grab freezes the pointer at each press until the manager lets it go:
// a slow manager hands the application the two presses of a double click far apart. They still count as
// one double click, by the times the X server gave them.
TEST_F(InputOnScreen, ADoubleClickAManagerHeldBackStaysADoubleClick) {
    Window w = open(100, 80);
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    ASSERT_TRUE(SDL_GetWindowWMInfo(w.sdl_window(), &info));
    Display* manager = XOpenDisplay(nullptr);
    ASSERT_NE(manager, nullptr);
    XGrabButton(manager, Button1, AnyModifier, info.info.x11.window, False, ButtonPressMask, GrabModeSync,
                GrabModeAsync, 0, 0);
    XSync(manager, False);
    auto let_press_through = [&] {
        XEvent e;
        do {
            XNextEvent(manager, &e);
        } while (e.type != ButtonPress);
        XAllowEvents(manager, ReplayPointer, CurrentTime);
        XFlush(manager);
    };
    xdotool({"mousemove", "150", "130", "click", "--repeat", "2", "--delay", "40", "1"});
    let_press_through();
    ASSERT_TRUE(testing::pump_until([&] { return seen<window_event::MouseUp>() >= 1; }, pumper()));
    // The manager is slow: the second press reaches the window well past the double-click time.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    let_press_through();
    ASSERT_TRUE(testing::pump_until([&] { return seen<window_event::MouseUp>() >= 2; }, pumper()));
    EXPECT_EQ(seen<window_event::MouseDown>(), 1u);
    EXPECT_EQ(seen<window_event::MouseDoubleClick>(), 1u);
    XCloseDisplay(manager);
    w.close();
}

// The X server gives a connection opened after another closed that one's window ids: the first press of
// a window system started again is a click of its own, however soon it follows the last one of the former.
TEST_F(InputOnScreen, APressAfterTheWindowSystemStartedAgainIsASingleClick) {
    // Any time between the two presses would make a double click of them.
    struct LongDoubleClickTime {
        LongDoubleClickTime() { ::setenv("SDL_MOUSE_DOUBLE_CLICK_TIME", "600000", 1); }
        ~LongDoubleClickTime() { ::unsetenv("SDL_MOUSE_DOUBLE_CLICK_TIME"); }
    } long_time;
    Window first = open(100, 80);
    xdotool({"mousemove", "150", "130", "click", "1"});
    ASSERT_TRUE(testing::pump_until([&] { return seen<window_event::MouseUp>() >= 1; }, pumper()));
    first.close();
    app_.reset();
    auto app = PlatformApp::start();
    ASSERT_TRUE(app.has_value()) << app.error();
    app_ = std::move(*app);
    Window second = open(100, 80);
    xdotool({"click", "1"});
    ASSERT_TRUE(testing::pump_until([&] { return seen<window_event::MouseUp>() >= 1; }, pumper()));
    EXPECT_EQ(seen<window_event::MouseDown>(), 1u);
    EXPECT_EQ(seen<window_event::MouseDoubleClick>(), 0u);
    second.close();
}

TEST_F(InputOnScreen, TitleBarStripMovesTheWindowExceptOverInteractiveRegions) {
    Window w = open(100, 80, 30);
    w.add_interactive_region(Rect{150, 0, 50, 30});
    // In the strip but outside the regions: the press moves the window; nothing is dispatched.
    xdotool({"mousemove", "120", "90", "click", "1"});
    // Inside a region: an ordinary press.
    xdotool({"mousemove", "270", "90", "click", "1"});
    ASSERT_TRUE(testing::pump_until([&] { return seen<window_event::MouseDown>() >= 1; }, pumper()));
    pump();
    auto down = all<window_event::MouseDown>();
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].event.x, 170);
    // A double click in the strip is dispatched, not treated as a move.
    events_.clear();
    xdotool({"mousemove", "120", "90", "click", "--repeat", "2", "--delay", "40", "1"});
    ASSERT_TRUE(testing::pump_until([&] { return seen<window_event::MouseDoubleClick>() >= 1; }, pumper()));
    // Below the strip presses are ordinary again.
    events_.clear();
    w.clear_interactive_regions();
    xdotool({"mousemove", "120", "150", "click", "1"});
    ASSERT_TRUE(testing::pump_until([&] { return seen<window_event::MouseDown>() >= 1; }, pumper()));
    w.close();
}

TEST_F(InputOnScreen, RawKeyCaptureSeesKeysByPositionAndCanSwallowThem) {
    Window w = open(40, 40);
    std::vector<RawKeyEvent> raw;
    w.capture_raw_keys([&](const RawKeyEvent& e) {
        raw.push_back(e);
        return e.key != KeyCode::character(U'q');  // swallow q, let everything else through
    });
    xdotool({"key", "q", "w", "shift+Alt_R"});
    ASSERT_TRUE(testing::pump_until([&] { return raw.size() >= 8; }, pumper()));
    pump();
    EXPECT_EQ(raw[0].key, KeyCode::character(U'q'));
    EXPECT_TRUE(raw[0].pressed);
    EXPECT_FALSE(raw[0].repeat);
    EXPECT_FALSE(raw[1].pressed);
    // q never reached the view; w did, through text input.
    for (auto& d : all<window_event::KeyDown>())
        EXPECT_NE(d.event.text, "q");
    bool saw_w = false;
    for (auto& d : all<window_event::KeyDown>())
        saw_w |= d.event.text == "w";
    EXPECT_TRUE(saw_w);
    // Modifiers come per side.
    bool right_alt = false;
    for (auto& r : raw) {
        if (r.key == KeyCode::of(Key::RightAlt) && r.pressed) {
            right_alt = true;
            EXPECT_TRUE(r.modifiers.bits & Modifiers::kLeftShift);
        }
    }
    EXPECT_TRUE(right_alt);
    w.close();
}

TEST_F(InputOnScreen, WhileAModalChildIsUpPressesOnOtherWindowsGoToIt) {
    Window owner = open(40, 40);
    WindowBuilder b;
    b.style = WindowStyle::Dialog;
    b.width = 100;
    b.height = 80;
    b.position = std::make_pair(400, 300);
    Window dialog = *b.build();
    std::vector<MouseEvent> dialog_presses;
    dialog.set_on_event([&](const WindowEvent& e) {
        if (auto* d = std::get_if<window_event::MouseDown>(&e)) dialog_presses.push_back(d->event);
        return true;
    });
    dialog.set_owner_by_id(owner.id());
    dialog.show();
    dialog.make_modal(true);
    xdotool({"mousemove", "100", "100", "click", "1"});
    ASSERT_TRUE(testing::pump_until([&] { return !dialog_presses.empty(); }, pumper()));
    EXPECT_EQ(dialog_presses[0].x, -1);
    EXPECT_EQ(dialog_presses[0].y, -1);
    EXPECT_EQ(seen<window_event::MouseDown>(), 0u);
    EXPECT_EQ(seen<window_event::MouseUp>(), 0u) << "the owner ignores the mouse while its child is modal";

    dialog.make_modal(false);
    xdotool({"mousemove", "200", "170", "click", "1"});  // far enough not to count as a double click
    ASSERT_TRUE(testing::pump_until([&] { return seen<window_event::MouseDown>() == 1; }, pumper()));
    dialog.close();
    owner.close();
}

template <class T>
std::size_t count(const std::vector<WindowEvent>& events) {
    return static_cast<std::size_t>(std::count_if(
        events.begin(), events.end(), [](const WindowEvent& e) { return std::holds_alternative<T>(e); }));
}

// A release belongs to the window that took its press. SDL can report it for another window of ours (the
// one it moved its mouse focus to while it captured the pointer for the press, seen under load with a
// release over a pop-up coming for the window below): it still reaches the pop-up, at its place there.
TEST_F(InputOnScreen, AReleaseReachesThePopUpThatTookItsPress) {
    Window owner = open(40, 40);
    WindowBuilder b;
    b.style = WindowStyle::Popup;
    b.width = 80;
    b.height = 60;
    Window popup = *b.build();
    std::vector<WindowEvent> popup_events;
    popup.set_on_event([&](const WindowEvent& e) {
        popup_events.push_back(e);
        return true;
    });
    popup.set_owner_by_id(owner.id());
    popup.resize(100, 100, 80, 60);
    popup.show();
    pump();
    events_.clear();
    const auto button = [](Uint32 type, const Window& w, int x, int y) {
        SDL_Event ev{};
        ev.button.type = type;
        ev.button.windowID = w.view_key();
        ev.button.button = SDL_BUTTON_LEFT;
        ev.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
        ev.button.clicks = 1;
        ev.button.x = x;
        ev.button.y = y;
        SDL_PushEvent(&ev);
    };
    button(SDL_MOUSEBUTTONDOWN, popup, 30, 20);
    button(SDL_MOUSEBUTTONUP, owner, 90, 80);  // the same place, as the owner sees it
    ASSERT_TRUE(
        testing::pump_until([&] { return count<window_event::MouseUp>(popup_events) > 0; }, pumper()));
    EXPECT_EQ(seen<window_event::MouseUp>(), 0u) << "the release went to the window below";
    std::optional<MouseEvent> up;
    for (const auto& e : popup_events)
        if (const auto* u = std::get_if<window_event::MouseUp>(&e)) up = u->event;
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->x, 30);
    EXPECT_EQ(up->y, 20);
    popup.close();
    owner.close();
}

// SDL captures the pointer during a press only for the window that holds the keyboard. Any other window keeps
// the X server's implicit grab, which SDL itself ends on each EnterNotify it handles: one queued behind the
// press, or one from coming back into the window during the drag. A drag out of a window without the
// keyboard (as after the window that had it closed, with no window manager to pass it on) still ends in
// that window, at the release's place there, and the next click arrives whole.
TEST_F(InputOnScreen, ADragOutOfAWindowWithoutTheKeyboardEndsInIt) {
    Window w = open(100, 80);
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    XSetInputFocus(other, 0, RevertToNone, CurrentTime);  // no window holds the keyboard
    XSync(other, False);
    XCloseDisplay(other);
    ASSERT_TRUE(testing::pump_until([&] { return seen<window_event::FocusLost>() > 0; }, pumper()));
    const auto release_at = [&](std::int32_t x, std::int32_t y) {
        ASSERT_TRUE(testing::pump_until([&] { return seen<window_event::MouseUp>() > 0; }, pumper()))
            << "the release outside the window was lost";
        ASSERT_EQ(seen<window_event::MouseDown>(), 1u);
        const auto up = all<window_event::MouseUp>();
        ASSERT_EQ(up.size(), 1u);
        EXPECT_EQ(up[0].event.button, MouseButton::left());
        EXPECT_EQ(up[0].event.x, x);
        EXPECT_EQ(up[0].event.y, y);
        events_.clear();
    };
    const auto moved_to = [&](std::int32_t x, std::int32_t y) {
        return testing::pump_until(
            [&] {
                for (const auto& m : all<window_event::MouseMove>())
                    if (m.event.x == x && m.event.y == y) return true;
                return false;
            },
            pumper());
    };
    events_.clear();

    // Pressed and taken out at once.
    xdotool({"mousemove", "150", "130", "mousedown", "1"});
    xdotool({"mousemove", "160", "300"});
    xdotool({"mousemove", "170", "400", "mouseup", "1"});
    release_at(70, 320);

    // Out, back in (SDL has seen it come in) and out again. Each press is far from the one before: no
    // double click.
    xdotool({"mousemove", "250", "200"});
    ASSERT_TRUE(moved_to(150, 120));
    xdotool({"mousedown", "1", "mousemove", "260", "300"});
    ASSERT_TRUE(testing::pump_until([&] { return seen<window_event::MouseLeave>() > 0; }, pumper()));
    xdotool({"mousemove", "180", "140"});
    ASSERT_TRUE(moved_to(80, 60));
    xdotool({"mousemove", "190", "420", "mouseup", "1"});
    release_at(90, 340);

    xdotool({"mousemove", "150", "130", "click", "1"});
    ASSERT_TRUE(testing::pump_until([&] { return seen<window_event::MouseUp>() > 0; }, pumper()));
    const auto down = all<window_event::MouseDown>();
    ASSERT_EQ(down.size(), 1u) << "the click after the drags lost its press";
    EXPECT_EQ(down[0].event.x, 50);
    EXPECT_EQ(down[0].event.y, 50);
    w.close();
}

TEST_F(InputOnScreen, AWakeFromAnotherThreadEndsTheWaitForEvents) {
    std::thread waker([] { awake(); });
    const auto start = std::chrono::steady_clock::now();
    app_->pump_events(std::chrono::seconds(20));
    waker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Whether thread `tid` of this process is asleep (as in a wait for events).
bool asleep(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// The render thread presents on SDL's connection: a request of its own can read events that arrive into
// Xlib's queue while the event loop sleeps on the connection's socket, which then stays quiet. An event
// put into the queue directly stands for them; the thread's wake-up after its requests ends the wait.
TEST_F(InputOnScreen, EventsAnotherThreadsRequestTookInEndTheWaitForEvents) {
    Window w = open(40, 40);
    Display* d = app_->display();
    const auto target = static_cast<::Window>(w.render_handle());
    const auto loop_thread = static_cast<pid_t>(::syscall(SYS_gettid));
    std::thread other([&] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!asleep(loop_thread) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
        XEvent ev{};
        ev.xexpose.type = Expose;
        ev.xexpose.display = d;
        ev.xexpose.window = target;
        ev.xexpose.width = 1;
        ev.xexpose.height = 1;
        XPutBackEvent(d, &ev);
        wake_for_queued_x_events();
    });
    const auto start = std::chrono::steady_clock::now();
    app_->pump_events(std::chrono::seconds(60));
    const auto waited = std::chrono::steady_clock::now() - start;
    other.join();
    EXPECT_LT(waited, std::chrono::seconds(30));
    w.close();
}

TEST_F(InputOnScreen, ARefusedRequestCostsOnlyItselfAndTheProgramGoesOn) {
    // Requests on a window that does not exist, as a request racing a window's end would be.
    const auto before = PlatformApp::failed_x_requests();
    XMapWindow(app_->display(), 0x1fffffff);
    XUnmapWindow(app_->display(), 0x1fffffff);
    XSync(app_->display(), False);
    EXPECT_EQ(PlatformApp::failed_x_requests(), before + 2);
    WindowBuilder b;
    Window w = *b.build();
    int paints = 0;
    w.set_on_paint([&](const PaintRequest&) { ++paints; });
    w.show();
    paint_pending_windows();
    EXPECT_GE(paints, 1);
    w.close();
}

TEST_F(InputOnScreen, ARequestedRedrawEndsTheWaitForEventsWithinAFrame) {
    WindowBuilder b;
    Window w = *b.build();
    int paints = 0;
    w.set_on_paint([&](const PaintRequest&) { ++paints; });
    w.show();
    paint_pending_windows();
    EXPECT_FALSE(time_until_redraw_due().has_value());
    w.redraw();
    const auto due = time_until_redraw_due();
    ASSERT_TRUE(due.has_value());
    EXPECT_LE(*due, std::chrono::milliseconds(8));
    const auto start = std::chrono::steady_clock::now();
    app_->pump_events(std::chrono::seconds(20));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    paint_pending_windows();  // unless an exposure during the wait painted it already
    EXPECT_GE(paints, 2);
    EXPECT_FALSE(time_until_redraw_due().has_value());
    w.close();
}

TEST_F(InputOnScreen, ReentrantEventsForTheSameWindowAreDeliveredAfterTheCurrentOne) {
    WindowBuilder b;
    b.width = 50;
    b.height = 50;
    Window w = *b.build();
    std::vector<std::string> order;
    w.set_on_event([&](const WindowEvent& e) {
        if (std::holds_alternative<window_event::FocusGained>(e)) {
            order.push_back("focus-begin");
            EXPECT_FALSE(dispatch_window_event(w.view_key(), window_event::MouseEnter{}));
            order.push_back("focus-end");
        } else if (std::holds_alternative<window_event::MouseEnter>(e)) {
            order.push_back("enter");
        }
        return true;
    });
    EXPECT_TRUE(dispatch_window_event(w.view_key(), window_event::FocusGained{}));
    EXPECT_EQ(order, (std::vector<std::string>{"focus-begin", "focus-end", "enter"}));
    w.close();
}

TEST_F(InputOnScreen, CloseRequestsLifecycleAndLastWindowRule) {
    WindowBuilder b;
    b.width = 60;
    b.height = 60;
    Window first = *b.build();
    Window second = *b.build();
    EXPECT_EQ(second.id().value, first.id().value + 1);
    // Without a position the window's top-left is (100, 100).
    EXPECT_EQ(first.position(), std::make_pair(100, 100));
    // Title-bar data: at most 64 interactive regions; main windows and dialogs take a new title-bar
    // height, pop-ups keep theirs.
    for (int i = 0; i < 65; ++i)
        first.add_interactive_region(Rect{i, 0, 1, 1});
    EXPECT_EQ(callbacks_table().at(first.view_key()).interactive_regions.size(), 64u);
    WindowBuilder dialog_builder;
    dialog_builder.style = WindowStyle::Dialog;
    dialog_builder.title_bar_height = 28;
    Window dialog = *dialog_builder.build();
    dialog.sync_title_bar_height(40);
    EXPECT_EQ(callbacks_table().at(dialog.view_key()).title_bar_height, 40);
    WindowBuilder popup_builder;
    popup_builder.style = WindowStyle::Popup;
    Window titled_popup = *popup_builder.build();
    titled_popup.sync_title_bar_height(40);
    EXPECT_EQ(callbacks_table().at(titled_popup.view_key()).title_bar_height, 0);
    first.sync_title_bar_height(40);
    EXPECT_EQ(callbacks_table().at(first.view_key()).title_bar_height, 40);
    dialog.close();
    titled_popup.close();
    int paints = 0;
    first.set_on_paint([&](const PaintRequest& r) {
        ++paints;
        EXPECT_EQ(r.width, 60);
        EXPECT_FALSE(r.area.has_value());
    });
    first.show();
    first.show();
    EXPECT_EQ(paints, 1) << "only the first show paints before showing";
    EXPECT_TRUE(is_running());

    // A close request that the handler takes leaves the window open.
    first.set_on_event(
        [](const WindowEvent& e) { return std::holds_alternative<window_event::CloseRequested>(e); });
    first.perform_caption_action(CaptionButtonAction::Close);
    EXPECT_FALSE(first.is_destroyed());
    EXPECT_TRUE(Window::by_id(first.id()).has_value());

    // Hiding a popup keeps the loop running; hiding the only standard window ends it.
    WindowBuilder p;
    p.style = WindowStyle::Popup;
    Window popup = *p.build();
    popup.show();
    popup.hide();
    EXPECT_TRUE(is_running());
    first.hide();
    EXPECT_FALSE(is_running());

    first.close();
    first.close();  // idempotent
    EXPECT_TRUE(first.is_destroyed());
    EXPECT_FALSE(Window::by_id(first.id()).has_value());
    first.redraw();  // operations on a destroyed window do nothing
    second.close();
    popup.close();
}

}  // namespace
}  // namespace quarn::ui::platform
