// The remote window: its edge and key tables, and its life, header and title bar on a private Xvfb
// (no window manager: move and resize requests are read off the root window).

// The widget kit's fixtures come first: they say `ui::` for the framework.
#include "app_widgets/support/screen_fixture.hpp"
#include "app_widgets/support/x_clients.hpp"
// clang-format off
#include "app/ui/screen_viewer/remote_window.hpp"
// clang-format on

#include <gtest/gtest.h>

#include "app/ui/screen_viewer/remote_title_bar.hpp"

namespace quarn::app::ui::debug::remote {
namespace {

namespace plat = fw::platform;
namespace input = quarn::screen::common::input;
using widgets::testing::kColors;
using widgets::testing::WidgetsOnScreen;

TEST(EdgeMask, SixPixelBandsLeftBeforeRightTopBeforeBottom) {
    struct Case {
        std::int32_t x, y, w, h;
        std::uint8_t mask;
    } cases[] = {
        {5, 100, 400, 300, kEdgeLeft},
        {6, 100, 400, 300, 0},
        {393, 100, 400, 300, 0},
        {394, 100, 400, 300, kEdgeRight},
        {200, 5, 400, 300, kEdgeTop},
        {200, 294, 400, 300, kEdgeBottom},
        {399, 299, 400, 300, kEdgeRight | kEdgeBottom},
        {0, 0, 400, 300, kEdgeLeft | kEdgeTop},
        {5, 5, 10, 10, kEdgeLeft | kEdgeTop},  // under 12 px both bands overlap: left and top win
        {2, 8, 10, 10, kEdgeLeft | kEdgeBottom},
    };
    for (const auto& c : cases)
        EXPECT_EQ(edge_mask(c.x, c.y, c.w, c.h), c.mask) << c.x << "," << c.y << " in " << c.w << "x" << c.h;
    EXPECT_EQ(edge_hit(kEdgeLeft), plat::HitTestResult::ResizeLeft);
    EXPECT_EQ(edge_hit(kEdgeRight | kEdgeTop), plat::HitTestResult::ResizeTopRight);
    EXPECT_EQ(edge_hit(kEdgeLeft | kEdgeBottom), plat::HitTestResult::ResizeBottomLeft);
    EXPECT_EQ(edge_hit(0), plat::HitTestResult::Client);
}

TEST(CorrectedSize, EnlargesOnlyWhatIsBelowTheMinimum) {
    using P = std::pair<std::int32_t, std::int32_t>;
    EXPECT_EQ(corrected_size(800, 600, 800, 600), std::nullopt);
    EXPECT_EQ(corrected_size(500, 700, 800, 600), (P{800, 700}));
    EXPECT_EQ(corrected_size(900, 10, 800, 600), (P{900, 600}));
    EXPECT_EQ(corrected_size(1, 1, 0, 0), std::nullopt);
}

TEST(RawKeys, ForwardsUsagesKeepsShiftAltAndTheScreenshotKeyLocal) {
    RemoteWindow w(kColors);
    auto raw = [](fw::KeyCode k, std::uint8_t mods = 0) {
        return plat::RawKeyEvent{k, true, false, fw::Modifiers{mods}};
    };
    // Without a forwarder every key continues to the window.
    EXPECT_TRUE(w.handle_raw_key(raw(fw::KeyCode::character(U'q'))));
    std::vector<InputEvent> sent;
    w.set_raw_key_forwarder([&](const InputEvent& e) {
        sent.push_back(e);
        return false;
    });
    EXPECT_FALSE(w.handle_raw_key(raw(fw::KeyCode::character(U'q'))));
    EXPECT_TRUE(w.handle_raw_key(raw(fw::KeyCode::of(fw::Key::LeftShift))));
    EXPECT_TRUE(w.handle_raw_key(raw(fw::KeyCode::of(fw::Key::RightAlt))));
    EXPECT_TRUE(w.handle_raw_key(raw(fw::KeyCode::unidentified(999))));  // no usage: not forwarded
    const std::uint8_t shift_alt = fw::Modifiers::kLeftShift | fw::Modifiers::kLeftAlt;
    EXPECT_TRUE(w.handle_raw_key(raw(fw::KeyCode::character(U'a'), shift_alt)));
    EXPECT_TRUE(w.handle_raw_key(raw(fw::KeyCode::character(U'A'), shift_alt)));
    EXPECT_FALSE(w.handle_raw_key(raw(fw::KeyCode::character(U'a'), shift_alt | fw::Modifiers::kLeftCtrl)));
    EXPECT_EQ(sent, (std::vector<InputEvent>{
                        InputEvent{input::KeyHid{20, true}}, InputEvent{input::KeyHid{225, true}},
                        InputEvent{input::KeyHid{230, true}}, InputEvent{input::KeyHid{4, true}}}));
    EXPECT_FALSE(
        is_local_screenshot_hotkey(fw::KeyCode::character(U'a'), fw::Modifiers{fw::Modifiers::kLeftShift}));
}

// Content under the header that records the presses reaching it.
class Content : public UIComponent {
public:
    fw::Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& r) override { set_frame(r); }
    void paint(DrawContext& ctx) override { ctx.fill_rect(frame(), kColors.bg_secondary); }
    EventResult on_mouse_down(const MouseEvent& e) override {
        presses.emplace_back(e.x, e.y);
        return EventResult::Consume;
    }
    std::vector<std::pair<std::int32_t, std::int32_t>> presses;
};

const plat::Callbacks* entry_of(const RemoteWindow& w) {
    auto& table = plat::callbacks_table();
    auto it = w.window() ? table.find(w.window()->view_key()) : table.end();
    return it == table.end() ? nullptr : &it->second;
}

// A panel whose top 32 points are the title bar, as a remote window's content lays it out.
class Header : public UIComponent {
public:
    explicit Header(RemoteTitleBar& bar) : bar_(bar) {}
    fw::Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& r) override {
        set_frame(r);
        bar_.arrange(Rect{r.x, r.y, r.w, 32});
    }
    void paint(DrawContext& ctx) override { bar_.paint(ctx); }
    void register_children() override { register_child(&bar_); }

private:
    RemoteTitleBar& bar_;
};

using RemoteWindowOnScreen = WidgetsOnScreen;

TEST_F(RemoteWindowOnScreen, LivesOnlyWhileShownAndKeepsItsSettings) {
    widgets::testing::RootListener wm;
    ASSERT_TRUE(wm.ok());
    int dismissed = 0;
    {
        RemoteWindow never(kColors);
        never.on_dismiss = [&] { ++dismissed; };
        never.hide();  // never shown: still dismissed
        EXPECT_EQ(dismissed, 1);
    }
    Content content;
    RemoteWindow w(kColors);
    w.root().register_child(&content);
    w.on_dismiss = [&] { ++dismissed; };
    w.set_title("Host desktop");
    w.resizable = true;
    w.min_width = 300;
    w.min_height = 200;
    w.show(40, 40, 400, 300);
    ASSERT_TRUE(wait([&] { return w.is_open() && entry_of(w)->first_paint_done; }));
    const auto first = w.window()->id();
    // A header of 0 gives the native window a 40-point strip but no drag band of ours.
    ASSERT_TRUE(entry_of(w));
    EXPECT_EQ(entry_of(w)->title_bar_height, 40);
    wm.move_resize_requests();
    pointer(40 + 100, 40 + 10, true);
    ASSERT_TRUE(wait([&] { return content.presses.size() == 1; }));
    EXPECT_EQ(content.presses[0], std::pair(100, 10));
    EXPECT_TRUE(wm.move_resize_requests().empty());

    // Edges resize through the window layer's hit test.
    EXPECT_EQ(entry_of(w)->hit_test(2, 150), plat::HitTestResult::ResizeLeft);
    EXPECT_EQ(entry_of(w)->hit_test(200, 150), plat::HitTestResult::Client);

    // Below the minimum: one corrective resize.
    xdotool({"windowsize", std::to_string(w.window()->render_handle()), "120", "100"});
    ASSERT_TRUE(wait([&] {
        return w.window()->size() == fw::Size{300, 200};
    })) << w.window()->size().w
        << "x" << w.window()->size().h;
    EXPECT_EQ(content.frame(), (Rect{0, 0, 300, 200}));

    w.hide();
    EXPECT_EQ(dismissed, 2);
    EXPECT_FALSE(w.window());
    w.set_header_h(32);
    w.show(40, 40, 400, 300);
    ASSERT_TRUE(wait([&] { return w.is_open() && entry_of(w)->first_paint_done; }));
    EXPECT_NE(w.window()->id(), first);
    EXPECT_EQ(entry_of(w)->title_bar_height, 32);
    EXPECT_EQ(entry_of(w)->hit_test(2, 150), plat::HitTestResult::ResizeLeft);
    // Now in the header (away from the last click): a click the program reads only after its release
    // asks for no move (the window manager would follow the pointer with no button down and take the
    // next press to end it); a press held there asks for one.
    const int late = plat::testing::spawn_program({"xdotool", "mousemove", "340", "50", "click", "1"});
    ASSERT_TRUE(plat::testing::wait_program(
        late, [] {}, ::quarn::test::kDeadline));  // nothing read meanwhile
    pointer(40 + 200, 40 + 10);
    xdotool({"mousedown", "1"});
    std::vector<widgets::testing::MoveResizeRequest> moves;
    ASSERT_TRUE(wait([&] {
        auto got = wm.move_resize_requests();
        moves.insert(moves.end(), got.begin(), got.end());
        return !moves.empty();
    }));
    xdotool({"mouseup", "1"});
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].direction, 8);
    EXPECT_EQ(std::pair(moves[0].root_x, moves[0].root_y), std::pair(240L, 50L)) << "the late click asked";
    EXPECT_EQ(content.presses.size(), 1u);

    {
        RemoteWindow dropped(kColors);
        dropped.on_dismiss = [&] { ++dismissed; };
        dropped.show(500, 40, 200, 200);
        ASSERT_TRUE(wait([&] { return dropped.is_open(); }));
    }
    EXPECT_EQ(dismissed, 2) << "dropping a window does not dismiss it";
}

TEST_F(RemoteWindowOnScreen, TitleBarButtonsAreControlsUnlessThePlatformDrawsThem) {
    widgets::testing::RootListener wm;
    ASSERT_TRUE(wm.ok());
    RemoteTitleBar bar("", "Host");
    Header header(bar);
    RemoteWindow w(kColors);
    w.root().register_child(&header);
    bar.link(&w);
    w.set_header_h(32);
    w.show(40, 40, 400, 300);
    ASSERT_TRUE(wait([&] { return w.is_open() && entry_of(w)->first_paint_done; }));
    int closes = 0;
    bar.on_close = [&] { ++closes; };
    for (std::uint8_t native : {1, 3}) {
        bar.native_buttons = native;
        bar.show_min_max = true;
        bar.arrange(Rect{0, 0, 400, 32});
        EXPECT_TRUE(w.interactive_regions().empty()) << int(native);
        EXPECT_EQ(bar.btn_at(bar.close_frame().x + 5, bar.close_frame().y + 5), std::nullopt);
    }
    bar.native_buttons = 0;
    bar.arrange(Rect{0, 0, 400, 32});
    EXPECT_EQ(w.interactive_regions().size(), 3u);
    bar.show_min_max = false;
    bar.arrange(Rect{0, 0, 400, 32});
    ASSERT_EQ(w.interactive_regions().size(), 1u);
    const Rect close = bar.close_frame();
    EXPECT_EQ(close, (Rect{370, 5, 22, 22}));

    // Pressed on close, released elsewhere: nothing; pressed and released on it: closed. Neither moves.
    wm.move_resize_requests();
    pointer(40 + close.x + 10, 40 + close.y + 10);
    xdotool({"mousedown", "1"});
    ASSERT_TRUE(wait([&] { return bar.pressed_button() == RemoteTitleBar::Close; }));
    pointer(40 + 200, 40 + 150);
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(wait([&] { return bar.pressed_button() == RemoteTitleBar::None; }));
    EXPECT_EQ(closes, 0);
    pointer(40 + close.x + 10, 40 + close.y + 10, true);
    ASSERT_TRUE(wait([&] { return closes == 1; }));
    EXPECT_TRUE(wm.move_resize_requests().empty());
}

}  // namespace
}  // namespace quarn::app::ui::debug::remote
