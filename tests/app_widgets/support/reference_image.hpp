#pragma once
// Reference images of on-screen tests: the top-left of the private Xvfb's screen compared with a PNG
// in a reference folder within a tolerance. QUARN_UPDATE_UI_REFERENCE=1 writes the PNG instead; on a
// mismatch the actual image is written to the build folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app_widgets/support/x_clients.hpp"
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

inline bool updating_references() { return std::getenv("QUARN_UPDATE_UI_REFERENCE") != nullptr; }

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
    ASSERT_TRUE(expected.has_value()) << "missing reference " << ref
                                      << " (regenerate with QUARN_UPDATE_UI_REFERENCE=1)";
    const std::size_t limit = shot.rgba.size() / 4 / 200;
    const std::size_t diff = xt::differing_pixels(shot, *expected, 48);
    EXPECT_LE(diff, limit) << "pixels differing from " << ref << ": " << diff;
    if (diff > limit) xt::write_png(std::string(QUARN_BINARY_DIR) + "/actual-" + name, shot);
}

}  // namespace quarn::app::widgets::testing
