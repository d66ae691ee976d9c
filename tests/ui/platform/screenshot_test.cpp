/*
 * Checks the capture hotkey and the pixel sharing of desktop snapshots. The key test sends real
 * key events with xdotool and pumps the application so that they can reach the registered
 * callback. The registration test calls handle_hotkey directly, so it needs no key press. The
 * snapshot test uses plain values and no display.
 */
#include "ui/platform/screenshot.hpp"

#include <gtest/gtest.h>

#include "ui/platform/support/app_fixture.hpp"

namespace quarn::ui::platform {
namespace {

class HotkeyOnScreen : public testing::OnScreenTest {
protected:
    void xdotool(std::vector<std::string> args) {
        // The list is taken by value, so putting the program name in front leaves the caller's
        // arguments alone.
        args.insert(args.begin(), "xdotool");
        ASSERT_EQ(testing::run_program(args, pumper()).status, 0);
    }
};

TEST_F(HotkeyOnScreen, TheChordActsOnReleaseOnly) {
    int calls = 0;
    auto hotkey = register_capture_hotkey([&] { ++calls; });
    ASSERT_TRUE(hotkey.has_value());
    xdotool({"keydown", "super+shift+a"});
    // A call that must not happen gives no signal to wait for, so a few pump rounds give a wrong
    // early call the chance to show up.
    for (int i = 0; i < 5; ++i)
        pump();
    EXPECT_EQ(calls, 0) << "holding the chord does nothing";
    xdotool({"keyup", "a"});
    ASSERT_TRUE(testing::pump_until([&] { return calls == 1; }, pumper()));
    xdotool({"keyup", "super+shift"});
    // A plain a, or Shift+A without Super, is not the chord.
    xdotool({"key", "a", "shift+a"});
    for (int i = 0; i < 5; ++i)
        pump();
    EXPECT_EQ(calls, 1);
}

TEST_F(HotkeyOnScreen, RegistrationsGetRisingIdsAndDroppingOneRemovesItsCallback) {
    const std::size_t before = hotkey_callback_count();
    int a = 0;
    auto first = register_capture_hotkey([&] { ++a; });
    auto second = register_capture_hotkey([&] { throw std::runtime_error("callback failure is contained"); });
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->id(), first->id() + 1);
    EXPECT_EQ(hotkey_callback_count(), before + 2);
    // The second callback throws. The test expects the same 0 as for a normal callback, and an
    // exception that escaped handle_hotkey would fail it here.
    EXPECT_EQ(handle_hotkey(second->id()), 0);
    EXPECT_EQ(handle_hotkey(first->id()), 0);
    EXPECT_EQ(a, 1);
    // The id is read first because the optional is empty after reset().
    const std::uint32_t gone = second->id();
    second.reset();
    EXPECT_EQ(hotkey_callback_count(), before + 1);
    EXPECT_EQ(handle_hotkey(gone), 0);  // no entry: nothing happens
}

TEST(DesktopSnapshot, CopiesSharePixelBuffers) {
    DesktopSnapshot snap;
    auto pixels = std::make_shared<const std::vector<std::uint8_t>>(4 * 2 * 2, 7);
    snap.displays.push_back({pixels, 0, 0, 2, 2, 1.0f, 2, 2});
    snap.displays.push_back({pixels, 2, 0, 2, 2, 1.0f, 2, 2});
    DesktopSnapshot copy = snap;
    ASSERT_EQ(copy.displays.size(), 2u);
    EXPECT_EQ(copy.displays[1].image.get(), pixels.get());
}

}  // namespace
}  // namespace quarn::ui::platform
