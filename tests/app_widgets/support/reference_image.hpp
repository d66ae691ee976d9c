#pragma once
// Reference images of on-screen tests: the top-left of the private Xvfb's screen compared with a PNG
// in a reference folder within a tolerance. QUARN_UPDATE_UI_REFERENCE=1 writes the PNG instead; on a
// mismatch the actual image is written to the build folder.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include "app/widgets/theme/theme.hpp"
#include "app_widgets/support/screen_fixture.hpp"
#include "app_widgets/support/x_clients.hpp"
#include "ui/platform/render_thread.hpp"
#include "ui/platform/support/x_display.hpp"

namespace quarn::app::widgets::testing {

inline std::optional<::quarn::ui::platform::testing::Image> grab_screen_top(int width, int height) {
    auto full = ::quarn::ui::platform::testing::grab_window(root_window_id());
    if (!full || full->width < width || full->height < height) return std::nullopt;
    ::quarn::ui::platform::testing::Image shot;
    shot.width = width;
    shot.height = height;
    for (int y = 0; y < height; ++y)
        shot.rgba.insert(shot.rgba.end(), full->at(0, y), full->at(0, y) + width * 4);
    return shot;
}

inline bool updating_references() {
    return std::getenv("QUARN_UPDATE_UI_REFERENCE") != nullptr;
}

// At most one pixel in 200 may differ by more than 48 in a channel.
inline std::size_t reference_limit(const ::quarn::ui::platform::testing::Image& shot) {
    return shot.rgba.size() / 4 / 200;
}
inline bool matches_reference(const ::quarn::ui::platform::testing::Image& shot,
                              const ::quarn::ui::platform::testing::Image& expected) {
    return ::quarn::ui::platform::testing::differing_pixels(shot, expected, 48) <= reference_limit(shot);
}

// Compares a shot with `dir`/`name`, or writes it there when the references are being updated.
inline void expect_reference(const ::quarn::ui::platform::testing::Image& shot, const std::string& dir,
                             const std::string& name) {
    namespace xt = ::quarn::ui::platform::testing;
    const std::string ref = dir + "/" + name;
    if (updating_references()) {
        ASSERT_TRUE(xt::write_png(ref, shot));
        return;
    }
    auto expected = xt::read_png(ref);
    ASSERT_TRUE(expected.has_value())
        << "missing reference " << ref << " (regenerate with QUARN_UPDATE_UI_REFERENCE=1)";
    const std::size_t limit = reference_limit(shot);
    const std::size_t diff = xt::differing_pixels(shot, *expected, 48);
    EXPECT_LE(diff, limit) << "pixels differing from " << ref << ": " << diff;
    if (diff > limit) xt::write_png(std::string(QUARN_BINARY_DIR) + "/actual-" + name, shot);
}

// One look a reference test is taken in: light Amber, or dark in a window theme.
struct Look {
    bool dark = false;
    WindowThemeConfig theme = WindowThemeConfig::Amber;

    ThemeColors colors() const {
        return ThemeColors::for_mode(dark ? ThemeModeConfig::Dark : ThemeModeConfig::Light, theme);
    }
    // "LightAmber", "DarkCosmos".
    std::string test_name() const {
        return (dark ? "Dark" : "Light") + std::string(window_theme_name(theme));
    }
    // `subject`-light-amber.png, `subject`-dark-cosmos.png.
    std::string file_name(const std::string& subject) const {
        std::string name = subject + (dark ? "-dark-" : "-light-");
        for (char c : window_theme_name(theme))
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return name + ".png";
    }
};

inline void PrintTo(const Look& look, std::ostream* os) {
    *os << look.test_name();
}

// The two looks of a parameterised reference test: light Amber and dark `dark_theme`.
inline auto looks(WindowThemeConfig dark_theme) {
    return ::testing::Values(Look{false, WindowThemeConfig::Amber}, Look{true, dark_theme});
}
inline std::string look_test_name(const ::testing::TestParamInfo<Look>& info) {
    return info.param.test_name();
}

class ReferenceOnScreen : public WidgetsOnScreen, public ::testing::WithParamInterface<Look> {
protected:
    // Every frame is rendered before its paint returns: none is dropped by a busy render thread.
    void SetUp() override {
        WidgetsOnScreen::SetUp();
        ::quarn::ui::platform::FORCE_SYNC_FRAMES = true;
    }
    void TearDown() override {
        ::quarn::ui::platform::FORCE_SYNC_FRAMES = false;
        WidgetsOnScreen::TearDown();
    }

    const Look& look() const { return GetParam(); }

    // Compares the screen's top-left `width` × `height` with `dir`/`name` once the windows have
    // painted and the X server shows them: until it matches, for a generous while on a loaded machine.
    // Writing the references, it takes the screen after twenty rounds of painting.
    void expect_screen(std::int32_t width, std::int32_t height, const std::string& dir,
                       const std::string& name) {
        namespace xt = ::quarn::ui::platform::testing;
        const auto expected = updating_references() ? std::nullopt : xt::read_png(dir + "/" + name);
        std::optional<xt::Image> shot;
        int rounds = 0;
        xt::pump_until(
            [&] {
                settle();
                shot = grab_screen_top(width, height);
                if (!shot) return false;
                return expected ? matches_reference(*shot, *expected) : ++rounds >= 20;
            },
            pumper(), std::chrono::seconds(30));
        ASSERT_TRUE(shot.has_value());
        expect_reference(*shot, dir, name);
    }
};

}  // namespace quarn::app::widgets::testing
