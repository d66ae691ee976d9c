// The region screenshot's overlay windows on a private Xvfb: the screen captured, one window over it,
// a selection dragged with the real pointer, a quick click-and-drag after it, and Escape asking to cancel.

#include <gtest/gtest.h>

// Widget headers first: inside quarn::app they say `ui::` for the framework, which the namespace
// quarn::app::ui hides once declared (so the include sorter must leave them here).
// clang-format off
#include "app/widgets/theme/theme.hpp"
// clang-format on

#include "app/ui/screenshot/capture.hpp"
#include "app/ui/screenshot/overlay.hpp"
#include "ui/platform/support/app_fixture.hpp"

namespace quarn::app::ui::screenshot {
namespace {

using quarn::ui::platform::testing::pump_until;
using quarn::ui::platform::testing::run_program;

class ScreenshotOverlay : public quarn::ui::platform::testing::OnScreenTest {
protected:
    void xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        ASSERT_EQ(run_program(args, pumper()).status, 0);
    }
};

TEST_F(ScreenshotOverlay, ADraggedSelectionAndEscape) {
    const auto bounds = display_bounds();
    ASSERT_FALSE(bounds.empty());
    auto shots = capture_displays(bounds);
    ASSERT_TRUE(shots) << shots.error();
    ScreenshotManager manager([] {
        return widgets::ThemeColors::for_mode(widgets::ThemeModeConfig::Dark,
                                              widgets::WindowThemeConfig::Amber);
    });
    std::vector<Request> requests;
    manager.on_request = [&](std::uint64_t, Request r) { requests.push_back(r); };
    const auto id = manager.open(std::move(*shots));
    ASSERT_TRUE(id) << id.error();
    ASSERT_EQ(manager.session_windows().size(), bounds.size());
    ASSERT_TRUE(pump_until([&] { return manager.session_windows().front().is_shown(); }, pumper()));

    const std::int32_t x0 = bounds.front().x + 100, y0 = bounds.front().y + 100;
    xdotool({"mousemove", std::to_string(x0), std::to_string(y0)});
    xdotool({"mousedown", "1"});
    xdotool({"mousemove", std::to_string(x0 + 100), std::to_string(y0 + 60)});
    xdotool({"mousemove", std::to_string(x0 + 200), std::to_string(y0 + 150)});
    xdotool({"mouseup", "1"});
    Session* session = manager.session(*id);
    ASSERT_NE(session, nullptr);
    // The last motion already gives the final rectangle: wait for the release too.
    EXPECT_TRUE(pump_until(
        [&] {
            return session->current_selection() == Rect{x0, y0, 200, 150} && session->mode() == Mode::Idle;
        },
        pumper()))
        << (session->current_selection() ? quarn::ui::debug_string(*session->current_selection()) : "none");

    // A click, then at once a new drag from the same point: the second press comes as a double click.
    const std::int32_t x1 = x0 + 400, y1 = y0 + 260;  // clear of the selection and its toolbar
    xdotool({"mousemove", std::to_string(x1), std::to_string(y1), "click", "1", "mousedown", "1", "mousemove",
             std::to_string(x1 + 40), std::to_string(y1 + 30), "mousemove", std::to_string(x1 + 80),
             std::to_string(y1 + 50), "mouseup", "1"});
    EXPECT_TRUE(pump_until(
        [&] {
            return session->current_selection() == Rect{x1, y1, 80, 50} && session->mode() == Mode::Idle;
        },
        pumper()))
        << (session->current_selection() ? quarn::ui::debug_string(*session->current_selection()) : "none");

    xdotool({"key", "Escape"});
    EXPECT_TRUE(pump_until([&] { return !requests.empty(); }, pumper()));
    EXPECT_EQ(requests, std::vector<Request>{Request::Cancel});
    manager.close(*id);
    EXPECT_EQ(manager.session(*id), nullptr);
    EXPECT_TRUE(manager.session_windows().empty());
}

}  // namespace
}  // namespace quarn::app::ui::screenshot
