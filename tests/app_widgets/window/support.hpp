#pragma once
// The window's components on a real AppState installed as the UI thread's model: what they post on
// the UI channel is read back, dialogs and menus are recorded instead of opened, text is measured
// with fixed advances.

// The model's test support says `ui::` inside quarn::app: read it before quarn::app::ui exists.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app_state/global.hpp"
#include "app/support/model.hpp"
#include "app/ui/menu/menus.hpp"
#include "app/ui/tab/tab_strip.hpp"
#include "app/ui/title_bar/title_bar.hpp"
#include "app/ui/window_manager.hpp"
#include "app_widgets/support/installed_model.hpp"
#include "app_widgets/support/ui_root.hpp"
#include "ui/draw_context.hpp"
#include "ui/text_measurer.hpp"

namespace quarn::app::ui::testing {

using ::quarn::ui::testing::BareRoot;
using ::quarn::ui::testing::mouse_at;

namespace global = app_state::global;
namespace um = app_state::ui_message;

// A window's root: records the events its children raise.
class RecordingRoot : public BareRoot {
public:
    void dispatch_event(UIEvent& event) override { raised.push_back(event.what); }
    std::vector<app_state::ModelEvent> raised;
};

// Records what a tab would show.
class RecordingPresenter : public tab::TabPresenter {
public:
    struct Shown {
        std::string what;  // "confirm", "input", "menu"
        std::string title;
        std::string text;  // the message or the initial text
        std::vector<widgets::MenuEntry> entries;
    };
    void confirm(tab::Tab&, Confirm c, std::function<void()> yes) override {
        shown.push_back({"confirm", c.title, c.message, {}});
        on_confirm = std::move(yes);
    }
    void input(tab::Tab&, std::string title, std::string initial,
               std::function<void(const std::string&)> yes) override {
        shown.push_back({"input", std::move(title), std::move(initial), {}});
        on_input = std::move(yes);
    }
    void menu(tab::Tab&, std::vector<widgets::MenuEntry> entries, std::int32_t, std::int32_t,
              std::function<void(const std::string&)> select) override {
        shown.push_back({"menu", {}, {}, std::move(entries)});
        on_select = std::move(select);
    }
    std::vector<Shown> shown;
    std::function<void()> on_confirm;
    std::function<void(const std::string&)> on_input;
    std::function<void(const std::string&)> on_select;
};

class WindowTest : public ::testing::Test {
protected:
    static constexpr WindowId kWindow{1};

    void SetUp() override {
        model.install(kWindow);
        client = model.client;
        colors = ThemeColors::for_mode(widgets::ThemeModeConfig::Light, widgets::WindowThemeConfig::Amber);
        tab::set_tab_presenter_for_testing(&presenter);
    }
    void TearDown() override {
        tab::set_tab_presenter_for_testing(nullptr);
        model.uninstall();
    }

    // The UI requests posted since the last call.
    std::vector<app_state::UiMessage> posted() { return model.posted(); }
    // Applies the posted intents to the model, as the main loop does on its turn.
    void apply_posted() {
        for (auto& m : posted())
            (void)global::instance_mut()->handle_ui_message(std::move(m));
    }

    // A tab of these sessions in the window; the first added becomes active.
    app_state::TabInfo& add_tab(const core::SessionId& id, std::string title) {
        auto s = global::instance_mut();
        auto& w = *s->windows.at(kWindow);
        if (w.tabs.size() == 1 && !w.tabs.front().tab_id) w.tabs.clear();
        w.tabs.push_back(test::tab_of({id}));
        w.tabs.back().title = std::move(title);
        if (!w.active_tab_id) w.active_tab_id = id;
        return w.tabs.back();
    }

    test::InstalledModel model;
    std::shared_ptr<test::RecordingClient> client;
    ThemeColors colors;
    RecordingPresenter presenter;
};

}  // namespace quarn::app::ui::testing
