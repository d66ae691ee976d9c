// Reference images of the region screenshot's overlay on a private Xvfb, one per look (light Amber,
// dark Cosmos): a selection with its handles, size label and toolbar over a test pattern. Compared
// with PNGs in tests/app/reference within a tolerance; regenerate them with
// QUARN_UPDATE_UI_REFERENCE=1 after an intended change of the look.

// Widget headers first: inside quarn::app they say `ui::` for the framework, which the namespace
// quarn::app::ui hides once declared (so the include sorter must leave them here).
// clang-format off
#include "app_widgets/support/reference_image.hpp"
#include "app_widgets/support/host_window.hpp"
#include "app/ui/screenshot/save_dialog.hpp"
// clang-format on

#include "app/ui/screenshot/overlay.hpp"

namespace quarn::app::ui::screenshot {
namespace {

constexpr std::int32_t kScreenWidth = 1024;
constexpr std::int32_t kScreenHeight = 768;

constexpr std::uint8_t kCells[8][3] = {{230, 60, 60},  {60, 160, 230}, {250, 210, 60}, {70, 190, 90},
                                       {150, 80, 200}, {240, 140, 40}, {40, 40, 40},   {200, 200, 200}};
const std::uint8_t* cell_at(std::int32_t x, std::int32_t y) {
    return kCells[(x / 64 + 3 * (y / 64)) % 8];
}

// Flat cells of eight colours on a white grid: the dimmed and the clear part both easy to tell.
DisplaySnapshot test_pattern() {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>();
    pixels->reserve(static_cast<std::size_t>(kScreenWidth) * kScreenHeight * 4);
    for (std::int32_t y = 0; y < kScreenHeight; ++y) {
        for (std::int32_t x = 0; x < kScreenWidth; ++x) {
            const bool grid = x % 64 == 0 || y % 64 == 0;
            const std::uint8_t* cell = cell_at(x, y);
            for (int c = 0; c < 3; ++c)
                pixels->push_back(grid ? 255 : cell[c]);
            pixels->push_back(255);
        }
    }
    DisplaySnapshot d;
    d.image = std::move(pixels);
    d.width = kScreenWidth;
    d.height = kScreenHeight;
    d.pixel_width = kScreenWidth;
    d.pixel_height = kScreenHeight;
    return d;
}

class OverlayReference : public widgets::testing::ReferenceOnScreen {
protected:
    void mouse(quarn::ui::WindowEvent event) { manager->handle_event(0, event); }
    static quarn::ui::MouseEvent at(std::int32_t x, std::int32_t y, bool pressed) {
        quarn::ui::MouseEvent e;
        e.button = pressed ? quarn::ui::MouseButton::left() : quarn::ui::MouseButton::none();
        e.x = x;
        e.y = y;
        return e;
    }
    void TearDown() override {
        manager.reset();
        ReferenceOnScreen::TearDown();
    }

    std::unique_ptr<ScreenshotManager> manager;
};

TEST_P(OverlayReference, MatchesTheReferenceImage) {
    const auto colors = look().colors();
    // The pointer's own motion must not reach the toolbar's buttons.
    pointer(kScreenWidth - 4, kScreenHeight - 4);
    manager = std::make_unique<ScreenshotManager>([colors] { return colors; });
    const auto id = manager->open({test_pattern()});
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(wait([&] { return manager->session_windows().front().is_shown(); }));

    using namespace quarn::ui::window_event;
    mouse(MouseDown{at(210, 130, true)});
    mouse(MouseMove{at(400, 300, true)});
    mouse(MouseMove{at(610, 450, true)});
    mouse(MouseUp{at(610, 450, true)});
    ASSERT_EQ(manager->session(*id)->current_selection(), (Rect{210, 130, 400, 320}));

    expect_screen(kScreenWidth, kScreenHeight, QUARN_APP_REFERENCE_DIR,
                  look().file_name("screenshot-overlay"));
    // Inside the selection the frozen screen shows as it was captured, channel for channel.
    const auto shot = widgets::testing::grab_screen_top(kScreenWidth, kScreenHeight);
    ASSERT_TRUE(shot.has_value());
    for (const auto& [x, y] : {std::pair{300, 200}, std::pair{450, 280}, std::pair{560, 420}}) {
        const std::uint8_t* want = cell_at(x, y);
        const std::uint8_t* got = shot->at(x, y);
        EXPECT_EQ(std::vector<int>(got, got + 3), std::vector<int>(want, want + 3)) << x << "," << y;
    }
    if (widgets::testing::updating_references()) GTEST_SKIP() << "reference image written";
    manager->close(*id);
}

TEST_P(OverlayReference, TheSaveDialogMatchesItsReferenceAndItsCaretHidesNoCharacter) {
    constexpr std::int32_t kOwnerW = 600, kOwnerH = 400;
    pointer(kScreenWidth - 4, kScreenHeight - 4);
    widgets::testing::HostWindow owner(0, 0, kOwnerW, kOwnerH, look().colors());
    ASSERT_TRUE(wait([&] { return owner.window.is_shown(); }));
    SaveDialog dialog;
    dialog.show(owner.id(), Rect{0, 0, kOwnerW, kOwnerH}, "/tmp/shots", "quarn-screenshot-1700000000.png");
    ASSERT_TRUE(wait([&] { return dialog.is_open(); }));
    expect_screen(kOwnerW, kOwnerH, QUARN_APP_REFERENCE_DIR, look().file_name("screenshot-save"));

    // The start of the path with the caret before it and without the caret: the same pixels.
    const auto [wx, wy] = dialog.dialog().window()->position();
    const Rect field = dialog.path_input().frame(), inner = dialog.path_input().inner_rect();
    std::vector<std::uint8_t> border;  // the field's left edge, accent while focused
    const auto text_pixels = [&] {
        std::vector<std::uint8_t> out;
        settle();
        const auto shot = widgets::testing::grab_screen_top(kOwnerW, kOwnerH);
        if (!shot) return out;
        const std::uint8_t* edge = shot->at(wx + field.x, wy + field.y + field.h / 2);
        border.assign(edge, edge + 3);
        for (std::int32_t y = inner.y; y < inner.y + inner.h; ++y)
            for (std::int32_t x = inner.x; x < inner.x + 40; ++x)
                out.insert(out.end(), shot->at(wx + x, wy + y), shot->at(wx + x, wy + y) + 3);
        return out;
    };
    const auto with_caret = text_pixels();
    const auto focused_border = border;
    dialog.path_input().release_focus();
    std::vector<std::uint8_t> without;
    ASSERT_TRUE(wait([&] {
        without = text_pixels();
        return border != focused_border;
    }));
    EXPECT_TRUE(with_caret == without) << "the caret covers part of the path's first character";
    if (widgets::testing::updating_references()) GTEST_SKIP() << "reference image written";
    dialog.hide();
}

INSTANTIATE_TEST_SUITE_P(Looks, OverlayReference, widgets::testing::looks(widgets::WindowThemeConfig::Cosmos),
                         widgets::testing::look_test_name);

}  // namespace
}  // namespace quarn::app::ui::screenshot
