/*
 * Tooltips run here in real windows on an X display. Each test builds an owner window at (50, 60)
 * and calls TooltipState::show, which opens a second window, the popup; the state kept under the
 * owner's id leads to it. The popup's life hangs on the owner, whose hide() and close() act on
 * both.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/platform/platform_hooks.hpp"
#include "ui/platform/support/app_fixture.hpp"
#include "ui/platform/window.hpp"
#include "ui/tooltip.hpp"

// Xlib comes last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>

namespace quarn::ui::platform {
namespace {

class TooltipOnScreen : public testing::OnScreenTest {};

TEST_F(TooltipOnScreen, TooltipsGetAPopupThatFollowsItsOwner) {
    WindowBuilder b;
    b.width = 300;
    b.height = 200;
    b.position = std::make_pair(50, 60);
    Window owner = *b.build();
    owner.show();
    TooltipState::show(owner.id(), 7, "A tooltip of some words", Rect{10, 20, 40, 10},
                       Color::rgba(40, 40, 40), Color::rgba(90, 90, 90), Color::rgba(255, 255, 255));
    const TooltipState* state = tooltip::state_for(owner.id());
    ASSERT_NE(state, nullptr);
    // The window in the state is optional, because a tooltip whose window could not be created
    // still has a state.
    ASSERT_TRUE(state->window.has_value());
    auto popup = Window::by_id(*state->window);
    ASSERT_TRUE(popup.has_value());
    EXPECT_TRUE(popup->is_shown());
    EXPECT_EQ(popup->size(), (Size{state->width, state->height}));
    // Placed beside the anchor, in screen points.
    auto [px, py] = popup->position();
    EXPECT_GE(px, 0);
    // 60 is the owner's top on the screen and 20 the anchor's top inside it, so the popup may not
    // start above the anchor.
    EXPECT_GE(py, 60 + 20);
    EXPECT_TRUE(callbacks_table().at(popup->view_key()).ignores_mouse);

    // Hiding the owner hides the popup but keeps its window, so it can still be asked whether it
    // is shown. Only close() below removes it.
    owner.hide();
    EXPECT_FALSE(popup->is_shown());
    // Taken before closing, so that the id can still be looked up afterwards.
    const WindowId popup_id = popup->id();
    owner.close();
    EXPECT_FALSE(Window::by_id(popup_id).has_value()) << "closing the owner closes its tooltip window";
}

// A press where a tooltip floats is the owner's, at the same screen point in the owner's coordinates;
// the tooltip stays until its owner hides it.
TEST_F(TooltipOnScreen, APressWhereATooltipFloatsReachesTheWindowBeneath) {
    WindowBuilder b;
    b.width = 300;
    b.height = 200;
    b.position = std::make_pair(50, 60);
    Window owner = *b.build();
    std::vector<MouseEvent> downs;
    // The handler refers to downs, so the owner is closed at the end of the test while that vector
    // still exists.
    owner.set_on_event([&](const WindowEvent& e) {
        if (const auto* down = std::get_if<window_event::MouseDown>(&e)) downs.push_back(down->event);
        return true;
    });
    owner.show();
    TooltipState::show(owner.id(), 7, "A tooltip over the owner", Rect{10, 20, 40, 10},
                       Color::rgba(40, 40, 40), Color::rgba(90, 90, 90), Color::rgba(255, 255, 255));
    const TooltipState* state = tooltip::state_for(owner.id());
    ASSERT_TRUE(state && state->window);
    auto popup = Window::by_id(*state->window);
    ASSERT_TRUE(popup.has_value());
    // Mapped on the server, so that the press is routed with the tooltip in place.
    Display* d = ui_display();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(testing::pump_until(
        [&] {
            XWindowAttributes a{};
            return XGetWindowAttributes(d, static_cast<::Window>(popup->render_handle()), &a) &&
                   a.map_state == IsViewable;
        },
        pumper()));
    const auto [px, py] = popup->position();
    const Size size = popup->size();
    // The middle of the popup is surely covered by it, so the press has to pass through the
    // tooltip to reach the owner.
    const int sx = px + size.w / 2, sy = py + size.h / 2;
    const auto [ox, oy] = owner.position();
    // The popup may reach beyond its owner. A press outside the owner could not arrive there, and
    // the test would fail for the wrong reason.
    ASSERT_TRUE(sx > ox && sx < ox + 300 && sy > oy && sy < oy + 200) << "the tooltip lies off its owner";

    // The click comes from another process through the X server, so the server itself picks the
    // window that gets it. Calling the handler directly would not test that.
    const auto clicked = testing::run_program(
        {"xdotool", "mousemove", std::to_string(sx), std::to_string(sy), "click", "1"}, pumper());
    ASSERT_EQ(clicked.status, 0);
    // A status of 0 says only that the click was sent; the event may still be on its way, hence
    // the wait.
    ASSERT_TRUE(testing::pump_until([&] { return !downs.empty(); }, pumper())) << "the press was lost";
    EXPECT_EQ(downs[0].button, MouseButton::left());
    EXPECT_EQ(std::pair(downs[0].x, downs[0].y), owner.screen_to_client(sx, sy));
    EXPECT_TRUE(popup->is_shown());
    owner.close();
}

}  // namespace
}  // namespace quarn::ui::platform
