// Reference images of the content panel on a private Xvfb, one pair per look (light Amber, dark
// Cosmos): the sidebar and the chat panel around a 30 % split of the editor and a terminal with a
// status toast, and the same panel veiled by the "Connection failed" overlay. Compared with PNGs in
// tests/app_widgets/reference within a tolerance; regenerate them with QUARN_UPDATE_UI_REFERENCE=1
// after an intended change of the look.

// The on-screen support and the model's say `ui::` inside quarn::app: read them before quarn::app::ui
// exists, the screen helpers first (the sorter must leave them so).
// clang-format off
#include "app_widgets/support/reference_image.hpp"
#include "app_widgets/panel/support.hpp"
// clang-format on
#include "ui/platform/fonts.hpp"

namespace quarn::app::ui::testing {
namespace {

using widgets::testing::HostWindow;

constexpr std::int32_t kShotWidth = 1000;
constexpr std::int32_t kShotHeight = 600;

class PanelReference : public widgets::testing::ReferenceOnScreen {
protected:
    void TearDown() override {
        panel.reset();
        host.reset();
        model.uninstall();
        ReferenceOnScreen::TearDown();
    }

    void expect_reference(const std::string& subject) {
        panel->invalidate();
        expect_screen(kShotWidth, kShotHeight, QUARN_WIDGETS_REFERENCE_DIR, look().file_name(subject));
    }

    test::InstalledModel model;
    std::unique_ptr<HostWindow> host;
    std::unique_ptr<ContentPanel> panel;
};

TEST_P(PanelReference, MatchesTheReferenceImages) {
    const ThemeColors colors = look().colors();
    host = std::make_unique<HostWindow>(0, 0, kShotWidth, kShotHeight, colors);
    model.install(host->id());
    ::quarn::ui::platform::install_text_measurer();  // the model's support installs a fixed one

    // One tab of one terminal, the editor beside it at 30 %, the chat open; the toast's clock stands.
    const auto session = core::SessionId::new_random();
    {
        auto s = global::instance_mut();
        auto& w = *s->windows.at(host->id());
        w.tabs.clear();
        w.tabs.push_back(test::tab_of({session}));
        w.tabs.back().split_ratio = 30.0f;
        w.tabs.back().chat_panel_visible = true;
        w.active_tab_id = w.tabs.back().tab_id;
        s->sessions.push_back(test::session(session));
        s->connection_state = app_state::ConnectionState::Connected;
    }
    const auto now = std::chrono::steady_clock::time_point(std::chrono::seconds(1000));
    panel = std::make_unique<ContentPanel>(host->id(), std::make_unique<StandInTerminal>(),
                                           [now] { return now; });
    panel->file_editor().set_content("/w/notes.txt", "first line\nsecond line\n", "UTF-8", false);
    panel->file_editor().set_visible(true);
    panel->chat_panel().set_visible(true);
    host->add(*panel, Rect{0, 0, kShotWidth, kShotHeight});
    ASSERT_TRUE(wait([&] { return host->window.is_shown(); }));
    ASSERT_TRUE(panel->content_split_active());
    ASSERT_TRUE(panel->chat_panel().visible());
    panel->status_bar().enqueue("Selection copied", StatusKind::Success);

    expect_reference("content-panel");

    global::instance_mut()->connection_state = app_state::ConnectionState::Failed;
    panel->sync_connection_overlay();
    ASSERT_EQ(panel->connection_overlay().status(), 2);
    expect_reference("content-panel-failed");
    if (widgets::testing::updating_references()) GTEST_SKIP() << "reference images written";
}

INSTANTIATE_TEST_SUITE_P(Looks, PanelReference, widgets::testing::looks(widgets::WindowThemeConfig::Cosmos),
                         widgets::testing::look_test_name);

}  // namespace
}  // namespace quarn::app::ui::testing
