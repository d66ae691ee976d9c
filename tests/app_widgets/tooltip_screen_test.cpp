// The tooltip host on a private Xvfb: which component's text a window shows as the pointer moves,
// and the hiding after a click.

#include "app/widgets/tooltip_host.hpp"
#include "app_widgets/support/screen_fixture.hpp"
#include "ui/tooltip.hpp"

namespace quarn::app::widgets {
namespace {

using testing::kColors;
using testing::WidgetsOnScreen;

class Box : public ui::UIComponent {
public:
    explicit Box(std::string tip) {
        if (!tip.empty()) state().set_tooltip_literal(std::move(tip));
    }
    ui::Size measure(const ui::Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const ui::Rect& r) override { set_frame(r); }
    void paint(ui::DrawContext& ctx) override { ctx.fill_rect(frame(), kColors.bg_secondary); }
    ui::EventResult on_mouse_down(const ui::MouseEvent&) override { return ui::EventResult::Consume; }
};

TEST_F(WidgetsOnScreen, TooltipsComeFromTheNearestComponentWithTextAndStayHiddenAfterAClick) {
    testing::HostWindow host(0, 0, 500, 300, kColors);
    Box parent("Parent tip"), child(""), other("Other tip");
    host.add(parent, ui::Rect{20, 20, 200, 100});
    parent.register_child(&child);
    child.propagate_window_id(host.id());
    child.arrange(ui::Rect{40, 40, 50, 30});
    host.add(other, ui::Rect{300, 20, 100, 50});
    ASSERT_TRUE(wait([&] { return host.window.is_shown(); }));
    const auto shown = [&](std::string_view text) {
        return wait([&] {
            const ui::TooltipState* s = ui::tooltip::state_for(host.id());
            if (!s || s->text != text || !s->window) return false;
            auto w = ui::platform::Window::by_id(*s->window);
            return w && w->is_shown();
        });
    };
    const auto hidden = [&] {
        return wait([&] {
            const ui::TooltipState* s = ui::tooltip::state_for(host.id());
            if (!s || !s->window) return true;
            auto w = ui::platform::Window::by_id(*s->window);
            return !w || !w->is_shown();
        });
    };

    // A child without text shows its parent's tooltip, below the parent.
    pointer(60, 50);
    ASSERT_TRUE(shown("Parent tip"));
    const ui::TooltipState* s = ui::tooltip::state_for(host.id());
    EXPECT_EQ(s->shown_for, parent.state().id);
    const ui::WindowId tip_window = *s->window;
    EXPECT_EQ(ui::platform::Window::by_id(tip_window)->position().second, 20 + 100 + 2);
    // Moving inside the same component keeps the same window where it is.
    const auto at = ui::platform::Window::by_id(tip_window)->position();
    pointer(70, 55);
    EXPECT_EQ(*ui::tooltip::state_for(host.id())->window, tip_window);
    EXPECT_EQ(ui::platform::Window::by_id(tip_window)->position(), at);

    // A click hides it until the pointer reaches another component.
    pointer(70, 55, true);
    EXPECT_TRUE(hidden());
    pointer(80, 60);
    EXPECT_TRUE(hidden());
    pointer(350, 40);
    EXPECT_TRUE(shown("Other tip"));
    EXPECT_EQ(*ui::tooltip::state_for(host.id())->window, tip_window) << "one window per owner, reused";
    // Nothing with a tooltip under the pointer: hidden.
    pointer(450, 250);
    EXPECT_TRUE(hidden());
}

}  // namespace
}  // namespace quarn::app::widgets
