// The debug tab on a private Xvfb with the model installed: the screen bar built from recorded source
// lists, the default source each window opens on, the host window opened, switched and closed from
// the display buttons, a phone window that opens before any list, abandoned sources, and the debugger
// layout behind its switch.

// The widget kit's fixtures come first: they say `ui::` for the framework.
#include "app_widgets/support/installed_model.hpp"
#include "app_widgets/support/screen_fixture.hpp"
// clang-format off
#include "app/ui/debug/debug_panel.hpp"
// clang-format on

#include <gtest/gtest.h>

#include "app/app_state/global.hpp"
#include "app/ui/screen_viewer/android.hpp"
#include "app/ui/screen_viewer/host/host_window.hpp"
#include "app/ui/screen_viewer/ios.hpp"

namespace quarn::app::ui::debug {
namespace {

namespace um = app_state::ui_message;
using Op = um::ScreenStreamIntent::Op;
using core::ScreenSourceInfo;
using core::ScreenSourceKind;
using core::ScreenSourceStatus;
using Intents = std::vector<std::pair<Op, std::string>>;

ScreenSourceInfo src(std::string spec, ScreenSourceKind kind,
                     ScreenSourceStatus status = ScreenSourceStatus::Available{}, bool primary = false) {
    ScreenSourceInfo s;
    s.spec = std::move(spec);
    s.kind = kind;
    s.status = std::move(status);
    s.primary = primary;
    return s;
}
const auto kScreen = ScreenSourceKind::Screen;
const auto kSim = ScreenSourceKind::IosSimulator;
const auto kDroid = ScreenSourceKind::AndroidDevice;
const ScreenSourceStatus kBusy = ScreenSourceStatus::Busy{};
const ScreenSourceStatus kStreaming = ScreenSourceStatus::Streaming{};

class DebugPanelOnScreen : public widgets::testing::WidgetsOnScreen {
protected:
    void SetUp() override {
        WidgetsOnScreen::SetUp();
        main = std::make_unique<widgets::testing::HostWindow>(60, 60, 420, 640, widgets::testing::kColors);
        ASSERT_TRUE(wait([&] { return main->window.is_shown(); }));
        model.install(main->id());
        {
            auto m = app_state::global::instance_mut();
            m->server_infos[m->server_list_key(std::nullopt)].remote_desktop_enabled = true;
        }
        panel = std::make_unique<DebugPanel>();
        panel->post = [this](app_state::UiMessage m) { posted.push_back(std::move(m)); };
        panel->show_status = [this](std::string s) { statuses.push_back(std::move(s)); };
        main->add(*panel, Rect{0, 0, 300, 600});
    }
    void TearDown() override {
        panel.reset();
        model.uninstall();
        main.reset();
        WidgetsOnScreen::TearDown();
    }
    // A new source list of the window's server, as the model reports it.
    void list(std::vector<ScreenSourceInfo> sources) {
        app_state::global::instance_mut()->screen_sources_by_server[std::nullopt] = std::move(sources);
        const ModelEvent what{model_event::ScreenCatalogueChanged{}};
        UIEvent e{what};
        panel->handle_event(e);
    }
    Intents intents() {
        Intents out;
        for (auto& m : posted)
            if (auto* i = std::get_if<um::ScreenStreamIntent>(&m)) out.emplace_back(i->op, i->source);
        posted.clear();
        return out;
    }

    test::InstalledModel model;
    std::unique_ptr<widgets::testing::HostWindow> main;
    std::unique_ptr<DebugPanel> panel;
    std::vector<app_state::UiMessage> posted;
    std::vector<std::string> statuses;
};

TEST_F(DebugPanelOnScreen, TheScreenBarFollowsTheSourceList) {
    auto& bar = panel->screen_bar();
    const std::int32_t right = bar.frame().x + bar.frame().w;
    // Nothing but the label without displays and phones.
    list({src("win:1", ScreenSourceKind::Window)});
    EXPECT_TRUE(bar.host_buttons().empty());
    EXPECT_EQ(bar.mobile_mask, 0);
    // Three displays and both phones, whatever their status: five buttons ending 12 px before the edge.
    list({src("display:0", kScreen), src("display:1", kScreen, kBusy), src("display:2", kScreen),
          src("sim:A", kSim, kBusy), src("android:X", kDroid, ScreenSourceStatus::Unavailable{"off"})});
    ASSERT_EQ(bar.host_buttons().size(), 3u);
    EXPECT_EQ(bar.host_buttons()[0].button->frame().x, right - 158);
    EXPECT_EQ(bar.android_button().frame().x + bar.android_button().frame().w, right - 12);
    // Android alone takes the place the iOS button had.
    list({src("display:0", kScreen), src("android:X", kDroid)});
    EXPECT_EQ(bar.mobile_mask, ScreenBar::kAndroidBit);
    EXPECT_TRUE(bar.ios_button().frame().is_empty());
    EXPECT_EQ(bar.host_buttons()[0].button->frame().x, right - 68);
    EXPECT_EQ(bar.android_button().frame().x, right - 38);
    // The same list again rebuilds nothing.
    const auto* first = bar.host_buttons()[0].button.get();
    list({src("display:0", kScreen), src("android:X", kDroid)});
    EXPECT_EQ(bar.host_buttons()[0].button.get(), first);
    // A host button with no callback bound does nothing.
    *bar.on_host = nullptr;
    bar.host_buttons()[0].button->set_pressed(true);
    bar.host_buttons()[0].button->on_mouse_up(MouseEvent{});
    EXPECT_TRUE(intents().empty());
}

TEST_F(DebugPanelOnScreen, DefaultSourcesFollowTheRules) {
    struct Case {
        const char* what;
        RemoteKind kind;
        std::vector<ScreenSourceInfo> sources;
        std::optional<std::string> remembered;
        std::optional<std::string> started;  // none: nothing starts
        std::optional<std::string> status;
    };
    const std::vector<Case> cases = {
        {"primary display first",
         RemoteKind::Host,
         {src("display:0", kScreen), src("display:1", kScreen, ScreenSourceStatus::Available{}, true)},
         {},
         "display:1",
         {}},
        {"no available display: main", RemoteKind::Host, {src("display:0", kScreen, kBusy)}, {}, "main", {}},
        {"a remembered busy display again",
         RemoteKind::Host,
         {src("display:0", kScreen), src("display:1", kScreen, kBusy)},
         "display:1",
         "display:1",
         {}},
        {"a remembered source of another kind is ignored",
         RemoteKind::Ios,
         {src("sim:A", kScreen), src("sim:B", kSim)},
         "sim:A",
         "sim:B",
         {}},
        {"never a busy or streaming simulator first",
         RemoteKind::Ios,
         {src("sim:A", kSim, kBusy), src("sim:B", kSim, kStreaming), src("sim:C", kSim)},
         {},
         "sim:C",
         {}},
        {"only busy simulators",
         RemoteKind::Ios,
         {src("sim:A", kSim, kBusy)},
         {},
         {},
         "No available iOS simulator on the server"},
        {"no Android device",
         RemoteKind::Android,
         {src("display:0", kScreen)},
         {},
         {},
         "No available Android device on the server"},
    };
    for (const auto& c : cases) {
        list(c.sources);
        panel->remembered_sources.clear();
        if (c.remembered) panel->remembered_sources[{std::nullopt, c.kind}] = *c.remembered;
        intents();
        statuses.clear();
        panel->start_default_stream(c.kind);
        const auto got = intents();
        if (c.started) {
            EXPECT_EQ(got, (Intents{{Op::Start, *c.started}})) << c.what;
            EXPECT_EQ(panel->window_source(c.kind), c.started) << c.what;
            panel->set_window_source(c.kind, std::nullopt);
        } else {
            EXPECT_TRUE(got.empty()) << c.what;
        }
        EXPECT_EQ(statuses, c.status ? std::vector<std::string>{*c.status} : std::vector<std::string>{})
            << c.what;
    }
}

TEST_F(DebugPanelOnScreen, DisplayButtonsOpenSwitchAndCloseTheHostWindow) {
    list({src("display:0", kScreen), src("display:1", kScreen)});
    auto& host = panel->host_window();
    panel->host_button_click("display:0");
    ASSERT_TRUE(wait([&] { return host.window().is_open(); }));
    EXPECT_EQ(host.stream_source(), std::optional<std::string>("display:0"));
    EXPECT_TRUE(panel->screen_bar().host_buttons()[0].button->is_active());
    EXPECT_EQ(intents(), (Intents{{Op::ListSources, ""}, {Op::Start, "display:0"}}));
    const auto size = host.window().window()->size();
    EXPECT_GE(size.w, 800);
    EXPECT_GE(size.h, 600);

    panel->host_button_click("display:1");  // the open window switches: the old stream stops first
    EXPECT_TRUE(host.window().is_open());
    EXPECT_EQ(host.stream_source(), std::optional<std::string>("display:1"));
    EXPECT_FALSE(panel->screen_bar().host_buttons()[0].button->is_active());
    EXPECT_TRUE(panel->screen_bar().host_buttons()[1].button->is_active());
    EXPECT_EQ(intents(), (Intents{{Op::Stop, "display:0"}, {Op::ListSources, ""}, {Op::Start, "display:1"}}));

    panel->host_button_click("display:1");  // the display it shows: the window closes and remembers it
    EXPECT_FALSE(host.window().is_open());
    EXPECT_EQ(host.stream_source(), std::nullopt);
    EXPECT_FALSE(panel->screen_bar().host_buttons()[1].button->is_active());
    EXPECT_EQ(intents(), (Intents{{Op::Stop, "display:1"}}));
    EXPECT_EQ(panel->remembered_sources.at({std::nullopt, RemoteKind::Host}), "display:1");
    panel->start_default_stream(RemoteKind::Host);
    EXPECT_EQ(intents(), (Intents{{Op::Start, "display:1"}}));
    panel->set_window_source(RemoteKind::Host, std::nullopt);

    // The title bar's close goes the same way.
    panel->host_button_click("display:0");
    ASSERT_TRUE(wait([&] { return host.window().is_open(); }));
    intents();
    host.panel().title_bar().on_close();
    EXPECT_FALSE(host.window().is_open());
    EXPECT_EQ(intents(), (Intents{{Op::Stop, "display:0"}}));
}

TEST_F(DebugPanelOnScreen, APhoneWindowOpenedBeforeAnyListStartsWhenOneArrives) {
    auto& ios = panel->ios_window();
    panel->toggle_remote_window(RemoteKind::Ios);
    ASSERT_TRUE(wait([&] { return ios.window().is_open(); }));
    EXPECT_EQ(intents(), (Intents{{Op::ListSources, ""}}));
    EXPECT_TRUE(panel->pending_default_stream[1]);
    list({src("display:0", kScreen), src("sim:A", kSim, kBusy), src("sim:B", kSim)});
    EXPECT_EQ(intents(), (Intents{{Op::Start, "sim:B"}}));
    EXPECT_EQ(ios.panel().device_dropdown().selected(), 1u);
    EXPECT_TRUE(ios.panel().device_dropdown().devices()[1].booted);
    EXPECT_FALSE(ios.panel().device_dropdown().devices()[0].booted);

    // The source is abandoned: the window stays open without one; the next list starts the default.
    {
        const ModelEvent what{model_event::ScreenSourceAbandoned{"sim:B", std::nullopt}};
        UIEvent e{what};
        panel->handle_event(e);
        EXPECT_TRUE(e.consumed);
    }
    EXPECT_TRUE(ios.window().is_open());
    EXPECT_EQ(panel->window_source(RemoteKind::Ios), std::nullopt);
    list({src("sim:C", kSim)});
    EXPECT_EQ(intents(), (Intents{{Op::Start, "sim:C"}}));

    // Closing it stops the stream and remembers the simulator.
    panel->toggle_remote_window(RemoteKind::Ios);
    EXPECT_FALSE(ios.window().is_open());
    EXPECT_EQ(intents(), (Intents{{Op::Stop, "sim:C"}}));
    EXPECT_EQ(panel->remembered_sources.at({std::nullopt, RemoteKind::Ios}), "sim:C");

    // An empty list while a window waits says so.
    auto& android = panel->android_window();
    list({});
    panel->toggle_remote_window(RemoteKind::Android);
    ASSERT_TRUE(wait([&] { return android.window().is_open(); }));
    statuses.clear();
    list({});
    EXPECT_EQ(statuses, std::vector<std::string>{"No streamable screen sources on the server"});
    panel->toggle_remote_window(RemoteKind::Android);
}

TEST_F(DebugPanelOnScreen, ADeviceListedAsOffBeforeItWasReadIsAskedForAgain) {
    // The catalogue lists a device that adb offers but whose properties it could not read yet as off,
    // under its serial: while the Android window shows such a list it is asked for again.
    int later = 0;
    panel->list_sources_later = [&](const std::optional<std::string>& server) {
        EXPECT_EQ(server, std::nullopt);
        ++later;
    };
    auto& android = panel->android_window();
    const std::string key = "android:127.0.0.1:5555";
    const ScreenSourceStatus unread = ScreenSourceStatus::Unavailable{"adb timed out"};
    list({src(key, kDroid, unread)});
    EXPECT_EQ(later, 0) << "no window shows it";
    panel->toggle_remote_window(RemoteKind::Android);
    ASSERT_TRUE(wait([&] { return android.window().is_open(); }));
    // A device listed as it is and an emulator image that does not run (off indeed) ask for nothing.
    ScreenSourceInfo on = src(key, kDroid);
    on.title = "Quarn Test Phone";
    list({on, src("avd:Pixel_8", kDroid, ScreenSourceStatus::Unavailable{"emulator is not running"})});
    EXPECT_EQ(later, 0);
    EXPECT_TRUE(android.panel().phone_frame().usable());
    list({src(key, kDroid, unread)});
    EXPECT_FALSE(android.panel().phone_frame().usable()) << "the frame says the device is off";
    EXPECT_EQ(later, 1);
    list({src(key, kDroid, unread)});
    EXPECT_EQ(later, 1) << "one request at a time";
    panel->toggle_remote_window(RemoteKind::Android);
}

TEST_F(DebugPanelOnScreen, AnAbandonedDeviceWaitsForTheRemainingOneToBeRead) {
    // The shown device vanishes while the catalogue's refresh could not read the other one yet: the
    // window does not give up on the list that shows it off, and starts it once a list reads it.
    panel->list_sources_later = [](const std::optional<std::string>&) {};
    auto& android = panel->android_window();
    const std::string gone = "android:127.0.0.1:5555", other = "android:127.0.0.1:5557";
    list({src("display:0", kScreen), src(gone, kDroid), src(other, kDroid)});
    panel->toggle_remote_window(RemoteKind::Android);
    ASSERT_TRUE(wait([&] { return android.window().is_open(); }));
    EXPECT_EQ(intents(), (Intents{{Op::ListSources, ""}, {Op::Start, gone}}));
    {
        const ModelEvent what{model_event::ScreenSourceAbandoned{gone, std::nullopt}};
        UIEvent e{what};
        panel->handle_event(e);
    }
    statuses.clear();
    list({src("display:0", kScreen), src(other, kDroid, ScreenSourceStatus::Unavailable{"adb timed out"})});
    EXPECT_TRUE(intents().empty());
    EXPECT_EQ(statuses, std::vector<std::string>{});
    EXPECT_TRUE(panel->pending_default_stream[2]);
    list({src("display:0", kScreen), src(other, kDroid)});
    EXPECT_EQ(intents(), (Intents{{Op::Start, other}}));
    EXPECT_EQ(panel->window_source(RemoteKind::Android), other);
    // A list with no device but one that is off indeed still says so.
    {
        const ModelEvent what{model_event::ScreenSourceAbandoned{other, std::nullopt}};
        UIEvent e{what};
        panel->handle_event(e);
    }
    list({src("display:0", kScreen),
          src("avd:Pixel_8", kDroid, ScreenSourceStatus::Unavailable{"emulator is not running"})});
    EXPECT_EQ(statuses, std::vector<std::string>{"No available Android device on the server"});
    EXPECT_FALSE(panel->pending_default_stream[2]);
    panel->toggle_remote_window(RemoteKind::Android);
}

TEST_F(DebugPanelOnScreen, ADetachedDeviceIsNotStartedAgainAndTheWindowSaysWhy) {
    // The shown device is detached: neither lists that still show it (the catalogue reads devices in
    // the background) nor the stand-in row of a list with none start anything, and the window names
    // the cause.
    panel->list_sources_later = [](const std::optional<std::string>&) {};
    auto& android = panel->android_window();
    const std::string device = "android:127.0.0.1:5555";
    list({src("display:0", kScreen), src(device, kDroid)});
    panel->toggle_remote_window(RemoteKind::Android);
    ASSERT_TRUE(wait([&] { return android.window().is_open(); }));
    EXPECT_EQ(intents(), (Intents{{Op::ListSources, ""}, {Op::Start, device}}));
    auto abandon = [&](const std::string& source) {
        const ModelEvent what{model_event::ScreenSourceAbandoned{source, std::nullopt}};
        UIEvent e{what};
        panel->handle_event(e);
    };
    abandon(device);
    statuses.clear();
    for (int i = 0; i < 3; ++i)
        list({src("display:0", kScreen), src(device, kDroid)});
    EXPECT_TRUE(intents().empty());
    EXPECT_EQ(android.panel().phone_frame().notice,
              std::optional<std::string>("No Android device is attached"));
    EXPECT_EQ(statuses, std::vector<std::string>{"No Android device is attached"});
    for (int i = 0; i < 3; ++i)
        list({src("display:0", kScreen), src("android", kDroid)});
    EXPECT_TRUE(intents().empty());
    EXPECT_TRUE(android.panel().phone_frame().notice.has_value());
    EXPECT_EQ(statuses.size(), 1u);
    // A device attached again starts, and the cause goes.
    list({src("display:0", kScreen), src(device, kDroid)});
    EXPECT_EQ(intents(), (Intents{{Op::Start, device}}));
    EXPECT_FALSE(android.panel().phone_frame().notice.has_value());
    panel->toggle_remote_window(RemoteKind::Android);
}

TEST_F(DebugPanelOnScreen, TheCataloguesStandInRowIsAskedForAgain) {
    // Before its first Android refresh the catalogue lists the stand-in row "android" only.
    int later = 0;
    panel->list_sources_later = [&](const std::optional<std::string>&) { ++later; };
    panel->toggle_remote_window(RemoteKind::Android);
    ASSERT_TRUE(wait([&] { return panel->android_window().window().is_open(); }));
    list({src("display:0", kScreen), src("android", kDroid)});
    EXPECT_EQ(later, 1);
    panel->toggle_remote_window(RemoteKind::Android);
}

TEST_F(DebugPanelOnScreen, TheDebuggerLayoutStaysBehindItsSwitch) {
    EXPECT_FALSE(panel->generate_button().frame().is_empty());
    EXPECT_TRUE(panel->target_bar().frame().is_empty());
    int generated = 0;
    panel->set_on_generate([&] { ++generated; });
    const Rect g = panel->generate_button().frame();
    MouseEvent click;
    click.button = fw::MouseButton::left();
    click.x = g.x + 10;
    click.y = g.y + 5;
    panel->on_mouse_down(click);
    panel->on_mouse_up(click);
    EXPECT_EQ(generated, 1);

    panel->launch_configured = true;
    panel->arrange(panel->frame());
    EXPECT_TRUE(panel->generate_button().frame().is_empty());
    EXPECT_EQ(panel->target_bar().frame(), (Rect{0, 40, 300, 30}));
    const auto [bands, end] = panel->section_layout();
    EXPECT_EQ(bands[0].header_y, 70);
    EXPECT_EQ(end, 70 + 3 * (24 + 120));
    // A splitter dragged upwards past the section header stops at 40 px.
    const std::int32_t split = bands[0].body_y + bands[0].body_h;
    MouseEvent m;
    m.x = 100;
    m.y = split;
    panel->on_mouse_down(m);
    m.y = 0;
    panel->on_mouse_move(m);
    m.y = 500;
    panel->on_mouse_up(m);
    EXPECT_EQ(panel->section_heights[0], 40);
    EXPECT_EQ(panel->section(1).frame().y, bands[0].body_y + 40);
    // A header click collapses its section; the next section moves up.
    MouseEvent h;
    h.x = 50;
    h.y = bands[0].header_y + 5;
    panel->on_mouse_up(h);
    EXPECT_FALSE(panel->section(0).is_expanded());
    EXPECT_EQ(panel->section(1).frame().y, bands[0].body_y);

    // The debug state events leave the placeholder shown; an empty launch list has its placeholder entry.
    panel->set_launches({}, "");
    EXPECT_EQ(panel->launch_select().options(), std::vector<std::string>{std::string(kNoLaunchConfigs)});
    const ModelEvent what{model_event::DebugPanelChanged{}};
    UIEvent e{what};
    panel->handle_event(e);
    EXPECT_TRUE(e.consumed);
    EXPECT_TRUE(panel->launch_configured) << "without an active tab nothing changes";
    panel->set_launch_configured();
    EXPECT_FALSE(panel->launch_configured);
    EXPECT_FALSE(panel->generate_button().frame().is_empty());
}

TEST(DebugHint, AWordWiderThanTheLineSitsAlone) {
    ::quarn::ui::set_text_measurer(std::make_shared<::quarn::ui::FixedAdvanceTextMeasurer>());
    auto ctx = DrawContext::new_measuring();
    const std::vector<HintSpan> spans = {{"a bb", false}, {"extraordinarily", true}, {"cc", false}};
    const auto lines = wrap_hint_lines(ctx, spans, 60);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], (std::vector<std::string>{"a", "bb"}));
    EXPECT_EQ(lines[1], (std::vector<std::string>{"extraordinarily"}));
    EXPECT_EQ(lines[2], (std::vector<std::string>{"cc"}));
    EXPECT_EQ(draw_wrapped_hint(ctx, 50, 10, spans, Color{}, Color{}, 60), 10 + 3 * 18);
    ::quarn::ui::set_text_measurer(nullptr);
}

}  // namespace
}  // namespace quarn::app::ui::debug
