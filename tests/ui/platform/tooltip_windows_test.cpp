#include <gtest/gtest.h>

#include "ui/platform/support/app_fixture.hpp"
#include "ui/platform/window.hpp"
#include "ui/tooltip.hpp"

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
    ASSERT_TRUE(state->window.has_value());
    auto popup = Window::by_id(*state->window);
    ASSERT_TRUE(popup.has_value());
    EXPECT_TRUE(popup->is_shown());
    EXPECT_EQ(popup->size(), (Size{state->width, state->height}));
    // Placed beside the anchor, in screen points.
    auto [px, py] = popup->position();
    EXPECT_GE(px, 0);
    EXPECT_GE(py, 60 + 20);
    EXPECT_TRUE(callbacks_table().at(popup->view_key()).ignores_mouse);

    owner.hide();
    EXPECT_FALSE(popup->is_shown());
    const WindowId popup_id = popup->id();
    owner.close();
    EXPECT_FALSE(Window::by_id(popup_id).has_value()) << "closing the owner closes its tooltip window";
}

}  // namespace
}  // namespace quarn::ui::platform
