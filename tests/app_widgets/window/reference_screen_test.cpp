// Reference images of the title bar on a private Xvfb, one per look (light Amber, dark Cosmos):
// three tabs, one on another server with its badge, and the server and profile menus open. Compared
// with PNGs in tests/app_widgets/reference within a tolerance; regenerate them with
// QUARN_UPDATE_UI_REFERENCE=1 after an intended change of the look.

// The on-screen support and the model's say `ui::` inside quarn::app: read them before quarn::app::ui
// exists.
#include "app_widgets/support/reference_image.hpp"
#include "app_widgets/window/support.hpp"
#include "ui/platform/fonts.hpp"

namespace quarn::app::ui::testing {
namespace {

using widgets::testing::HostWindow;

constexpr std::int32_t kShotWidth = 1000;
constexpr std::int32_t kShotHeight = 440;

class WindowReference : public widgets::testing::ReferenceOnScreen {
protected:
    void TearDown() override {
        if (server_menu) server_menu->hide();
        if (profile_menu) profile_menu->hide();
        server_menu.reset();
        profile_menu.reset();
        bar.reset();
        host.reset();
        model.uninstall();
        ReferenceOnScreen::TearDown();
    }

    test::InstalledModel model;
    std::unique_ptr<HostWindow> host;
    std::unique_ptr<title_bar::TitleBar> bar;
    std::unique_ptr<menu::ServerMenu> server_menu;
    std::unique_ptr<menu::ProfileMenu> profile_menu;
};

TEST_P(WindowReference, MatchesTheReferenceImage) {
    const ThemeColors colors = look().colors();
    host = std::make_unique<HostWindow>(0, 0, kShotWidth, kShotHeight, colors);
    model.install(host->id());
    ::quarn::ui::platform::install_text_measurer();  // the model's support installs a fixed one

    // Three tabs, the third on another server.
    {
        auto s = global::instance_mut();
        auto& w = *s->windows.at(host->id());
        w.tabs.clear();
        for (const char* title : {"build", "logs", "deploy"}) {
            const auto id = core::SessionId::new_random();
            w.tabs.push_back(test::tab_of({id}));
            w.tabs.back().title = title;
            s->sessions.push_back(test::session(id));
        }
        w.tabs.back().server_id = "relay-c";
        w.active_tab_id = w.tabs.front().tab_id;
        ClientManagedServer staging;
        staging.id = "staging";
        staging.name = "staging";
        staging.host = "wss://staging.example.test:9443";
        s->servers.push_back(staging);
        s->relay_servers.push_back(core::RelayServerInfo{});
        s->relay_servers.back().id = "relay-c";
        s->relay_servers.back().name = "alpha";
    }
    bar = std::make_unique<title_bar::TitleBar>(host->id());
    bar->left_menu().set_server_name("Local");
    host->add(*bar, Rect{0, 0, kShotWidth, 40});
    app_state::handle_model_event(*bar, app_state::model_event::TabsChanged{});
    bar->arrange(Rect{0, 0, kShotWidth, 40});
    ASSERT_TRUE(wait([&] { return host->window.is_shown(); }));
    ASSERT_EQ(bar->tab_strip().tabs().size(), 3u);
    ASSERT_TRUE(bar->tab_strip().tabs()[2]->badge());

    server_menu = std::make_unique<menu::ServerMenu>(host->id());
    server_menu->set_rows(menu::server_menu_rows(*global::instance()));
    server_menu->show(4, 40);
    profile_menu = std::make_unique<menu::ProfileMenu>(host->id());
    profile_menu->set_groups({{"Local", {{"p1", "bash"}, {"p2", "zsh"}}, std::nullopt},
                              {"alpha", {{"p3", "fish"}}, std::string("relay-c")}});
    profile_menu->show(bar->launcher().frame().x, 40);
    ASSERT_TRUE(wait([&] { return server_menu->is_open() && profile_menu->is_open(); }));

    expect_screen(kShotWidth, kShotHeight, QUARN_WIDGETS_REFERENCE_DIR, look().file_name("main-window"));
    if (widgets::testing::updating_references()) GTEST_SKIP() << "reference image written";
}

INSTANTIATE_TEST_SUITE_P(Looks, WindowReference, widgets::testing::looks(widgets::WindowThemeConfig::Cosmos),
                         widgets::testing::look_test_name);

}  // namespace
}  // namespace quarn::app::ui::testing
