// Popups, menus and the drop-down on a private Xvfb (1024 × 768, no window manager).

#include "app/widgets/dropdown/select_dropdown.hpp"
#include "app/widgets/menu/context_menu.hpp"
#include "app/widgets/popup/popup.hpp"
#include "app_widgets/support/screen_fixture.hpp"
#include "app_widgets/support/x_clients.hpp"

namespace quarn::app::widgets {
namespace {

using testing::kColors;
using testing::WidgetsOnScreen;

// A component that fills its popup and counts presses.
class Pad : public ui::UIComponent {
public:
    ui::Size measure(const ui::Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const ui::Rect& r) override { set_frame(r); }
    void paint(ui::DrawContext& ctx) override { ctx.fill_rect(frame(), kColors.accent); }
    ui::EventResult on_mouse_down(const ui::MouseEvent&) override {
        ++presses;
        return ui::EventResult::Consume;
    }
    int presses = 0;
};

class PopupHost {
public:
    PopupHost(ui::WindowId owner, std::int32_t w, std::int32_t h, bool modal) : owner_(owner), w_(w), h_(h) {
        popup.ensure_window(&ThemeColors::bg_elevated);
        popup.root().register_child(&pad);
        popup.root().arrange(ui::Rect{0, 0, w, h});
        popup.modal = modal;
        popup.set_on_dismiss([this] {
            ++dismissed;
            popup.hide();
        });
    }
    void show(std::int32_t x, std::int32_t y) {
        popup.show(owner_, x, y, static_cast<std::uint32_t>(w_), static_cast<std::uint32_t>(h_));
    }
    Pad pad;
    Popup popup;  // after the pad: the pad leaves the root first
    int dismissed = 0;

private:
    ui::WindowId owner_;
    std::int32_t w_, h_;
};

TEST_F(WidgetsOnScreen, PopupsStayFourPointsInsideTheScreen) {
    testing::HostWindow host(0, 0, 300, 200, kColors);
    ASSERT_TRUE(wait([&] { return host.window.is_shown(); }));
    PopupHost p(host.id(), 100, 50, false);
    const std::pair<std::pair<int, int>, std::pair<int, int>> cases[] = {
        {{1024 - 100, 768 - 50}, {1024 - 100, 768 - 50}},  // exactly at the edge: stays
        {{1024 - 99, 768 - 49}, {1024 - 104, 768 - 54}},   // one point over: flipped inside
        {{-30, -5}, {4, 4}},                               // left of and above the screen
        {{3, 4}, {4, 4}},
        {{200, 300}, {200, 300}},
    };
    for (const auto& [at, expected] : cases) {
        p.show(at.first, at.second);
        ASSERT_TRUE(wait([&] { return p.popup.is_open(); }));
        EXPECT_EQ(p.popup.window_pos(), expected) << at.first << "," << at.second;
        p.popup.hide();
    }
    EXPECT_EQ(place_popup(2000, 2000, 100, 50, ui::Size{1024, 768}), std::make_pair(1024 - 104, 768 - 54));
}

TEST_F(WidgetsOnScreen, ModalPopupClosesOnAPressInAnotherApplicationNotInside) {
    testing::ForeignWindow other(600, 400, 120, 120);
    ASSERT_TRUE(other.ok());
    testing::HostWindow host(20, 20, 300, 200, kColors);
    ASSERT_TRUE(wait([&] { return host.window.is_shown(); }));
    PopupHost p(host.id(), 150, 80, true);
    p.show(40, 40);  // screen (60, 60)
    ASSERT_TRUE(wait([&] { return p.popup.is_open(); }));
    pointer(100, 90, true);
    EXPECT_TRUE(wait([&] { return p.pad.presses == 1; }));
    EXPECT_TRUE(p.popup.is_open()) << "a press inside keeps it open";
    EXPECT_EQ(p.dismissed, 0);
    pointer(650, 450, true);
    EXPECT_TRUE(wait([&] { return p.dismissed == 1; }));
    EXPECT_FALSE(p.popup.is_open());
    EXPECT_EQ(p.pad.presses, 1);
    // The grab went with the popup: the other application gets its presses again.
    const int before = other.presses();
    pointer(660, 460, true);
    EXPECT_TRUE(wait([&] { return other.presses() > before; }));
    // A press on the owner window dismisses a modal popup as well.
    p.show(40, 40);
    ASSERT_TRUE(wait([&] { return p.popup.is_open(); }));
    pointer(300, 200, true);
    EXPECT_TRUE(wait([&] { return p.dismissed == 2; })) << "the first press after one that ended a grab";
    EXPECT_EQ(host.mouse_downs, 0u) << "the owner ignores the mouse while its popup is modal";
}

TEST_F(WidgetsOnScreen, EscapeTypedInTheOwnerClosesItsLatestPopup) {
    testing::HostWindow host(20, 20, 400, 300, kColors);
    TextInput input;
    host.add(input, ui::Rect{10, 250, 300, 28});
    ASSERT_TRUE(wait([&] { return host.window.is_shown(); }));
    pointer(100, 284, true);
    ASSERT_TRUE(wait([&] { return input.focused(); }));
    input.set_value("keep");
    input.select_all();
    ContextMenu menu;
    menu.add_item(MenuItem("one", "One"));
    int dismissed = 0;
    menu.set_dismiss_callback([&] { ++dismissed; });
    menu.show(host.id(), 30, 30);
    ASSERT_TRUE(wait([&] { return menu.is_open(); }));
    EXPECT_EQ(active_menu(), &menu);
    xdotool({"key", "Escape"});
    EXPECT_TRUE(wait([&] { return !menu.is_open(); }));
    EXPECT_EQ(dismissed, 1);
    EXPECT_EQ(active_menu(), nullptr);
    EXPECT_EQ(input.selected_text(), "keep") << "the Escape went to the popup, not to the field";
    xdotool({"key", "Escape"});
    EXPECT_TRUE(wait([&] { return !input.selected_text().has_value(); }));
}

TEST_F(WidgetsOnScreen, ASecondLevelItemReachedByHoveringReportsToTheRootMenu) {
    testing::HostWindow host(50, 50, 400, 300, kColors);
    ASSERT_TRUE(wait([&] { return host.window.is_shown(); }));
    ContextMenu menu;
    menu.add_item(MenuItem("top", "Top"));
    menu.add_item(
        MenuItem::with_submenu("more", "More",
                               {MenuItem("inner", "Inner"),
                                MenuItem::with_submenu("deeper", "Deeper", {MenuItem("leaf", "Leaf")})}));
    std::vector<std::string> chosen;
    menu.set_selection_callback([&](const std::string& id) { chosen.push_back(id); });
    menu.show(host.id(), 20, 20);  // screen (70, 70), rows 28 high, 170 wide
    ASSERT_TRUE(wait([&] { return menu.is_open(); }));
    pointer(120, 70 + 42);
    ASSERT_TRUE(wait([&] { return menu.open_child() != nullptr; }));
    const SubmenuPopup* first = menu.open_child();
    // Beside the menu at its row: (70 + 170, 70 + 28).
    EXPECT_EQ(const_cast<SubmenuPopup*>(first)->popup().window_pos(), std::make_pair(240, 98));
    pointer(240 + 50, 98 + 42);
    ASSERT_TRUE(wait([&] { return first->open_child() != nullptr; }));
    EXPECT_NE(menu.open_child(), nullptr) << "moving into the submenu keeps it open";
    // A press inside an open submenu is inside the menu.
    dismiss_active_menu(260, 110);
    EXPECT_TRUE(menu.is_open());
    // The click waits until the new submenu takes the pointer (its window may be mapped late).
    const SubmenuPopup* second = first->open_child();
    for (int i = 0; i < 100 && second->hovered_row() != 0; ++i)
        pointer(410 + 50 + i % 2, 126 + 14);
    ASSERT_EQ(second->hovered_row(), 0);
    pointer(410 + 50, 126 + 14, true);
    EXPECT_TRUE(wait([&] { return chosen.size() == 1; }));
    EXPECT_EQ(chosen, std::vector<std::string>{"leaf"});
    EXPECT_FALSE(menu.is_open());
    EXPECT_EQ(menu.open_child(), nullptr);

    // Moving back to another root item closes the submenu.
    menu.show(host.id(), 20, 20);
    ASSERT_TRUE(wait([&] { return menu.is_open(); }));
    pointer(120, 70 + 42);
    ASSERT_TRUE(wait([&] { return menu.open_child() != nullptr; }));
    pointer(120, 70 + 14);
    EXPECT_TRUE(wait([&] { return menu.open_child() == nullptr; }));
    EXPECT_EQ(menu.hovered_row(), 0);
    // A press elsewhere in the owner dismisses it through the active menu.
    pointer(350, 280, true);
    EXPECT_TRUE(wait([&] { return !menu.is_open(); }));
    EXPECT_EQ(chosen.size(), 1u);
}

// A menu shown again right after a choice takes the next click, though the window system reports a
// quick second press at the same place only as a double click.
TEST_F(WidgetsOnScreen, AMenuShownAgainAfterAChoiceTakesAQuickSecondClick) {
    testing::HostWindow host(50, 50, 400, 300, kColors);
    ASSERT_TRUE(wait([&] { return host.window.is_shown(); }));
    ContextMenu menu;
    menu.add_item(MenuItem("one", "One"));
    menu.add_item(MenuItem("two", "Two"));
    std::vector<std::string> chosen;
    menu.set_selection_callback([&](const std::string& id) {
        chosen.push_back(id);
        if (chosen.size() == 1) menu.show(host.id(), 20, 20);
    });
    menu.show(host.id(), 20, 20);  // screen (70, 70), rows 28 high
    ASSERT_TRUE(wait([&] { return menu.is_open(); }));
    xdotool({"mousemove", "120", std::to_string(70 + 14), "click", "--repeat", "2", "--delay", "40", "1"});
    EXPECT_TRUE(wait([&] { return chosen.size() == 2; }));
    EXPECT_EQ(chosen, (std::vector<std::string>{"one", "one"}));
    EXPECT_FALSE(menu.is_open());

    // A plain popup counts the second press of a double click too.
    PopupHost p(host.id(), 100, 60, true);
    p.show(20, 200);  // screen (70, 250)
    ASSERT_TRUE(wait([&] { return p.popup.is_open(); }));
    xdotool({"mousemove", "100", "270", "click", "--repeat", "2", "--delay", "40", "1"});
    EXPECT_TRUE(wait([&] { return p.pad.presses == 2; }));
    EXPECT_EQ(p.dismissed, 0);
}

TEST_F(WidgetsOnScreen, DropDownOpensScrollsByTheWheelAndPicks) {
    testing::HostWindow host(50, 50, 400, 400, kColors);
    std::vector<std::string> options;
    for (int i = 0; i < 10; ++i)
        options.push_back("Option " + std::to_string(i));
    SelectDropdown dropdown("Pick", options, 0);
    std::vector<bool> popup_changes;
    dropdown.set_on_popup_change([&](bool open) { popup_changes.push_back(open); });
    host.add(dropdown, ui::Rect{20, 20, 200, 50});  // field (20, 40, 200, 30)
    ASSERT_TRUE(wait([&] { return host.window.is_shown(); }));
    pointer(50 + 100, 50 + 55, true);
    ASSERT_TRUE(wait([&] { return dropdown.popup().is_open(); }));
    EXPECT_TRUE(dropdown.is_popup_open());
    // Below the field: (field x − 1, field bottom − 1), five rows of 28 and a border.
    EXPECT_EQ(dropdown.popup().window_pos(), std::make_pair(50 + 19, 50 + 69));
    EXPECT_EQ(dropdown.list().visible_rows(), 5u);
    pointer(50 + 100, 50 + 69 + 1 + 14);
    xdotool({"click", "5"});
    EXPECT_TRUE(wait([&] { return dropdown.list().scroll() == 1; }));
    xdotool({"click", "5", "click", "5", "click", "5", "click", "5", "click", "5"});
    EXPECT_TRUE(wait([&] { return dropdown.list().scroll() == 5; })) << "clamped to the last page";
    xdotool({"click", "4"});
    EXPECT_TRUE(wait([&] { return dropdown.list().scroll() == 4; }));
    pointer(50 + 100, 50 + 69 + 1 + 3 * 28 + 14, true);  // the fourth visible row: option 7
    EXPECT_TRUE(wait([&] { return !dropdown.popup().is_open(); }));
    EXPECT_EQ(dropdown.take_pending_change(), std::optional<std::size_t>(7));
    EXPECT_EQ(dropdown.value(), "Option 7");
    EXPECT_EQ(popup_changes, (std::vector<bool>{true, false}));
    // Reopened with the eighth option chosen, the list opens on the last page, which holds it; a
    // press outside closes it without a pick.
    pointer(50 + 100, 50 + 55, true);
    ASSERT_TRUE(wait([&] { return dropdown.popup().is_open(); }));
    EXPECT_EQ(dropdown.list().scroll(), 5u);
    pointer(50 + 350, 50 + 350, true);
    EXPECT_TRUE(wait([&] { return !dropdown.popup().is_open(); }));
    EXPECT_FALSE(dropdown.take_pending_change().has_value());
    EXPECT_FALSE(dropdown.is_popup_open());
}

}  // namespace
}  // namespace quarn::app::widgets
