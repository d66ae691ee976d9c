// The debug panel's screen bar as the launcher of the host desktop window, on a private Xvfb with the
// model installed: a display's button opens the window on it, another switches it, the same closes it.

// The widget kit's fixtures come first: they say `ui::` for the framework.
#include "app_widgets/support/installed_model.hpp"
#include "app_widgets/support/screen_fixture.hpp"
// clang-format off
#include "app/ui/debug/debug_panel.hpp"
// clang-format on

#include <gtest/gtest.h>

#include "app/ui/debug/remote/host/host_window.hpp"

namespace quarn::app::ui::debug {
namespace {

namespace um = app_state::ui_message;
using Op = um::ScreenStreamIntent::Op;

class DebugPanelOnScreen : public widgets::testing::WidgetsOnScreen {
protected:
    void SetUp() override {
        WidgetsOnScreen::SetUp();
        model.install(WindowId{1});
    }
    void TearDown() override {
        model.uninstall();
        WidgetsOnScreen::TearDown();
    }
    test::InstalledModel model;
};

// The intents posted, as (op, source).
std::vector<std::pair<Op, std::string>> intents(std::vector<app_state::UiMessage>& posted) {
    std::vector<std::pair<Op, std::string>> out;
    for (auto& m : posted)
        if (auto* i = std::get_if<um::ScreenStreamIntent>(&m)) out.emplace_back(i->op, i->source);
    posted.clear();
    return out;
}

TEST_F(DebugPanelOnScreen, DisplayButtonsOpenSwitchAndCloseTheHostWindow) {
    DebugPanel panel;
    std::vector<app_state::UiMessage> posted;
    panel.post = [&](app_state::UiMessage m) { posted.push_back(std::move(m)); };
    panel.register_children();
    panel.arrange(Rect{0, 0, 300, 500});
    EXPECT_EQ(panel.launch_select().frame().y, 8) << "no displays: no screen bar";
    panel.set_host_sources({{"display:0", "Main"}, {"display:1", "Side"}});
    ASSERT_TRUE(panel.host_button(1));
    EXPECT_EQ(panel.host_button(1)->frame(), (Rect{36, 6, 24, 24}));
    EXPECT_EQ(panel.launch_select().frame().y, 40);

    panel.host_button_click("display:0");
    auto& host = panel.host_window();
    ASSERT_TRUE(wait([&] { return host.window().is_open(); }));
    EXPECT_EQ(host.stream_source(), std::optional<std::string>("display:0"));
    EXPECT_TRUE(panel.host_button(0)->is_active());
    EXPECT_EQ(intents(posted),
              (std::vector<std::pair<Op, std::string>>{{Op::ListSources, ""}, {Op::Start, "display:0"}}));
    const auto size = host.window().window()->size();
    EXPECT_GE(size.w, 800);
    EXPECT_GE(size.h, 600);

    panel.host_button_click("display:1");  // the open window switches: the old stream stops first
    EXPECT_TRUE(host.window().is_open());
    EXPECT_EQ(host.stream_source(), std::optional<std::string>("display:1"));
    EXPECT_FALSE(panel.host_button(0)->is_active());
    EXPECT_TRUE(panel.host_button(1)->is_active());
    EXPECT_EQ(intents(posted),
              (std::vector<std::pair<Op, std::string>>{
                  {Op::Stop, "display:0"}, {Op::ListSources, ""}, {Op::Start, "display:1"}}));

    panel.host_button_click("display:1");  // the display it shows: the window closes
    EXPECT_FALSE(host.window().is_open());
    EXPECT_EQ(host.stream_source(), std::nullopt);
    EXPECT_FALSE(panel.host_button(1)->is_active());
    EXPECT_EQ(intents(posted), (std::vector<std::pair<Op, std::string>>{{Op::Stop, "display:1"}}));

    // The title bar's close goes the same way.
    panel.host_button_click("display:0");
    ASSERT_TRUE(wait([&] { return host.window().is_open(); }));
    intents(posted);
    host.panel().title_bar().on_close();
    EXPECT_FALSE(host.window().is_open());
    EXPECT_EQ(intents(posted), (std::vector<std::pair<Op, std::string>>{{Op::Stop, "display:0"}}));
}

}  // namespace
}  // namespace quarn::app::ui::debug
