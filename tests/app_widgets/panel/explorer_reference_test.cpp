// Reference images of the explorer on a private Xvfb, one pair per look (light Amber, dark Cosmos):
// the breadcrumb over a listing with a modified file's dot and dimmed ignored rows, then the same list
// with its context menu open. Regenerate with QUARN_UPDATE_UI_REFERENCE=1 after an intended change.

// clang-format off
#include "app_widgets/support/reference_image.hpp"
#include "app_widgets/panel/support.hpp"
// clang-format on
#include "app/ui/sidebar/left_panel.hpp"
#include "ui/platform/fonts.hpp"

namespace quarn::app::ui::testing {
namespace {

using widgets::testing::HostWindow;

// Both captures use this size. It is twice the host's width of 240 and goes past its height of
// 300, so a menu that reaches beyond the panel still lands in the image.
constexpr std::int32_t kShotWidth = 480;
constexpr std::int32_t kShotHeight = 560;

class ExplorerReference : public widgets::testing::ReferenceOnScreen {
protected:
    // The panel goes before the host it was added to, and the host before the model is
    // uninstalled. Leaving this to the destructors would be too late, since they run only after
    // the base teardown has finished.
    void TearDown() override {
        panel.reset();
        host.reset();
        model.uninstall();
        ReferenceOnScreen::TearDown();
    }

    test::InstalledModel model;
    std::unique_ptr<HostWindow> host;
    std::unique_ptr<sidebar::LeftPanel> panel;
};

TEST_P(ExplorerReference, MatchesTheReferenceImages) {
    const ThemeColors colors = look().colors();
    host = std::make_unique<HostWindow>(0, 0, 240, 300, colors);
    // The host has to exist by now, because its id is the key that the block below looks up in the
    // window map.
    model.install(host->id());
    ::quarn::ui::platform::install_text_measurer();
    const auto session = core::SessionId::new_random();
    {
        // The handle for changing the global state lives only in this block, so it is released
        // before the panel is built.
        auto s = global::instance_mut();
        auto& w = *s->windows.at(host->id());
        w.tabs.clear();
        w.tabs.push_back(test::tab_of({session}));
        w.active_tab_id = w.tabs.back().tab_id;
        auto& tab = w.tabs.back();
        tab.explorer_path = "/home/me/project";
        // The fields are name, folder flag, modified and ignored. Here main.cpp gets the dot,
        // while build and notes.log are dimmed.
        tab.explorer_items = {{"src", true, false, false},
                              {"build", true, false, true},
                              {"main.cpp", std::nullopt, true, false},
                              {"notes.log", std::nullopt, false, true},
                              {"README.md", std::nullopt, false, false}};
        s->sessions.push_back(test::session(session));
    }
    panel = std::make_unique<sidebar::LeftPanel>(host->id());
    host->add(*panel, Rect{0, 0, 240, 300});
    panel->tab_bar().activate_tab(app_state::LeftPanelTab::Explorer);
    ASSERT_TRUE(wait([&] { return host->window.is_shown(); }));
    // The model was filled directly, so the panel is told of the change by hand. The count of five
    // then proves it read the listing before anything is captured.
    const ModelEvent what{model_event::FileExplorerChanged{}};
    UIEvent changed{what};
    panel->handle_event(changed);
    ASSERT_EQ(panel->file_list().item_count(), 5u);
    panel->invalidate();
    expect_screen(kShotWidth, kShotHeight, QUARN_WIDGETS_REFERENCE_DIR, look().file_name("explorer"));

    // Two rows of 28 pixels plus half a row, 14, below the tab bar and the breadcrumb: the middle
    // of the third row.
    const auto row = sidebar::LeftPanel::kTabBarHeight + sidebar::LeftPanel::kBreadcrumbHeight + 2 * 28 + 14;
    panel->on_mouse_down(mouse_at(60, row, MouseButton::right()));
    panel->on_mouse_up(mouse_at(60, row, MouseButton::right()));
    ASSERT_TRUE(panel->file_list().context_menu().is_open());
    panel->invalidate();
    expect_screen(kShotWidth, kShotHeight, QUARN_WIDGETS_REFERENCE_DIR, look().file_name("explorer-menu"));
    panel->file_list().context_menu().hide();
    // The skip comes last so that both images of a look are written first. The run then shows as
    // skipped, not passed, because nothing was compared.
    if (widgets::testing::updating_references()) GTEST_SKIP() << "reference images written";
}

INSTANTIATE_TEST_SUITE_P(Looks, ExplorerReference,
                         widgets::testing::looks(widgets::WindowThemeConfig::Cosmos),
                         widgets::testing::look_test_name);

}  // namespace
}  // namespace quarn::app::ui::testing
