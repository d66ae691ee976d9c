// The host panel's input rules against a stand-in stream: what reaches the host for pointer, wheel,
// keys, chords, source switches and full screen.

#include "app/ui/screen_viewer/host/host_panel.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/app_state/state/screen_stream/cursor_shapes.hpp"
#include "app/ui/screen_viewer/host/host_window.hpp"

namespace quarn::app::ui::debug::remote::host {
namespace {

using namespace std::chrono_literals;
namespace input = quarn::screen::common::input;
using quarn::screen::common::MouseButton;
using V = std::vector<InputEvent>;
// The light Amber palette the windows are made with. The theme test looks for its background as a
// leftover, and the pulse test expects its accent from a button that is given no palette of its
// own.
const auto kColors =
    widgets::ThemeColors::for_mode(widgets::ThemeModeConfig::Light, widgets::WindowThemeConfig::Amber);

// Answers as a live stream that is not refused and records what the panel sends, so a test can
// compare the traffic with literal events. It paints nothing: pointer positions in tests that
// never paint must be mapped from the frame size and the layout alone.
class FakeStreams : public StreamAccess {
public:
    // Equal to the video area of a 1000 x 632 panel below its 32 px title bar, so mapping to the
    // host is one to one apart from the offset: panel (500, 332) is host (500, 300). Another size
    // would change the expected coordinates.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size{{1000, 600}};
    // One entry per send_input call, with the source it was addressed to. The source switch test
    // needs both the order of the calls and that name.
    std::vector<std::pair<std::string, V>> sent;
    std::vector<std::pair<std::string, std::uint8_t>> quality;

    std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_size(const std::string&) const override {
        return size;
    }
    // Empty until a test fills it, which means the stream has reported no cursor.
    std::optional<app_state::screen::ScreenCursor> host_cursor;

    std::optional<app_state::screen::ScreenCursor> cursor(const std::string&) const override {
        return host_cursor;
    }
    bool active(const std::string&) const override { return true; }
    bool refused(const std::string&) const override { return false; }
    std::optional<std::uint8_t> platform(const std::string&) const override { return std::nullopt; }
    std::optional<Rect> paint_frame(DrawContext&, Rect, const std::string&) override { return std::nullopt; }
    void frame_rendered(const std::string&) override {}
    void send_input(const std::string& source, V events) override {
        sent.emplace_back(source, std::move(events));
    }
    void set_quality(const std::string& source, std::uint8_t mbps) override {
        quality.emplace_back(source, mbps);
    }
    void local_cursor_moved(const std::string&, std::uint32_t, std::uint32_t, std::uint32_t,
                            std::uint32_t) override {}

    // Every event sent, flattened.
    V events() const {
        // Drops the source names and the borders between calls; compare `sent` itself where those
        // matter.
        V all;
        for (const auto& [s, v] : sent)
            all.insert(all.end(), v.begin(), v.end());
        return all;
    }
};

// A complete state lists every key that is down at that moment, as HID usages, so an empty list
// releases the whole keyboard. The expected lists are written in ascending order.
InputEvent keys(std::vector<std::uint32_t> usages) {
    return InputEvent{input::CompleteKeyState{std::move(usages)}};
}
// What the host should receive: x and y are pixels of the host's frame, not of the panel.
InputEvent button(MouseButton b, bool pressed, std::int32_t x, std::int32_t y) {
    return InputEvent{input::MouseButton{b, pressed, x, y}};
}
// What the panel is given: x and y count from the panel's top left corner, title bar included. The
// framework's MouseButton is a different type from the one sent to the host.
fw::MouseEvent mouse(fw::MouseButton b, std::int32_t x, std::int32_t y) {
    fw::MouseEvent e;
    e.button = b;
    e.x = x;
    e.y = y;
    return e;
}

// A panel laid out with a source chosen and a clock that moves when a test changes `now`.
// `streams` must be declared before `panel`, which is constructed from it.
struct Panel {
    std::shared_ptr<FakeStreams> streams = std::make_shared<FakeStreams>();
    HostPanel panel{streams};
    HostPanel::Clock::time_point now = HostPanel::Clock::time_point{} + 1h;

    Panel() {
        // The lambda keeps `this`, so a Panel must stay where it was built; a copy or a move would
        // leave the clock reading the old object.
        panel.clock = [this] { return now; };
        // No pointer shape is set while testing; the cursor test installs its own recorder here.
        panel.apply_cursor = nullptr;
        panel.register_children();
        panel.arrange(Rect{0, 0, 1000, 632});  // the video fills the 1000 x 600 below the title bar
        panel.set_stream_source("display:0");
        // Drops whatever choosing the source sent, so each test starts from an empty record.
        // `quality` is not cleared here, and the bandwidth test does that itself.
        streams->sent.clear();
    }
};

TEST(HostPanel, TrackpadScrollCarriesFractionsAndLineWheelsPassThrough) {
    Panel p;
    // A trackpad fills precise_y, of which 10 make one step; a line wheel leaves it at 0 and fills
    // delta_y.
    auto wheel = [&](float py, std::int32_t lines = 0) {
        fw::WheelEvent e;
        e.x = 500;
        e.y = 300;
        e.precise_y = py;
        e.delta_y = lines;
        p.panel.on_mouse_wheel(e);
    };
    wheel(15);  // 1.5 steps: one now, 0.5 kept
    wheel(5);   // 0.5 + 0.5: another
    wheel(-3);  // -0.3: nothing yet
    // Line counts go out as they are: neither the factor of 10 nor the -0.3 left from the trackpad
    // changes the 3.
    wheel(0, 3);
    // The host's scroll amount stops at 32767, the largest signed 16-bit value, where a plain
    // narrowing would wrap.
    wheel(0, 100000);  // saturates
    EXPECT_EQ(p.streams->events(),
              (V{InputEvent{input::MouseScroll{0, 1}}, InputEvent{input::MouseScroll{0, 1}},
                 InputEvent{input::MouseScroll{0, 3}}, InputEvent{input::MouseScroll{0, 32767}}}));
    // A new panel, because the first still carries a fraction. Here 4 is 0.4 of a step and sends
    // nothing; the 40 over the title bar would be four whole steps if it counted, so an empty
    // record proves the position is checked.
    Panel fresh;
    fw::WheelEvent small;
    small.x = 500;
    small.y = 300;
    small.precise_y = 4;
    fresh.panel.on_mouse_wheel(small);
    small.y = 10;  // over the title bar: not the video
    small.precise_y = 40;
    fresh.panel.on_mouse_wheel(small);
    EXPECT_TRUE(fresh.streams->sent.empty());
}

TEST(HostPanel, HeldKeysResendTheCompleteStateAndRepeatAsKeyHid) {
    Panel p;
    const fw::KeyEvent a{"a", fw::KeyCode::character(U'a'), {}};
    p.panel.on_key_down(a);
    // The repeat sends two events: the unchanged state {4}, then a KeyHid press for the same key.
    // The first press sends the state alone.
    p.panel.on_key_down(a);  // auto-repeat
    p.panel.on_key_up(a);
    const fw::KeyEvent bang{"!", fw::KeyCode::character(U'!'), fw::Modifiers{fw::Modifiers::kLeftShift}};
    // The character '!' is traced back to the key that types it, usage 30. The Shift flag on the
    // event does not add 225 to the state, since no Shift key press was seen.
    p.panel.on_key_down(bang);                                               // the 1 key
    p.panel.on_key_up(fw::KeyEvent{"", fw::KeyCode::unidentified(77), {}});  // no usage: dropped
    EXPECT_EQ(p.streams->events(),
              (V{keys({4}), keys({4}), InputEvent{input::KeyHid{4, true}}, keys({}), keys({30})}));
    // Without a source keys go to the parent.
    p.panel.set_stream_source(std::nullopt);
    EXPECT_EQ(p.panel.on_key_down(a), EventResult::Bubble);
}

// A chord is sent as one complete state joined with the keys already held, followed by the held
// keys alone. With Shift (225) down, the first chord gives {76, 224, 225, 226} and then {225};
// ending with an empty state would release a Shift the user still holds.
TEST(HostPanel, ChordsKeepWhatTheUserHolds) {
    Panel p;
    p.panel.forward_raw_key(InputEvent{input::KeyHid{225, true}});  // left Shift held
    p.streams->sent.clear();
    p.panel.choose_menu_item("sendkey:cad");
    EXPECT_EQ(p.streams->events(), (V{keys({76, 224, 225, 226}), keys({225})}));
    p.streams->sent.clear();
    // The first two differ from the accepted "sendkey:caf6" just in the digit, so the number is
    // checked as well as the prefix. An ignored item sends nothing, not even the held state again.
    for (const char* ignored : {"sendkey:caf7", "sendkey:caf0", "sendkey:nope", "whatever"})
        p.panel.choose_menu_item(ignored);
    EXPECT_TRUE(p.streams->sent.empty());
    p.panel.choose_menu_item("sendkey:caf6");
    EXPECT_EQ(p.streams->events(), (V{keys({63, 224, 225, 226}), keys({225})}));
}

TEST(HostPanel, ReleaseOutsideTheVideoLandsOnItsEdge) {
    Panel p;
    p.panel.on_mouse_down(mouse(fw::MouseButton::left(), 500, 332));
    // The release must still be sent, or the button would stay down on the host. Its position is
    // clamped to the frame's last pixel, (999, 599), since coordinates start at 0.
    p.panel.on_mouse_up(mouse(fw::MouseButton::left(), 1400, 900));
    // A press on the title bar is not the host's; its release sends nothing either.
    p.panel.on_mouse_down(mouse(fw::MouseButton::middle(), 500, 10));
    // This release is over the video, yet it is dropped: what counts is where the button went
    // down.
    p.panel.on_mouse_up(mouse(fw::MouseButton::middle(), 500, 300));
    EXPECT_EQ(p.streams->events(),
              (V{button(MouseButton::Left, true, 500, 300), button(MouseButton::Left, false, 999, 599)}));
}

// The same rule driven through the window's event handling, so it also covers how the window
// routes a release that lies outside the video or outside the window.
TEST(HostWindow, AButtonPressedInTheVideoComesUpOnTheHostWhereverItIsReleased) {
    auto streams = std::make_shared<FakeStreams>();
    HostWindow w(kColors, streams);
    w.panel().apply_cursor = nullptr;
    w.set_stream_source("display:0");
    w.arrange_tree(1000, 632);
    namespace we = fw::window_event;
    struct Case {
        std::int32_t up_x, up_y;
        InputEvent release;
    };
    // The 32 px title bar is subtracted before clamping: (-50, 300) becomes (-50, 268) and then
    // (0, 268), while (500, 10) becomes (500, -22) and then (500, 0).
    const Case cases[] = {
        {1400, 900, button(MouseButton::Left, false, 999, 599)},  // outside the window: clamped
        {-50, 300, button(MouseButton::Left, false, 0, 268)},
        {500, 10, button(MouseButton::Left, false, 500, 0)},  // over the title bar
    };
    for (const auto& c : cases) {
        streams->sent.clear();
        w.window().handle_event(we::MouseDown{mouse(fw::MouseButton::left(), 500, 332)});
        w.window().handle_event(we::MouseMove{mouse(fw::MouseButton::left(), c.up_x, c.up_y)});
        w.window().handle_event(we::MouseUp{mouse(fw::MouseButton::left(), c.up_x, c.up_y)});
        // The first and last events are compared and those between are left open, as the move may
        // send some of its own.
        const V events = streams->events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front(), button(MouseButton::Left, true, 500, 300)) << c.up_x << "," << c.up_y;
        EXPECT_EQ(events.back(), c.release) << c.up_x << "," << c.up_y;
        EXPECT_EQ(w.panel().held_buttons(), 0);
    }
}

// The window's parts paint with its one record: a theme change replaces the record and the title bar
// and the panel follow it, with no colours left over from the theme the window was made with.
TEST(HostWindow, ItsPartsPaintWithTheWindowsRecordAfterAThemeChange) {
    HostWindow w(kColors, std::make_shared<FakeStreams>());
    w.arrange_tree(1000, 632);
    const auto dark =
        widgets::ThemeColors::for_mode(widgets::ThemeModeConfig::Dark, widgets::WindowThemeConfig::Cosmos);
    // If both themes had the same background, the searches below could not tell a new colour from
    // a stale one.
    ASSERT_NE(dark.bg, kColors.bg);
    w.window().set_style(widgets::Style::with_colors(dark));
    // Recording keeps the drawing commands as data, so the fill colours can be inspected without
    // showing a window.
    auto dc = quarn::ui::DrawContext::begin_recording(1.0f);
    w.panel().paint(*dc);
    std::vector<Color> fills;
    for (const auto& c : std::move(*dc).finish_recording())
        if (const auto* f = std::get_if<quarn::ui::cmd::FillRect>(&c)) fills.push_back(f->color);
    EXPECT_NE(std::find(fills.begin(), fills.end(), dark.bg), fills.end());
    EXPECT_NE(std::find(fills.begin(), fills.end(), dark.border), fills.end()) << "the title bar's rule";
    // Finding the new colours is not enough: a part that kept the old record would still paint the
    // old background somewhere.
    EXPECT_EQ(std::find(fills.begin(), fills.end(), kColors.bg), fills.end());
}

TEST(HostWindow, ItsTitleBarOffersMinimiseAndMaximise) {
    // The window has no platform buttons here: its own title bar draws and answers all three.
    HostWindow w(kColors, std::make_shared<FakeStreams>());
    w.panel().register_children();
    int minimised = 0, maximised = 0;
    w.panel().on_minimize = [&] { ++minimised; };
    w.panel().on_maximize = [&] { ++maximised; };
    w.arrange_tree(1000, 632);
    auto& bar = w.panel().title_bar();
    EXPECT_TRUE(bar.show_min_max);
    const auto centre = [](Rect r) { return std::pair{r.x + r.w / 2, r.y + r.h / 2}; };
    // Ties each button's drawn frame to the hit test: the centre of a frame must answer with that
    // button's own code.
    for (const auto& [frame, want] : {std::pair{bar.minimize_frame(), RemoteTitleBar::Minimize},
                                      std::pair{bar.maximize_frame(), RemoteTitleBar::Maximize},
                                      std::pair{bar.close_frame(), RemoteTitleBar::Close}}) {
        const auto [x, y] = centre(frame);
        EXPECT_EQ(bar.btn_at(x, y), want);
    }
    for (const auto frame : {bar.minimize_frame(), bar.maximize_frame()}) {
        const auto [x, y] = centre(frame);
        bar.on_mouse_down(mouse(fw::MouseButton::left(), x, y));
        bar.on_mouse_up(mouse(fw::MouseButton::left(), x, y));
    }
    EXPECT_EQ(minimised, 1);
    EXPECT_EQ(maximised, 1);
}

TEST(HostPanel, TheHostsNewCursorShapeIsAppliedUnderAStillPointer) {
    Panel p;
    p.streams->host_cursor.emplace().pos.visible = true;
    std::vector<fw::platform::CursorIcon> applied;
    p.panel.apply_cursor = [&](fw::platform::CursorIcon c) { applied.push_back(c); };
    // The key is made from the source's name, so it stays the same when the host changes its
    // cursor. Comparing icons alone would therefore miss a new shape.
    const auto key = app_state::screen::cursor_shape_key("display:0");
    auto& registry = fw::platform::CursorShapeRegistry::global();
    // A shape of one RGBA pixel; a different red value makes it a different picture under the same
    // key.
    auto store = [&](std::uint8_t red) {
        fw::platform::CursorShapeBitmap shape;
        shape.rgba =
            std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{red, 0, 0, 255});
        shape.width = shape.height = 1;
        registry.store_shape(key, shape);
    };
    store(1);
    auto ctx = DrawContext::new_measuring();
    // Painting is where the panel picks up the stream's cursor, so this comes before the move that
    // puts the pointer over the video.
    p.panel.paint(ctx);  // the stream's cursor becomes known
    p.panel.on_mouse_move(mouse(fw::MouseButton::left(), 500, 332));
    p.panel.paint(ctx);
    ASSERT_FALSE(applied.empty());
    EXPECT_EQ(applied.back(), fw::platform::CursorIcon::custom(key));
    const auto before = applied.size();
    p.panel.paint(ctx);
    EXPECT_EQ(applied.size(), before) << "nothing changed: nothing applied";
    // The pointer does not move from here on, so the paint alone has to notice the replaced shape.
    store(2);
    p.panel.paint(ctx);
    EXPECT_EQ(applied.size(), before + 1) << "the new shape under the same key is applied";
    // The registry is global to the process; an entry left behind would be visible to later tests.
    registry.remove(key);
}

TEST(HostPanel, SwitchingTheSourceReleasesKeysAndButtonsFirst) {
    Panel p;
    p.panel.on_mouse_down(mouse(fw::MouseButton::right(), 100, 132));
    p.panel.forward_raw_key(InputEvent{input::KeyHid{4, true}});
    p.streams->sent.clear();
    // The releases have to reach the old source before the switch, as the new one never saw the
    // presses. Keys go first, then the button, in two calls; MouseButtonHere carries no position.
    p.panel.set_stream_source("display:1");
    ASSERT_EQ(p.streams->sent.size(), 2u);
    EXPECT_EQ(p.streams->sent[0], (std::pair{std::string("display:0"), V{keys({})}}));
    EXPECT_EQ(p.streams->sent[1],
              (std::pair{std::string("display:0"),
                         V{InputEvent{input::MouseButtonHere{MouseButton::Right, false}}}}));
    EXPECT_EQ(p.panel.held_buttons(), 0);
    EXPECT_TRUE(p.panel.held_keys().empty());
}

TEST(HostPanel, BandwidthChoiceWaitsForASourceAndIgnoresOtherValues) {
    Panel p;
    p.panel.set_stream_source(std::nullopt);
    p.streams->quality.clear();
    p.panel.choose_menu_item("bandwidth:45");
    EXPECT_EQ(p.panel.bandwidth_mbps(), 45);
    EXPECT_TRUE(p.streams->quality.empty());
    // Neither a number outside the offered choices nor malformed text may replace the stored 45.
    // 300 would not even fit the 8 bits set_quality takes: cut down, it would become 44.
    for (const char* ignored :
         {"bandwidth:44", "bandwidth:", "bandwidth:4x", "bandwidth:300", "bandwidth:-5"})
        p.panel.choose_menu_item(ignored);
    EXPECT_EQ(p.panel.bandwidth_mbps(), 45);
    // The choice made without a source is delivered once, as soon as there is one.
    p.panel.set_stream_source("display:0");
    EXPECT_EQ(p.streams->quality, (std::vector<std::pair<std::string, std::uint8_t>>{{"display:0", 45}}));
}

TEST(HostPanel, FourQuickPressesInFullScreenRestartTheButtonsPulseAndAllReachTheHost) {
    Panel p;
    p.panel.set_fullscreen(true);
    // Without the title bar the video starts at y = 0, so panel and host coordinates are now
    // equal.
    p.panel.arrange(Rect{0, 0, 1000, 600});
    // Ends any pulse already running, which would make the checks in the loop fail.
    p.panel.fullscreen_button().stop_attention();
    for (int i = 0; i < 4; ++i) {
        p.now += 200ms;
        // Checked before each press, so the first three must not start the pulse. The fourth comes
        // 600 ms after the first and does.
        EXPECT_FALSE(p.panel.fullscreen_button().animating()) << i;
        p.panel.on_mouse_down(mouse(fw::MouseButton::left(), 300, 300));
        p.panel.on_mouse_up(mouse(fw::MouseButton::left(), 300, 300));
    }
    EXPECT_TRUE(p.panel.fullscreen_button().animating());
    // Four presses and four releases: counting towards the pulse does not swallow any click.
    EXPECT_EQ(p.streams->events().size(), 8u);
    // No title bar in full screen: a right release in the picture is the host's.
    p.streams->sent.clear();
    p.panel.on_mouse_down(mouse(fw::MouseButton::right(), 500, 10));
    p.panel.on_mouse_up(mouse(fw::MouseButton::right(), 500, 10));
    EXPECT_EQ(p.streams->events(),
              (V{button(MouseButton::Right, true, 500, 10), button(MouseButton::Right, false, 500, 10)}));
    // Slow presses do not.
    p.panel.fullscreen_button().stop_attention();
    // At 600 ms apart, four presses span 1.8 s and must not count as one quick series.
    for (int i = 0; i < 4; ++i) {
        p.now += 600ms;
        p.panel.on_mouse_down(mouse(fw::MouseButton::left(), 300, 300));
    }
    EXPECT_FALSE(p.panel.fullscreen_button().animating());
}

TEST(HostWindow, ScreenshotKeyTogglesTheKeyboardGrabAndFocusLossLetsGo) {
    auto streams = std::make_shared<FakeStreams>();
    HostWindow w(kColors, streams);
    namespace we = fw::window_event;
    w.window().handle_event(we::FocusGained{});
    EXPECT_FALSE(w.keyboard_grabbed()) << "nothing to send keys to";
    w.set_stream_source("display:0");
    w.window().handle_event(we::FocusGained{});
    EXPECT_TRUE(w.keyboard_grabbed());
    streams->sent.clear();
    // Shift+Alt+A as a raw key press; the window takes it as its own toggle instead of passing it
    // on.
    const fw::platform::RawKeyEvent shot{fw::KeyCode::character(U'a'), true, false,
                                         fw::Modifiers{fw::Modifiers::kLeftShift | fw::Modifiers::kLeftAlt}};
    w.window().handle_raw_key(shot);
    EXPECT_FALSE(w.keyboard_grabbed());
    // The release of the same key must not toggle again, or the grab would return as soon as the
    // key came up.
    w.window().handle_raw_key(fw::platform::RawKeyEvent{shot.key, false, false, shot.modifiers});  // release
    EXPECT_FALSE(w.keyboard_grabbed());
    w.window().handle_event(we::FocusGained{});
    EXPECT_FALSE(w.keyboard_grabbed()) << "let go by the key until it is pressed again";
    w.window().handle_raw_key(shot);
    EXPECT_TRUE(w.keyboard_grabbed());
    EXPECT_TRUE(streams->sent.empty()) << "the key never reaches the host";
    w.window().handle_event(we::FocusLost{});
    EXPECT_FALSE(w.keyboard_grabbed());
    // Losing focus sends an empty state, so no key stays down on the host when its release goes to
    // another window.
    EXPECT_EQ(streams->events(), (V{keys({})}));
}

TEST(FullscreenButton, StaysInsideItsContainerAndOpacityScalesAlpha) {
    // Each axis is clamped by itself: x goes from -10 to 0, and y from 590 to 600 - 40 = 560,
    // which keeps the whole button inside.
    EXPECT_EQ(clamp_into(Rect{-10, 590, 40, 40}, Rect{0, 0, 800, 600}), (Rect{0, 560, 40, 40}));
    // The factor is limited to 0..1 before it scales alpha: 200 x 0.5 = 100, 2.0 leaves 200, and
    // -1.0 gives 0.
    EXPECT_EQ(with_opacity(Color::rgba(1, 2, 3, 200), 0.5f), Color::rgba(1, 2, 3, 100));
    EXPECT_EQ(with_opacity(Color::rgba(1, 2, 3, 200), 2.0f), Color::rgba(1, 2, 3, 200));
    EXPECT_EQ(with_opacity(Color::rgba(1, 2, 3, 200), -1.0f), Color::rgba(1, 2, 3, 0));
}

// A pulse as drawn: on a beat the button is solid in the accent colour, larger, inside a halo; once it
// has run (3.4 s) the button is back to its idle look, white at 30%.
TEST(FullscreenButton, APulseDrawsTheButtonSolidInAHaloThenItsIdleLookComesBack) {
    FullscreenButton b;
    auto now = FullscreenButton::Clock::time_point{} + 1h;
    b.clock = [&] { return now; };
    b.arrange_in(Rect{0, 0, 800, 600});
    // Paints one frame at the current `now` and returns its filled circles in drawing order, so
    // index 0 lies underneath.
    const auto circles = [&] {
        auto dc = quarn::ui::DrawContext::begin_recording(1.0f);
        b.paint(*dc);
        std::vector<quarn::ui::cmd::FillCircle> filled;
        for (const auto& c : std::move(*dc).finish_recording())
            if (const auto* f = std::get_if<quarn::ui::cmd::FillCircle>(&c)) filled.push_back(*f);
        return filled;
    };
    const auto idle = circles();
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_EQ(idle[0].radius, kFullscreenButtonSize / 2);
    // 30% of 255 is 76.5, rounded up to 77.
    EXPECT_EQ(idle[0].color, Color::rgba(255, 255, 255, 77));

    b.start_attention();
    now += 200ms;  // a quarter into the first beat
    const auto beat = circles();
    // The halo is drawn first and the button over it; in the other order the halo would cover the
    // button.
    ASSERT_EQ(beat.size(), 2u);
    EXPECT_GT(beat[0].radius, beat[1].radius) << "the halo";
    EXPECT_GT(beat[1].radius, idle[0].radius);
    EXPECT_EQ(beat[1].color, kColors.accent);

    // 3.5 s since the start in total, just past the pulse's 3.4 s.
    now += 3300ms;
    EXPECT_EQ(circles(), idle);
    EXPECT_FALSE(b.animating());
}

}  // namespace
}  // namespace quarn::app::ui::debug::remote::host
