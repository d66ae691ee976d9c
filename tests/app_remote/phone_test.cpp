// The phone windows against a stand-in stream: the body's geometry, touches at the picture's corners
// and centre, the move throttle, the device dropdown's grouping, the toolbars and boot rules, and the
// orientation that follows the stream.

#include <gtest/gtest.h>

#include <algorithm>

#include "app/app_state/panel_actions.hpp"
#include "app/ui/screen_viewer/android.hpp"
#include "app/ui/screen_viewer/ios.hpp"
#include "core/protocol/screen_messages.hpp"

namespace quarn::app::ui::debug::remote {
namespace {

using namespace std::chrono_literals;
namespace input = quarn::screen::common::input;
namespace protocol = core::protocol;
using quarn::screen::common::TouchAction;
using V = std::vector<InputEvent>;

class FakeStreams : public StreamAccess {
public:
    std::optional<ScreenSize> size{{1080, 2400}};
    std::vector<std::pair<std::string, V>> sent;

    std::optional<ScreenSize> frame_size(const std::string&) const override { return size; }
    std::optional<app_state::screen::ScreenCursor> cursor(const std::string&) const override {
        return std::nullopt;
    }
    bool active(const std::string&) const override { return true; }
    bool refused(const std::string&) const override { return false; }
    std::optional<std::uint8_t> platform(const std::string&) const override { return std::nullopt; }
    std::optional<Rect> paint_frame(DrawContext&, Rect, const std::string&) override { return std::nullopt; }
    void frame_rendered(const std::string&) override {}
    void send_input(const std::string& source, V events) override {
        sent.emplace_back(source, std::move(events));
    }
    void set_quality(const std::string&, std::uint8_t) override {}
    void local_cursor_moved(const std::string&, std::uint32_t, std::uint32_t, std::uint32_t,
                            std::uint32_t) override {}

    V take() {
        V all;
        for (auto& [s, v] : sent)
            all.insert(all.end(), v.begin(), v.end());
        sent.clear();
        return all;
    }
};

fw::MouseEvent mouse(fw::MouseButton b, std::int32_t x, std::int32_t y) {
    fw::MouseEvent e;
    e.button = b;
    e.x = x;
    e.y = y;
    return e;
}
InputEvent touch(TouchAction a, std::uint32_t id, std::uint16_t x, std::uint16_t y) {
    return InputEvent{input::Touch{a, id, x, y}};
}

TEST(PhoneGeometry, BodyScreenAndBootButton) {
    // A 1179 x 2556 phone in a 238 x 500 frame: scale 1, the screen inset 7 and kept at the device's aspect.
    const auto l = phone_layout(Rect{0, 0, 238, 500}, ScreenSize{1179, 2556}, false);
    EXPECT_EQ(l.body_w, 238);
    EXPECT_EQ(l.body_h, 500);
    EXPECT_FLOAT_EQ(l.scale, 1.0f);
    EXPECT_EQ(l.screen(), (Rect{7, 7, 224, 485}));
    EXPECT_EQ(boot_btn_frame(l), (Rect{90, 264, 58, 24}));
    // Without a screen size: a 240 x 500 body centred in a wide frame, twice the size.
    const auto d = phone_layout(Rect{100, 0, 1000, 1000}, std::nullopt, false);
    EXPECT_FLOAT_EQ(d.scale, 2.0f);
    EXPECT_EQ(d.x, 100 + (1000 - 480) / 2);
    EXPECT_EQ(d.screen(), (Rect{374, 14, 452, 972}));
    // A tiny frame keeps the boot button at its minimum.
    const auto small = phone_layout(Rect{0, 0, 24, 50}, std::nullopt, false);
    EXPECT_EQ(boot_btn_frame(small).w, 40);
    EXPECT_EQ(boot_btn_frame(small).h, 18);
    EXPECT_EQ(phone_layout(Rect{0, 0, 500, 238}, ScreenSize{1179, 2556}, true).body_h, 238);
}

struct Ios {
    std::shared_ptr<FakeStreams> streams = std::make_shared<FakeStreams>();
    ios::IosPanel panel{streams};
    std::vector<protocol::Message> messages;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;

    Ios() {
        // The messages the model sends for the panel's device requests.
        panel.post = [this](app_state::UiMessage m) {
            if (auto* d = std::get_if<app_state::ui_message::DeviceIntent>(&m))
                messages.push_back(app_state::device_request(std::move(*d)));
        };
        panel.frame().clock = [this] { return now; };
        panel.register_children();
        panel.device_sources = {"sim:A", "sim:B"};
        panel.device_screen_sizes = {{1080, 2400}, {0, 0}};
        panel.device_dropdown().set_devices({{"iPhone A", "", true}, {"iPhone B", "", false}});
        panel.sync_device_state();
        panel.arrange(Rect{0, 0, 264, 640});
        panel.frame().set_stream_source("sim:A");
    }
    Rect video() { return *panel.frame().video_rect(); }
};

TEST(PhoneFrame, TouchesAtTheCornersAndCentreOfThePicture) {
    Ios t;
    const Rect v = t.video();
    ASSERT_GT(v.w, 0);
    auto& f = t.panel.frame();
    const auto L = fw::MouseButton::left();
    struct Case {
        std::int32_t x, y;
        std::uint16_t nx, ny;
    };
    // Within one pixel's worth of the normalised range.
    const int px = 32767 / std::min(v.w, v.h) + 1;
    for (const Case c : {Case{v.x, v.y, 0, 0}, Case{v.x + v.w - 1, v.y + v.h - 1, 32767, 32767},
                         Case{v.x + v.w / 2, v.y + v.h / 2, 16384, 16384}}) {
        f.on_mouse_down(mouse(L, c.x, c.y));
        f.on_mouse_up(mouse(L, c.x, c.y));
        const auto got = t.streams->take();
        ASSERT_EQ(got.size(), 2u);
        const auto& down = std::get<input::Touch>(got[0].value);
        EXPECT_EQ(down.action, TouchAction::Down);
        EXPECT_NEAR(down.x, c.nx, px) << c.x;
        EXPECT_NEAR(down.y, c.ny, px) << c.y;
        EXPECT_EQ(std::get<input::Touch>(got[1].value).action, TouchAction::Up);
    }
    // A release far outside reports the nearest edge point of the picture.
    f.on_mouse_down(mouse(L, v.x + 5, v.y + 5));
    f.on_mouse_up(mouse(L, v.x + v.w + 500, v.y - 500));
    const auto got = t.streams->take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], touch(TouchAction::Up, 0, 32767, 0));
    // A press outside the picture sends nothing.
    f.on_mouse_down(mouse(L, 1, 1));
    f.on_mouse_up(mouse(L, 1, 1));
    EXPECT_TRUE(t.streams->take().empty());
}

TEST(PhoneFrame, DragsAreThrottledButDownAndUpAreNot) {
    Ios t;
    auto& f = t.panel.frame();
    const Rect v = t.video();
    const auto L = fw::MouseButton::left();
    f.on_mouse_down(mouse(L, v.x + 10, v.y + 10));
    f.on_mouse_move(mouse(L, v.x + 20, v.y + 20));
    t.now += 5ms;
    f.on_mouse_move(mouse(L, v.x + 30, v.y + 30));  // within 16 ms: dropped
    t.now += 12ms;
    f.on_mouse_move(mouse(L, v.x + 40, v.y + 40));  // 17 ms after the first move
    f.on_mouse_up(mouse(L, v.x + 40, v.y + 40));
    const auto got = t.streams->take();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(std::get<input::Touch>(got[0].value).action, TouchAction::Down);
    EXPECT_EQ(std::get<input::Touch>(got[1].value).action, TouchAction::Move);
    EXPECT_EQ(std::get<input::Touch>(got[2].value).action, TouchAction::Move);
    EXPECT_EQ(std::get<input::Touch>(got[3].value).action, TouchAction::Up);
    // Without a stream source no input leaves; keys bubble.
    f.set_stream_source(std::nullopt);
    f.on_mouse_down(mouse(L, v.x + 10, v.y + 10));
    EXPECT_TRUE(t.streams->take().empty());
    fw::KeyEvent key;
    key.text = "a";
    EXPECT_EQ(f.on_key_down(key), EventResult::Bubble);
}

TEST(PhoneFrame, KeysTextAndWheel) {
    Ios t;
    auto& f = t.panel.frame();
    EXPECT_EQ(f.on_compose(0, "\u3042"), EventResult::Consume);
    EXPECT_EQ(f.on_compose(0, ""), EventResult::Bubble);
    fw::KeyEvent ret;
    ret.key = fw::KeyCode::of(fw::Key::Enter);
    f.on_key_down(ret);
    f.on_key_up(ret);
    const Rect v = t.video();
    fw::WheelEvent w;
    w.x = v.x + 1;
    w.y = v.y + 1;
    w.delta_y = -3;
    EXPECT_EQ(f.on_mouse_wheel(w), EventResult::Consume);
    w.x = 0;
    EXPECT_EQ(f.on_mouse_wheel(w), EventResult::Bubble);
    EXPECT_EQ(t.streams->take(),
              (V{InputEvent{input::Text{"\u3042"}}, InputEvent{input::KeyHid{40, true}},
                 InputEvent{input::KeyHid{40, false}}, InputEvent{input::MouseScroll{0, -3}}}));
}

TEST(IosPanel, BootShutDownAndPlaceholders) {
    Ios t;
    // Select the shut-down simulator: it shows Boot; Boot marks it booted at once and asks the server.
    t.panel.device_dropdown().choose(1);
    EXPECT_FALSE(t.panel.frame().usable());
    EXPECT_FALSE(t.panel.home_button().enabled());
    t.panel.toggle_boot();
    EXPECT_TRUE(t.panel.device_dropdown().devices()[1].booted);
    EXPECT_EQ(t.panel.frame().stream_source(), std::optional<std::string>("sim:B"));
    ASSERT_EQ(t.messages.size(), 1u);
    EXPECT_EQ(t.messages[0].get<protocol::BootSimulator>().spec, "sim:B");
    EXPECT_TRUE(t.panel.home_button().enabled());
    t.panel.toggle_boot();
    EXPECT_EQ(t.messages.back().get<protocol::ShutdownSimulator>().spec, "sim:B");
    EXPECT_FALSE(t.panel.device_dropdown().devices()[1].booted);
    // Home presses and releases button 0 in one batch.
    t.panel.frame().set_stream_source("sim:A");
    t.streams->take();
    t.panel.device_dropdown().choose(0);
    t.panel.home_button().set_pressed(true);
    t.panel.home_button().on_mouse_up(mouse(fw::MouseButton::left(), 0, 0));
    ASSERT_EQ(t.streams->sent.size(), 1u);
    EXPECT_EQ(t.streams->sent[0].second,
              (V{InputEvent{input::MobileButton{0, true}}, InputEvent{input::MobileButton{0, false}}}));
    // A placeholder entry boots locally and never sends anything.
    Ios p;
    p.panel.device_sources.clear();
    p.panel.device_dropdown().choose(1);
    p.panel.toggle_boot();
    EXPECT_TRUE(p.panel.device_dropdown().devices()[1].booted);
    EXPECT_TRUE(p.messages.empty());
}

TEST(IosPanel, RotatedStreamSwitchesToLandscapeOnce) {
    Ios t;
    int calls = 0;
    t.panel.on_orientation_change = [&](bool) { ++calls; };
    t.panel.sync_orientation_from_stream();
    EXPECT_EQ(calls, 0);
    t.streams->size = ScreenSize{2400, 1080};
    t.panel.sync_orientation_from_stream();
    t.panel.sync_orientation_from_stream();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(t.panel.frame().landscape);
    EXPECT_EQ(t.panel.frame().screen_size(), (std::optional<ScreenSize>{{1080, 2400}}));
}

struct Android {
    std::shared_ptr<FakeStreams> streams = std::make_shared<FakeStreams>();
    android::AndroidPanel panel{streams};
    std::vector<protocol::Message> messages;

    Android() {
        // The messages the model sends for the panel's device requests.
        panel.post = [this](app_state::UiMessage m) {
            if (auto* d = std::get_if<app_state::ui_message::DeviceIntent>(&m))
                messages.push_back(app_state::device_request(std::move(*d)));
        };
        panel.register_children();
        panel.device_sources = {"android:emulator-5554", "android:R58M", "avd:Pixel_7"};
        panel.device_screen_sizes = {{1080, 2400}, {1080, 2400}, {0, 0}};
        panel.device_dropdown().set_devices(
            {{"Pixel 8", "", true}, {"Galaxy", "", true}, {"Pixel_7", "", false}});
        panel.sync_device_state();
        panel.arrange(Rect{0, 0, 264, 640});
        panel.frame().set_stream_source("android:emulator-5554");
    }
};

TEST(AndroidPanel, KeysRotateAndPowerRules) {
    Android t;
    const auto click = [](widgets::IconButton& b) {
        b.set_pressed(true);
        b.on_mouse_up(mouse(fw::MouseButton::left(), 0, 0));
    };
    click(t.panel.back_button());
    click(t.panel.home_button());
    click(t.panel.recents_button());
    ASSERT_EQ(t.streams->sent.size(), 3u);
    const std::uint32_t codes[] = {4, 3, 187};
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(t.streams->sent[i].second, (V{InputEvent{input::MobileKey{codes[i], true}},
                                                InputEvent{input::MobileKey{codes[i], false}}}));
    click(t.panel.rotate_button());
    ASSERT_EQ(t.messages.size(), 1u);
    EXPECT_EQ(t.messages[0].get<protocol::RotateAndroidDevice>().serial, "emulator-5554");
    // Power: a running emulator is shut down, a physical phone never, an AVD boots; no mark changes ahead.
    t.panel.toggle_boot();
    EXPECT_EQ(t.messages.back().get<protocol::ShutdownAndroidEmulator>().serial, "emulator-5554");
    EXPECT_TRUE(t.panel.device_dropdown().devices()[0].booted);
    t.panel.device_dropdown().set_selected(1);
    const auto before = t.messages.size();
    t.panel.toggle_boot();
    EXPECT_EQ(t.messages.size(), before);
    t.panel.device_dropdown().set_selected(2);
    t.panel.toggle_boot();
    EXPECT_EQ(t.messages.back().get<protocol::BootAndroidEmulator>().avd, "Pixel_7");
}

TEST(AndroidPanel, SingleTouchAndSelfRotation) {
    Android t;
    auto& f = t.panel.frame();
    const Rect v = *f.video_rect();
    f.on_mouse_down(mouse(fw::MouseButton::right(), v.x + 5, v.y + 5));  // only the left button touches
    EXPECT_TRUE(t.streams->take().empty());
    f.on_mouse_down(mouse(fw::MouseButton::left(), v.x + 5, v.y + 5));
    f.on_mouse_up(mouse(fw::MouseButton::right(), v.x + 5, v.y + 5));  // any release ends it
    const auto got = t.streams->take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(std::get<input::Touch>(got[1].value).action, TouchAction::Up);

    int calls = 0;
    t.panel.on_orientation_change = [&](bool) { ++calls; };
    t.panel.sync_orientation_from_stream();  // the first size seen
    calls = 0;
    t.streams->size = ScreenSize{2400, 1080};
    t.panel.sync_orientation_from_stream();
    t.panel.sync_orientation_from_stream();  // the same size again: nothing
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(f.landscape);
}

// Each phone window's parts paint with the window's one record: after a theme change the title bar,
// the stage and the frame's placeholder follow it, and nothing of the theme the window was made with
// is left in the panel's own painting.
TEST(PhoneWindow, ItsPartsPaintWithTheWindowsRecordAfterAThemeChange) {
    const auto light =
        widgets::ThemeColors::for_mode(widgets::ThemeModeConfig::Light, widgets::WindowThemeConfig::Amber);
    const auto dark =
        widgets::ThemeColors::for_mode(widgets::ThemeModeConfig::Dark, widgets::WindowThemeConfig::Cosmos);
    const auto fills_of = [](UIComponent& panel) {
        panel.arrange(Rect{0, 0, 264, 640});
        auto dc = quarn::ui::DrawContext::begin_recording(1.0f);
        panel.paint(*dc);
        std::vector<Color> fills;
        for (const auto& c : std::move(*dc).finish_recording())
            if (const auto* f = std::get_if<quarn::ui::cmd::FillRect>(&c)) fills.push_back(f->color);
        return fills;
    };
    const auto check = [&](RemoteWindow& window, PhonePanelBase& panel, const char* name) {
        panel.device_dropdown().set_devices({{"Device", "", false}});
        panel.sync_device_state();
        window.set_style(widgets::Style::with_colors(dark));
        const auto fills = fills_of(panel);
        const auto has = [&](Color c) { return std::find(fills.begin(), fills.end(), c) != fills.end(); };
        EXPECT_TRUE(has(dark.bg)) << name;
        EXPECT_TRUE(has(dark.bg_secondary)) << name << ": the stage";
        EXPECT_FALSE(has(light.bg)) << name;
    };
    ios::IosWindow ios(light, std::make_shared<FakeStreams>());
    check(ios.window(), ios.panel(), "iOS");
    android::AndroidWindow droid(light, std::make_shared<FakeStreams>());
    check(droid.window(), droid.panel(), "Android");
}

TEST(DeviceDropdown, GroupsAndSelection) {
    DeviceDropdown d;
    d.set_devices({{"A", "", true}, {"B", "", false}, {"C", "", true}});
    d.list().update(d.devices(), 0, 200);
    const auto& rows = d.list().rows();
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].what, (std::variant<std::string, std::size_t>{std::string("Running")}));
    EXPECT_EQ(rows[1].what, (std::variant<std::string, std::size_t>{std::size_t{0}}));
    EXPECT_EQ(rows[2].what, (std::variant<std::string, std::size_t>{std::size_t{2}}));
    EXPECT_EQ(rows[3].what, (std::variant<std::string, std::size_t>{std::string("Not Booted")}));
    EXPECT_EQ(d.list().list_height(), 114);
    EXPECT_EQ(d.list().item_at_pos(5, 5), std::nullopt);  // a header
    EXPECT_EQ(d.list().item_at_pos(5, 20), std::optional<std::size_t>(0));
    EXPECT_EQ(d.list().item_at_pos(5, 100), std::optional<std::size_t>(1));
    d.list().update({{"B", "", false}}, 0, 200);
    EXPECT_EQ(d.list().rows().size(), 2u) << "no Running header without booted devices";
    d.set_selected(9);
    EXPECT_EQ(d.selected(), 2u);
    d.set_devices({{"A", "iOS 17", true}});
    EXPECT_EQ(d.selected(), 0u);
    EXPECT_EQ(d.selected_device()->label(), "A \u2014 iOS 17");
}

}  // namespace
}  // namespace quarn::app::ui::debug::remote
