// A region screenshot in progress, headless: selecting, moving and resizing by each handle, drawing
// with undo and redo, the toolbar's buttons and placement, and what each display's window paints.

#include <gtest/gtest.h>

// Widget headers first: inside quarn::app they say `ui::` for the framework, which the namespace
// quarn::app::ui hides once declared (so the include sorter must leave them here).
// clang-format off
#include "app/widgets/theme/theme.hpp"
#include "app_widgets/support/fixed_measurer.hpp"
// clang-format on

#include "app/ui/screenshot/session.hpp"

namespace quarn::app::ui::screenshot {
namespace {

namespace cmd = quarn::ui::cmd;
using quarn::ui::Key;
using quarn::ui::KeyCode;

const widgets::ThemeColors kColors =
    widgets::ThemeColors::for_mode(widgets::ThemeModeConfig::Dark, widgets::WindowThemeConfig::Amber);

DisplaySnapshot display(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, float scale = 1.0f) {
    DisplaySnapshot d;
    d.x = x;
    d.y = y;
    d.width = w;
    d.height = h;
    d.scale = scale;
    d.pixel_width = static_cast<std::uint32_t>(w * scale);
    d.pixel_height = static_cast<std::uint32_t>(h * scale);
    d.image =
        std::make_shared<std::vector<std::uint8_t>>(std::size_t{d.pixel_width} * d.pixel_height * 4, 0x80);
    return d;
}

void drag(Session& s, std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2) {
    s.mouse_down(x1, y1);
    s.mouse_drag((x1 + x2) / 2, (y1 + y2) / 2);
    s.mouse_up(x2, y2);
}

quarn::ui::KeyEvent ctrl(char32_t c) {
    quarn::ui::KeyEvent e;
    e.key = KeyCode::character(c);
    e.modifiers.bits = quarn::ui::Modifiers::kLeftCtrl;
    return e;
}

template <class T>
std::vector<T> recorded(const Session& s, std::size_t index) {
    auto ctx = *quarn::ui::DrawContext::begin_recording(1.0f);
    s.paint(ctx, index, kColors);
    std::vector<T> out;
    for (const auto& c : std::move(ctx).finish_recording()) {
        if (const auto* p = std::get_if<T>(&c)) out.push_back(*p);
    }
    return out;
}

class ScreenshotSession : public widgets::testing::FixedMeasurerTest {};

TEST_F(ScreenshotSession, SelectMoveAndResizeByEachHandle) {
    Session s({display(0, 0, 800, 600)});
    // A click without dragging leaves no selection.
    s.mouse_down(100, 100);
    s.mouse_up(100, 100);
    EXPECT_FALSE(s.current_selection());
    EXPECT_TRUE(s.crosshair());
    drag(s, 300, 250, 100, 100);
    ASSERT_EQ(s.current_selection(), (Rect{100, 100, 200, 150}));
    EXPECT_FALSE(s.crosshair());
    // Moved from inside while no tool is chosen.
    drag(s, 150, 150, 170, 140);
    EXPECT_EQ(s.current_selection(), (Rect{120, 90, 200, 150}));
    // Each handle moves the edges it controls by 10 points; dragging past the opposite edge flips.
    struct Case {
        int handle;
        Rect after;
    };
    for (const auto& c : std::vector<Case>{{0, {130, 100, 190, 140}},
                                           {1, {120, 100, 200, 140}},
                                           {2, {120, 100, 210, 140}},
                                           {3, {130, 90, 190, 150}},
                                           {4, {120, 90, 210, 150}},
                                           {5, {130, 90, 190, 160}},
                                           {6, {120, 90, 200, 160}},
                                           {7, {120, 90, 210, 160}}}) {
        Session r({display(0, 0, 800, 600)});
        drag(r, 120, 90, 320, 240);
        const auto [hx, hy] = handle_point(*r.current_selection(), c.handle);
        drag(r, hx + 3, hy - 3, hx + 13, hy + 7);
        EXPECT_EQ(r.current_selection(), c.after) << "handle " << c.handle;
    }
    drag(s, 120, 165, 120, 300);  // the left middle handle dragged down: only one axis moves
    EXPECT_EQ(s.current_selection(), (Rect{120, 90, 200, 150}));
    const auto [hx, hy] = handle_point(*s.current_selection(), 3);
    drag(s, hx, hy, hx + 260, hy);  // past the right edge
    EXPECT_EQ(s.current_selection(), (Rect{320, 90, 60, 150}));
}

TEST_F(ScreenshotSession, DrawingUndoRedoAndANewSelectionClearsBoth) {
    Session s({display(0, 0, 800, 600)});
    drag(s, 100, 100, 400, 300);
    const Rect t = s.toolbar_rect();
    // Rectangle tool, second colour; a drag partly outside the selection is stored clipped.
    s.mouse_down(t.x + 10, t.y + 10);
    s.mouse_down(t.x + 90 + 28, t.y + 20);
    EXPECT_EQ(s.tool(), 1);
    EXPECT_EQ(s.color_index(), 1u);
    drag(s, 350, 250, 450, 350);
    ASSERT_EQ(s.annotations().size(), 1u);
    EXPECT_EQ(s.annotations()[0], (Annotation{Rect{350, 250, 50, 50}, kToolbarColors[1], 1}));
    drag(s, 120, 120, 121, 200);  // 1 point wide: not kept
    EXPECT_EQ(s.annotations().size(), 1u);
    s.mouse_down(t.x + 40, t.y + 10);  // ellipse
    drag(s, 120, 120, 200, 200);
    ASSERT_EQ(s.annotations().size(), 2u);
    EXPECT_EQ(s.annotations()[1].kind, 2);
    s.key_down(ctrl('z'));
    s.key_down(ctrl('Z'));
    EXPECT_TRUE(s.annotations().empty());
    EXPECT_EQ(s.redo().size(), 2u);
    s.key_down(ctrl('r'));
    EXPECT_EQ(s.annotations().size(), 1u);
    EXPECT_EQ(s.annotations()[0].kind, 1);
    // The ellipse button again: no tool, so a press inside moves; outside starts anew and clears both.
    s.mouse_down(t.x + 40, t.y + 10);
    EXPECT_EQ(s.tool(), kNoTool);
    drag(s, 600, 500, 700, 560);
    EXPECT_TRUE(s.annotations().empty());
    EXPECT_TRUE(s.redo().empty());
    quarn::ui::KeyEvent escape;
    escape.key = KeyCode::of(Key::Escape);
    EXPECT_EQ(s.key_down(escape), Request::Cancel);
}

TEST_F(ScreenshotSession, ToolbarActionsAndPlacement) {
    Session s({display(0, 0, 800, 600)});
    const Rect u = s.displays_union();
    EXPECT_EQ(s.mouse_down(10, 10), Request::None) << "no selection: a press starts one";
    s.mouse_up(10, 10);
    drag(s, 100, 100, 300, 200);
    Rect t = s.toolbar_rect();
    EXPECT_EQ(t, (Rect{100, 208, 358, 40}));
    EXPECT_EQ(s.mouse_down(t.x + 300, t.y + 10), Request::Save);
    EXPECT_TRUE(s.saving());
    EXPECT_EQ(s.mouse_down(t.x + 330, t.y + 10), Request::None) << "ignored while saving";
    s.set_saving(false);
    EXPECT_EQ(s.mouse_down(t.x + 330, t.y + 10), Request::Copy);
    s.set_saving(false);
    EXPECT_EQ(s.mouse_down(t.x + 260, t.y + 10), Request::Cancel);

    // Placement: below, above when there is no room below, overlapping the bottom edge when neither.
    EXPECT_EQ(toolbar_rect_for(Rect{700, 500, 50, 60}, u), (Rect{438, 452, 358, 40}));
    EXPECT_EQ(toolbar_rect_for(Rect{-50, 10, 50, 570}, u), (Rect{4, 532, 358, 40}));
    // Over a union narrower than the toolbar it starts 4 points in from the left edge.
    EXPECT_EQ(toolbar_rect_for(Rect{250, 10, 40, 40}, Rect{200, 0, 300, 600}).x, 204);
    // Across two displays the union counts.
    Session two({display(0, 0, 800, 600), display(800, 0, 800, 600)});
    EXPECT_EQ(toolbar_rect_for(Rect{1500, 10, 50, 50}, two.displays_union()).x, 1600 - 362);
}

TEST_F(ScreenshotSession, EachDisplayDimsAroundItsPartOfTheSelection) {
    Session s({display(0, 0, 800, 600), display(800, 0, 800, 600, 2.0f)});
    // Nothing selected: each window is dimmed whole and shows the hint.
    auto fills = recorded<cmd::FillRect>(s, 1);
    ASSERT_FALSE(fills.empty());
    EXPECT_EQ(fills[0].rect, (Rect{0, 0, 800, 600}));
    const auto images = recorded<cmd::DrawImage>(s, 1);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].image_width, 1600);
    drag(s, 700, 100, 900, 300);
    const auto dims = [&](std::size_t index) {
        std::vector<Rect> out;
        for (const auto& f : recorded<cmd::FillRect>(s, index)) {
            if (f.color == Color::rgba(0, 0, 0, 0x7a)) out.push_back(f.rect);
        }
        return out;
    };
    EXPECT_EQ(dims(0), (std::vector<Rect>{
                           {0, 0, 800, 100}, {0, 300, 800, 300}, {0, 100, 700, 200}, {800, 100, 0, 200}}));
    EXPECT_EQ(dims(1), (std::vector<Rect>{
                           {0, 0, 800, 100}, {0, 300, 800, 300}, {0, 100, 0, 200}, {100, 100, 700, 200}}));
    // The size label names the selection in points.
    bool label = false;
    for (const auto& text : recorded<cmd::DrawText>(s, 0))
        label = label || text.text == "200 \u00d7 200";
    EXPECT_TRUE(label);
}

}  // namespace
}  // namespace quarn::app::ui::screenshot
