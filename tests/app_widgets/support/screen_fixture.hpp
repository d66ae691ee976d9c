#pragma once
// The on-screen fixture of the widget tests: a started platform application on a private Xvfb, with
// helpers that drive xdotool and wait for the widgets to react.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/widgets/text_input/text_input.hpp"
#include "app_widgets/support/host_window.hpp"
#include "ui/platform/support/app_fixture.hpp"

namespace quarn::app::widgets::testing {

using ui::platform::testing::pump_until;
using ui::platform::testing::run_program;

inline const ThemeColors kColors = ThemeColors::for_mode(ThemeModeConfig::Light, WindowThemeConfig::Amber);

class WidgetsOnScreen : public ui::platform::testing::OnScreenTest {
protected:
    // Moves the pointer to a screen point (and clicks when asked).
    void pointer(std::int32_t x, std::int32_t y, bool click = false) {
        std::vector<std::string> args = {"mousemove", std::to_string(x), std::to_string(y)};
        if (click) {
            args.push_back("click");
            args.push_back("1");
        }
        xdotool(args);
    }
    void xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        auto r = run_program(args, pumper());
        ASSERT_EQ(r.status, 0) << "xdotool failed";
        settle();
    }
    // Lets the X server and our event loop catch up.
    void settle() {
        for (int i = 0; i < 10; ++i)
            pump();
        ui::platform::paint_pending_windows();
    }
    bool wait(const std::function<bool()>& done) {
        return pump_until(
            [&] {
                ui::platform::paint_pending_windows();
                return done();
            },
            pumper());
    }
    // A focused text input in a fresh window; its text starts 8 points in.
    std::unique_ptr<HostWindow> window_with_input(TextInput& input, std::int32_t wx = 50,
                                                  std::int32_t wy = 50) {
        auto host = std::make_unique<HostWindow>(wx, wy, 400, 200, kColors);
        input.set_font_size(12);
        host->add(input, ui::Rect{20, 20, 300, 28});
        EXPECT_TRUE(wait([&] { return host->window.is_shown(); }));
        const auto [sx, sy] = host->screen(100, 34);
        xdotool({"mousemove", std::to_string(sx), std::to_string(sy), "click", "1"});
        EXPECT_TRUE(wait([&] { return input.focused(); }));
        return host;
    }
    std::string clipboard_via_xclip() {
        auto r = run_program({"xclip", "-o", "-selection", "clipboard"}, pumper());
        return r.status == 0 ? r.out : std::string("<xclip failed>");
    }
};

}  // namespace quarn::app::widgets::testing
