// Every diagram kind drawn through the diagram bridge on a private Xvfb, one reference image per look
// (light Amber, dark Cosmos): the twelve diagrams of the kinds corpus fitted into a grid of cells,
// then the same grid zoomed in twice and panned, as a diagram's viewport moves it. Regenerate with
// QUARN_UPDATE_UI_REFERENCE=1 after an intended change.

// clang-format off
#include "app_widgets/support/reference_image.hpp"
#include "app_widgets/support/host_window.hpp"
// clang-format on
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/ui/markdown/diagram_bridge.hpp"
#include "app/widgets/theme/style.hpp"
#include "ui/platform/fonts.hpp"

namespace quarn::app::widgets::testing {
namespace {

namespace md = ui::markdown;

constexpr std::int32_t kCellW = 240, kCellH = 200, kColumns = 4, kRows = 3;
constexpr std::int32_t kShotWidth = kCellW * kColumns, kShotHeight = kCellH * kRows;

std::vector<std::string> corpus() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(QUARN_DIAGRAM_CORPUS_DIR))
        if (entry.path().extension() == ".mmd") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& path : files) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        out.push_back(text.str());
    }
    return out;
}

// Diagrams in cells, each shrunk to fit its cell and then zoomed and panned by its viewport.
class DiagramGrid : public ::quarn::ui::UIComponent {
public:
    ::quarn::ui::Size measure(const ::quarn::ui::Constraints& c) override {
        return c.clamp(c.max_w, c.max_h);
    }
    void arrange(const ::quarn::ui::Rect& rect) override { set_frame(rect); }
    void paint(::quarn::ui::DrawContext& ctx) override {
        const ThemeColors theme = colors();
        for (std::size_t i = 0; i < diagrams.size(); ++i) {
            const auto& d = diagrams[i];
            const ::quarn::ui::Rect cell = cell_rect(i);
            ctx.stroke_rounded_rect(cell, 0, theme.border_subtle);
            const md::DiagramRegion region = region_of(i);
            const float s = region.fit_scale * viewport.scale;
            const auto [px, py] = md::DiagramViewport::clamped_pan(
                viewport.pan_x, viewport.pan_y, static_cast<float>(cell.w), static_cast<float>(cell.h),
                d.model->width * s, d.model->height * s);
            const auto ox = static_cast<std::int32_t>(std::lround(
                px + static_cast<float>(cell.x) + (static_cast<float>(cell.w) - d.model->width * s) / 2));
            const auto oy = static_cast<std::int32_t>(std::lround(
                py + static_cast<float>(cell.y) + (static_cast<float>(cell.h) - d.model->height * s) / 2));
            ctx.push_clip(cell);
            md::draw_prims(ctx, *d.model, s, ox, oy, theme);
            ctx.pop_clip();
        }
        state().damage.reset();
        state().dirty = false;
    }

    ::quarn::ui::Rect cell_rect(std::size_t i) const {
        const auto col = static_cast<std::int32_t>(i % kColumns),
                   row = static_cast<std::int32_t>(i / kColumns);
        return {frame().x + col * kCellW + 2, frame().y + row * kCellH + 2, kCellW - 4, kCellH - 4};
    }
    md::DiagramRegion region_of(std::size_t i) const {
        const auto& m = *diagrams[i].model;
        const ::quarn::ui::Rect cell = cell_rect(i);
        const float fit =
            std::min({static_cast<float>(cell.w) / m.width, static_cast<float>(cell.h) / m.height, 1.0f});
        return {cell, fit, m.width, m.height};
    }

    std::vector<md::Diagram> diagrams;
    md::DiagramViewport viewport;
};

class DiagramReference : public ReferenceOnScreen {
protected:
    void TearDown() override {
        grid.reset();
        host.reset();
        ReferenceOnScreen::TearDown();
    }

    std::unique_ptr<HostWindow> host;
    std::unique_ptr<DiagramGrid> grid;
};

TEST_P(DiagramReference, EveryKindMatchesTheReferenceImages) {
    const ThemeColors colors = look().colors();
    ::quarn::ui::platform::install_text_measurer();
    host = std::make_unique<HostWindow>(0, 0, kShotWidth, kShotHeight, colors);
    grid = std::make_unique<DiagramGrid>();
    for (const std::string& text : corpus()) {
        const auto d = md::diagram_for(text);
        ASSERT_TRUE(d) << text;
        grid->diagrams.push_back(*d);
    }
    ASSERT_EQ(grid->diagrams.size(), 12u);
    host->add(*grid, ::quarn::ui::Rect{0, 0, kShotWidth, kShotHeight});
    ASSERT_TRUE(wait([&] { return host->window.is_shown(); }));
    grid->invalidate();
    expect_screen(kShotWidth, kShotHeight, QUARN_WIDGETS_REFERENCE_DIR, look().file_name("diagram-kinds"));

    // Zoomed in twice and dragged towards the top left, each diagram as far as its picture overhangs.
    grid->viewport.apply(md::DiagramViewport::Control::ZoomIn);
    grid->viewport.apply(md::DiagramViewport::Control::ZoomIn);
    md::DiagramRegion::pan_by(grid->region_of(0), grid->viewport, -400, -400);
    EXPECT_LT(grid->viewport.pan_x, 0);
    EXPECT_LT(grid->viewport.pan_y, 0);
    grid->invalidate();
    expect_screen(kShotWidth, kShotHeight, QUARN_WIDGETS_REFERENCE_DIR,
                  look().file_name("diagram-kinds-zoomed"));
    if (updating_references()) GTEST_SKIP() << "reference images written";
}

INSTANTIATE_TEST_SUITE_P(Looks, DiagramReference, looks(WindowThemeConfig::Cosmos), look_test_name);

}  // namespace
}  // namespace quarn::app::widgets::testing
