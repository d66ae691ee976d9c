// The widget kit on a private Xvfb, driven by real input tools: xdotool types and clicks, xclip
// reads and fills the clipboard, setxkbmap switches the keyboard layout.

#include "app/widgets/dialogs/confirm_dialog.hpp"
#include "app/widgets/dialogs/input_dialog.hpp"
#include "app/widgets/dropdown/select_dropdown.hpp"
#include "app/widgets/menu/context_menu.hpp"
#include "app/widgets/popup/popup.hpp"
#include "app/widgets/text_input/text_input.hpp"
#include "app_widgets/support/screen_fixture.hpp"

namespace quarn::app::widgets {
namespace {

using testing::kColors;
using testing::WidgetsOnScreen;
using ui::platform::testing::run_program;

TEST_F(WidgetsOnScreen, CharactersTypedWithAltGrAreInserted) {
    auto r = run_program({"setxkbmap", "de"}, pumper());
    if (r.status != 0) GTEST_SKIP() << "setxkbmap could not switch the layout";
    TextInput input;
    auto host = window_with_input(input);
    xdotool({"type", "--delay", "40", "a@€b"});
    EXPECT_TRUE(wait([&] { return input.value() == "a@€b"; })) << input.value();
    // Alt (not AltGr) chords are shortcuts and type nothing.
    xdotool({"key", "alt+x"});
    EXPECT_EQ(input.value(), "a@€b");
    run_program({"setxkbmap", "us"}, pumper());
}

TEST_F(WidgetsOnScreen, ControlShortcutsUseTheClipboard) {
    TextInput input;
    auto host = window_with_input(input);
    xdotool({"type", "--delay", "30", "hello"});
    ASSERT_TRUE(wait([&] { return input.value() == "hello"; }));
    xdotool({"key", "ctrl+a", "ctrl+c"});
    EXPECT_EQ(input.selected_text(), "hello");
    EXPECT_EQ(clipboard_via_xclip(), "hello");
    xdotool({"key", "ctrl+x"});
    EXPECT_EQ(input.value(), "");
    EXPECT_EQ(clipboard_via_xclip(), "hello");
    // Pasting into a single-line field drops the line breaks.
    auto set = run_program({"xclip", "-i", "-selection", "clipboard"}, pumper(), std::chrono::seconds(20),
                           "one\r\ntwo\n");
    ASSERT_EQ(set.status, 0);
    xdotool({"key", "ctrl+v"});
    EXPECT_TRUE(wait([&] { return input.value() == "onetwo"; })) << input.value();
    xdotool({"key", "ctrl+z"});
    EXPECT_EQ(input.value(), "");
    xdotool({"key", "ctrl+z"});
    EXPECT_EQ(input.value(), "hello") << "the cut comes back";
}

TEST_F(WidgetsOnScreen, DoubleClicksSelectAWordOrEverything) {
    TextInput input;
    input.set_value("alpha beta gamma");
    auto host = window_with_input(input);
    // "beta" spans characters 6–9: 8 + 20 + 6 × 7 = 70 in the window.
    const auto [bx, by] = host->screen(70, 34);
    input.clear_selection();
    xdotool({"mousemove", std::to_string(bx), std::to_string(by), "click", "--repeat", "2", "--delay", "60",
             "1"});
    EXPECT_TRUE(wait([&] { return input.selected_text() == "beta"; }))
        << input.selected_text().value_or("<none>");
    // A double click that follows a partial selection takes the whole text.
    input.move_cursor_to_byte(0, false);
    input.move_cursor_to_byte(3, true);
    xdotool({"sleep", "0.6", "click", "--repeat", "2", "--delay", "60", "1"});
    EXPECT_TRUE(wait([&] { return input.selected_text() == "alpha beta gamma"; }))
        << input.selected_text().value_or("<none>");
}

}  // namespace
}  // namespace quarn::app::widgets
