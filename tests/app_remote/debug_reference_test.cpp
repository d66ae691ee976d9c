// Reference images of the debug tab on a private Xvfb, one per look (light Amber, dark Cosmos): the
// screen bar with one to four displays and with a button hovered beside the active one, the
// placeholder in a tab narrower than its hint's longest word, and the
// debugger layout with a splitter dragged to its 40 px stop. Regenerate them with
// QUARN_UPDATE_UI_REFERENCE=1 after an intended change of the look.

// Widget headers first: inside quarn::app they say `ui::` for the framework.
// clang-format off
#include "app_widgets/support/reference_image.hpp"
#include "app_widgets/support/installed_model.hpp"
#include "app/ui/debug/debug_panel.hpp"
// clang-format on

#include "app/app_state/global.hpp"
#include "app/i18n/i18n.hpp"

namespace quarn::app::ui::debug {
namespace {

using core::ScreenSourceInfo;
using core::ScreenSourceKind;

ScreenSourceInfo src(std::string spec, ScreenSourceKind kind) {
    ScreenSourceInfo s;
    s.spec = std::move(spec);
    s.kind = kind;
    s.status = core::ScreenSourceStatus::Available{};
    return s;
}

class DebugReference : public widgets::testing::ReferenceOnScreen {
protected:
    // The tab alone in a window at the screen's top-left corner.
    void open_panel(std::int32_t w, std::int32_t h) {
        i18n::set_current_locale(i18n::Locale::En);
        pointer(1000, 740);  // nothing hovered
        main = std::make_unique<widgets::testing::HostWindow>(0, 0, w, h, look().colors());
        ASSERT_TRUE(wait([&] { return main->window.is_shown(); }));
        // The model's install measures with fixed advances: the references use the real fonts' widths.
        const auto measurer = ::quarn::ui::text_measurer();
        model.install(main->id());
        ::quarn::ui::set_text_measurer(measurer);
        {
            auto m = app_state::global::instance_mut();
            m->server_infos[m->server_list_key(std::nullopt)].remote_desktop_enabled = true;
        }
        panel = std::make_unique<DebugPanel>();
        panel->post = [](app_state::UiMessage) {};
        panel->set_colors(look().colors());
        main->add(*panel, Rect{0, 0, w, h});
    }
    void TearDown() override {
        panel.reset();
        if (main) {
            const auto measurer = ::quarn::ui::text_measurer();
            model.uninstall();
            ::quarn::ui::set_text_measurer(measurer);
        }
        main.reset();
        ReferenceOnScreen::TearDown();
    }
    void list(std::vector<ScreenSourceInfo> sources) {
        app_state::global::instance_mut()->screen_sources_by_server[std::nullopt] = std::move(sources);
        const ModelEvent what{model_event::ScreenCatalogueChanged{}};
        UIEvent e{what};
        panel->handle_event(e);
        main->window.redraw();
    }
    void expect(std::int32_t w, std::int32_t h, const std::string& subject) {
        main->window.redraw();
        expect_screen(w, h, QUARN_APP_REMOTE_REFERENCE_DIR, look().file_name(subject));
    }

    test::InstalledModel model;
    std::unique_ptr<widgets::testing::HostWindow> main;
    std::unique_ptr<DebugPanel> panel;
};

TEST_P(DebugReference, ScreenBarDropdownPlaceholderAndDebuggerLayout) {
    open_panel(300, 560);
    if (HasFatalFailure()) return;
    const auto android = src("android:emulator-5554", ScreenSourceKind::AndroidDevice);
    const auto ios = src("sim:A", ScreenSourceKind::IosSimulator);
    std::vector<ScreenSourceInfo> sources;
    for (int n = 1; n <= 4; ++n) {
        sources.push_back(src("display:" + std::to_string(n - 1), ScreenSourceKind::Screen));
        auto with_phones = sources;
        if (n < 4) with_phones.push_back(android);  // four displays: no phones beside them
        if (n < 3) with_phones.push_back(ios);
        list(with_phones);
        expect(300, ScreenBar::kHeight, "debug-screen-bar-" + std::to_string(n));
    }
    // The first display's window is open; the pointer rests on the second display's button.
    auto& bar = panel->screen_bar();
    bar.set_host_active("display:0", true);
    const Rect second = bar.host_buttons()[1].button->frame();
    MouseEvent over;
    over.x = second.x + second.w / 2;
    over.y = second.y + second.h / 2;
    bar.on_mouse_move(over);
    ASSERT_TRUE(bar.host_buttons()[1].button->hovered());
    expect(300, ScreenBar::kHeight, "debug-screen-bar-hover-active");
    bar.on_mouse_leave();
    bar.set_host_active("display:0", false);

    // The debugger layout, its first splitter dragged far up: the section keeps 40 px.
    panel->launch_configured = true;
    panel->arrange(panel->frame());
    const auto [bands, end] = panel->section_layout();
    MouseEvent m;
    m.x = 100;
    m.y = bands[0].body_y + bands[0].body_h;
    panel->on_mouse_down(m);
    m.y = 0;
    panel->on_mouse_move(m);
    panel->on_mouse_up(m);
    ASSERT_EQ(panel->section_heights[0], 40);
    expect(300, 560, "debug-layout");

    // The placeholder in a tab narrower than ".quarn/launch.json": the word sits alone on its line.
    panel->set_launch_configured();
    list({src("display:0", ScreenSourceKind::Screen)});
    panel->arrange(Rect{0, 0, 120, 560});
    expect(120, 560, "debug-placeholder-narrow");
    if (widgets::testing::updating_references()) GTEST_SKIP() << "reference images written";
}

INSTANTIATE_TEST_SUITE_P(Looks, DebugReference, widgets::testing::looks(widgets::WindowThemeConfig::Cosmos),
                         widgets::testing::look_test_name);

}  // namespace
}  // namespace quarn::app::ui::debug
