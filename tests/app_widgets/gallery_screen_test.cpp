// Reference images of the widget kit on a private Xvfb: one gallery per look (light Amber, dark
// Frost) compared with PNGs in tests/app_widgets/reference within a tolerance. Regenerate them with
// QUARN_UPDATE_UI_REFERENCE=1 after an intended change of the look.

#include "app/widgets/button.hpp"
#include "app/widgets/checkbox.hpp"
#include "app/widgets/dialogs/confirm_dialog.hpp"
#include "app/widgets/dropdown/select_dropdown.hpp"
#include "app/widgets/menu/context_menu.hpp"
#include "app/widgets/pane_divider.hpp"
#include "app/widgets/popup/popup.hpp"
#include "app/widgets/text_input/text_input.hpp"
#include "app_widgets/support/reference_image.hpp"
#include "app_widgets/support/x_clients.hpp"

namespace quarn::app::widgets {
namespace {

constexpr int kShotWidth = 1000;
constexpr int kShotHeight = 440;

class Gallery : public testing::ReferenceOnScreen {};

// Inputs with a selection and a placeholder, buttons in four states, check boxes, a divider, an open
// drop-down, a context menu and a confirmation dialog.
TEST_P(Gallery, MatchesTheReferenceImage) {
    const ThemeColors colors = look().colors();
    testing::HostWindow host(0, 0, 600, 420, colors);

    TextInput selected, empty;
    selected.set_font_size(12);
    selected.set_value("Selected words and the rest");
    selected.move_cursor_to_byte(0, false);
    selected.move_cursor_to_byte(14, true);
    host.add(selected, ui::Rect{20, 20, 260, 28});
    empty.set_font_size(12);
    empty.set_placeholder("Search files");
    host.add(empty, ui::Rect{20, 60, 260, 28});

    Button normal("Normal"), hovered("Hover"), pressed("Pressed"), disabled("Disabled");
    host.add(normal, ui::Rect{20, 110, 70, 24});
    host.add(hovered, ui::Rect{100, 110, 70, 24});
    host.add(pressed, ui::Rect{180, 110, 70, 24});
    host.add(disabled, ui::Rect{260, 110, 70, 24});
    hovered.set_hovered(true);
    pressed.set_pressed(true);
    disabled.set_enabled(false);

    Checkbox on("Checked"), off("Unchecked");
    on.checked = true;
    host.add(on, ui::Rect{20, 150, 140, 20});
    host.add(off, ui::Rect{180, 150, 140, 20});

    PaneDivider divider;
    host.add(divider, ui::Rect{340, 10, 8, 400});

    SelectDropdown dropdown("Theme", {"Amber", "Frost", "Aurora", "Nebula", "Anime", "Cosmos", "Cyber"}, 1);
    host.add(dropdown, ui::Rect{20, 190, 200, 50});
    ASSERT_TRUE(wait([&] { return host.window.is_shown(); }));
    dropdown.open_popup();
    ASSERT_TRUE(wait([&] { return dropdown.popup().is_open(); }));

    ContextMenu menu;
    menu.add_item(MenuItem("copy", "Copy"));
    MenuItem paste("paste", "Paste");
    paste.enabled = false;
    menu.add_item(paste);
    menu.add_separator();
    menu.add_item(MenuItem::with_submenu("more", "More", {MenuItem("one", "One")}));
    menu.show(host.id(), 370, 20);
    ASSERT_TRUE(wait([&] { return menu.is_open(); }));

    ConfirmDialog confirm;
    confirm.show(host.id(), 600, 0, 400, 420, "Delete branch",
                 "The branch feature/gallery is deleted with its 3 commits that no other branch holds.",
                 "Delete", "Cancel", true);
    ASSERT_TRUE(wait([&] { return confirm.dialog().is_open(); }));

    expect_screen(kShotWidth, kShotHeight, QUARN_WIDGETS_REFERENCE_DIR, look().file_name("gallery"));
    if (testing::updating_references()) GTEST_SKIP() << "reference image written";
    confirm.hide();
    menu.hide();
}

INSTANTIATE_TEST_SUITE_P(Looks, Gallery, testing::looks(WindowThemeConfig::Frost), testing::look_test_name);

}  // namespace
}  // namespace quarn::app::widgets
