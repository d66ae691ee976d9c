#include "ui/ime.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "print.hpp"
#include "ui/draw_context.hpp"

namespace quarn::ui {
namespace {

std::vector<DrawCommand> overlay(WindowId window) {
    auto ctx = DrawContext::begin_recording(1.0f, std::make_shared<FixedAdvanceTextMeasurer>());
    draw_ime_preedit_overlay(*ctx, window);
    return std::move(*ctx).finish_recording();
}

TEST(Ime, CaretHeightIsAtLeastOne) {
    set_focused_ime_insertion_point(40, 100, 0);
    EXPECT_EQ(focused_ime_caret(), (ImeCaret{40, 100, 1}));
    EXPECT_EQ(ime_state().caret_height, 1);
    set_focused_ime_insertion_point(40, 100, 18);
    EXPECT_EQ(ime_caret_rect(), (Rect{40, 82, 1, 18}));
    // Another thread keeps its own copy; the locked state is shared.
    std::thread([] { EXPECT_EQ(focused_ime_caret(), ImeCaret{}); }).join();
}

TEST(Ime, PreeditOverlayForTheComposingWindowOnly) {
    const WindowId window = next_window_id();
    const WindowId other = next_window_id();
    set_focused_ime_insertion_point(40, 100, 18);
    EXPECT_TRUE(overlay(window).empty());  // not composing

    set_ime_preedit("nihao", window);
    EXPECT_TRUE(overlay(other).empty());
    // 13 pt fixed-advance font: 6.5 points a character, 5 characters = 32.5, rounded up to 33.
    const std::vector<DrawCommand> expected = {
        cmd::SetFont{false, 13.0f, ui_font()},
        cmd::SetTextColor{Color{0xffffffff}},
        cmd::FillRect{Color{0xff333333}, {40, 82, 37, 18}},
        cmd::DrawTextEx{1, {40, 82, 37, 18}, "nihao"},
        cmd::DrawLine{40, 99, 77, 99, Color{0xffffffff}},
    };
    EXPECT_EQ(overlay(window), expected);

    // Commit or cancel: the next paint draws nothing, the owner and caret stay.
    clear_ime_preedit();
    EXPECT_TRUE(overlay(window).empty());
    EXPECT_EQ(ime_state().owner, window);
    EXPECT_EQ(ime_state().caret_y, 100);
}

}  // namespace
}  // namespace quarn::ui
