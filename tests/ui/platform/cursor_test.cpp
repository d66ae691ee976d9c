/*
 * Tests remote pointer shapes from storage to display: scaling plans and resampling as pure
 * functions, the overlay through recorded draw commands, and real cursors on a running window
 * system. The shapes go through the global CursorShapeRegistry under a number, and the painter and
 * set_cursor look them up by that number. The registry outlives each test, so the tests use
 * different keys and remove their shapes at the end.
 */
#include "ui/platform/cursor.hpp"

#include <gtest/gtest.h>

#include "ui/draw_context.hpp"
#include "ui/platform/support/app_fixture.hpp"

namespace quarn::ui::platform {
namespace {

// Builds a w × h shape with four bytes a pixel, every pixel equal to px. With masked set, an
// invert mask of the same byte size is filled with 255, which marks the whole shape as inverting.
// A size of 0 gives an empty but non-null pixel buffer.
CursorShapeBitmap solid_shape(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px,
                              bool masked = false) {
    CursorShapeBitmap s;
    s.width = w;
    s.height = h;
    auto rgba = std::make_shared<std::vector<std::uint8_t>>();
    for (std::uint32_t i = 0; i < w * h; ++i)
        rgba->insert(rgba->end(), px.begin(), px.end());
    s.rgba = rgba;
    if (masked) s.invert_mask = std::make_shared<const std::vector<std::uint8_t>>(w * h * 4, 255);
    return s;
}

TEST(CustomCursorPlan, ScalesClampsAndRejectsBadScales) {
    auto shape = solid_shape(32, 32, {255, 0, 0, 255});
    shape.hot_x = 3;
    shape.hot_y = 5;
    auto doubled = plan_custom_cursor(shape, 2.0f, 2.0f);
    ASSERT_TRUE(doubled);
    EXPECT_EQ(doubled->width, 64u);
    EXPECT_EQ(doubled->hot_x, 6);
    EXPECT_EQ(doubled->hot_y, 10);
    EXPECT_EQ(doubled->qx, 512u);
    // 32 × 20 would be 640, so both sides are clamped to 512.
    auto huge = plan_custom_cursor(shape, 20.0f, 20.0f);
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->width, 512u);
    EXPECT_EQ(huge->height, 512u);
    // A zero or infinite scale and a shape without pixels give no plan, so callers must check the
    // result before using it.
    EXPECT_FALSE(plan_custom_cursor(shape, 0.0f, 1.0f));
    EXPECT_FALSE(plan_custom_cursor(shape, std::numeric_limits<float>::infinity(), 1.0f));
    EXPECT_FALSE(plan_custom_cursor(solid_shape(0, 0, {0, 0, 0, 0}), 1.0f, 1.0f));
}

TEST(ResampleShape, MaskedPixelsBecomeHalfGreyAndColoursSurviveScaling) {
    // The shape is opaque black, so the expected 128s can only come from the mask.
    auto grey = resample_shape_rgba(solid_shape(4, 4, {0, 0, 0, 255}, true), 4, 4);
    for (std::size_t i = 0; i < grey.size(); i += 4) {
        EXPECT_EQ(grey[i], 128);
        EXPECT_EQ(grey[i + 3], 128);
    }
    // Enlarging (bilinear) and shrinking (area average) of a flat colour keep it.
    for (std::uint32_t t : {2u, 9u}) {
        // 4 × 4 shrinks to 2 × 2 and grows to 9 × 9, which takes both paths. Averages of equal
        // values stay equal, so exact comparison is right here.
        auto out = resample_shape_rgba(solid_shape(4, 4, {10, 200, 30, 255}), t, t);
        ASSERT_EQ(out.size(), t * t * 4u);
        EXPECT_EQ(out[0], 10);
        EXPECT_EQ(out[1], 200);
        EXPECT_EQ(out[3], 255);
    }
    // Transparent pixels write four zero bytes.
    auto clear = resample_shape_rgba(solid_shape(2, 2, {90, 90, 90, 0}), 2, 2);
    // The colour value 90 must not survive where alpha is 0; 2 × 2 × 4 gives the 16 bytes.
    EXPECT_EQ(clear, std::vector<std::uint8_t>(16, 0));
}

TEST(CursorOverlay, PlacesTheRemotePointerOverTheFrame) {
    CursorPosition pos;
    pos.pointer_x = 100;
    pos.pointer_y = 50;
    pos.hot_x = 4;
    pos.hot_y = 4;
    pos.scale_percent = 200;
    pos.visible = true;
    // A 1920 × 1080 frame shown in 960 × 540 points at scale 2.
    auto p = cursor_overlay_placement(pos, 32, 32, 2.0f, 10, 20, 960, 540, 1920, 1080);
    ASSERT_TRUE(p);
    // One frame pixel covers half a point, 960 / 1920. The pointer at 100 lands on 50, the hotspot
    // of 4 takes off 2, and the area's origin of 10 is added. Likewise y is 25 - 2 on top of 20,
    // and 32 shape pixels span 16 points.
    EXPECT_EQ(p->x, 10 + 48);
    EXPECT_EQ(p->y, 20 + 23);
    EXPECT_EQ(p->w, 16);
    EXPECT_EQ(p->h, 16);
    pos.visible = false;
    EXPECT_FALSE(cursor_overlay_placement(pos, 32, 32, 2.0f, 10, 20, 960, 540, 1920, 1080));
}

TEST(CursorOverlay, PainterRecordsThePointerOnlyOverFramesOfTheTargetSize) {
    install_cursor_overlay_painter();
    auto& reg = CursorShapeRegistry::global();
    const std::uint64_t key = 4242;
    reg.store_shape(key, solid_shape(8, 8, {255, 0, 0, 128}, true));
    CursorPosition pos;
    pos.visible = true;
    pos.pointer_x = 10;
    pos.pointer_y = 10;
    reg.store_cursor_pos(key, pos);
    EXPECT_TRUE(reg.cursor_has_invert(key));

    auto ctx = DrawContext::begin_recording(1.0f);
    // The overlay belongs to frames of exactly this pixel size. Both images below are drawn into
    // the same 100 × 100 rectangle, so only their source size tells them apart.
    ctx->cursor_overlay = CursorOverlayTarget{key, 100, 100};
    auto px = std::make_shared<const std::vector<std::uint8_t>>(100 * 100 * 4, 0);
    ctx->draw_image_shared(px, 100, 100, 0, 0, 100, 100);
    ctx->draw_image_shared(px, 50, 50, 0, 0, 100, 100);  // another frame size: no pointer
    auto cmds = std::move(*ctx).finish_recording();
    // Expected order: the first frame, the pointer's colours, its inverted part, then the second
    // frame alone. The pointer has to follow its frame or it would be painted over.
    ASSERT_EQ(cmds.size(), 4u);
    auto* pointer = std::get_if<cmd::DrawImage>(&cmds[1]);
    ASSERT_NE(pointer, nullptr);
    EXPECT_FALSE(pointer->cacheable);
    EXPECT_EQ(pointer->x, 10);
    EXPECT_EQ(pointer->w, 8);
    EXPECT_EQ((*pointer->pixels)[2], 128);  // premultiplied BGRA of (255, 0, 0, 128)
    EXPECT_TRUE(std::holds_alternative<cmd::DrawImageInverted>(cmds[2]));
    EXPECT_TRUE(std::holds_alternative<cmd::DrawImage>(cmds[3]));
    reg.remove(key);
}

TEST(CursorShapeRegistry, IdenticalShapesKeepTheirGeneration) {
    auto& reg = CursorShapeRegistry::global();
    reg.store_shape(7, solid_shape(2, 2, {1, 2, 3, 4}));
    const auto g1 = reg.shape(7)->generation;
    reg.store_shape(7, solid_shape(2, 2, {1, 2, 3, 4}));
    // solid_shape allocates a new buffer on each call, so an unchanged generation shows that
    // contents are compared, not pointers.
    EXPECT_EQ(reg.shape(7)->generation, g1);
    reg.store_shape(7, solid_shape(2, 2, {9, 2, 3, 4}));
    EXPECT_GT(reg.shape(7)->generation, g1);
    reg.remove(7);
    EXPECT_FALSE(reg.shape(7));
}

class CursorOnScreen : public testing::OnScreenTest {};

TEST_F(CursorOnScreen, HidingIsBalancedAndCustomCursorsAreCachedPerGeneration) {
    set_cursor(CursorIcon::of(CursorIcon::Kind::Hidden));
    set_cursor(CursorIcon::of(CursorIcon::Kind::Hidden));
    // Hidden was set twice, yet a single visible cursor must end it: hiding is a state, not a
    // count.
    EXPECT_TRUE(cursor_hidden());
    set_cursor(CursorIcon::of(CursorIcon::Kind::Arrow));
    EXPECT_FALSE(cursor_hidden());

    auto& reg = CursorShapeRegistry::global();
    reg.store_shape(99, solid_shape(16, 16, {0, 0, 255, 255}));
    reg.store_scale(99, 1.5f, 1.5f);
    // Other tests may have built cursors already, so the checks below use the difference from this
    // count.
    const auto built = custom_cursors_built();
    set_cursor(CursorIcon::custom(99));
    set_cursor(CursorIcon::custom(99));
    EXPECT_EQ(custom_cursors_built(), built + 1);
    reg.store_shape(99, solid_shape(16, 16, {0, 255, 0, 255}));  // new generation
    set_cursor(CursorIcon::custom(99));
    EXPECT_EQ(custom_cursors_built(), built + 2);
    set_cursor(CursorIcon::custom(12345));  // no shape: the arrow, nothing built
    EXPECT_EQ(custom_cursors_built(), built + 2);
    reg.remove(99);
}

// Cursors are built once per window system: a component that sets one after it stopped (a headless
// test after an on-screen one) or under the next one must not reach the cursors the first one freed.
TEST_F(CursorOnScreen, CursorsDoNotOutliveTheWindowSystem) {
    auto& reg = CursorShapeRegistry::global();
    reg.store_shape(98, solid_shape(8, 8, {255, 0, 0, 255}));
    // Leaves a built custom cursor and the hidden state behind, the two things that must not carry
    // over the restart.
    set_cursor(CursorIcon::custom(98));
    set_cursor(CursorIcon::of(CursorIcon::Kind::Hidden));
    app_.reset();
    // No window system runs here; these calls must return without touching a display.
    for (const auto kind : {CursorIcon::Kind::Text, CursorIcon::Kind::Hand, CursorIcon::Kind::Arrow})
        set_cursor(CursorIcon::of(kind));
    set_cursor(CursorIcon::custom(98));
    EXPECT_FALSE(cursor_hidden());

    auto app = PlatformApp::start();
    ASSERT_TRUE(app.has_value()) << app.error();
    // The fixture's member takes the new instance, so it lives on after the local variable is
    // gone.
    app_ = std::move(*app);
    const auto built = custom_cursors_built();
    set_cursor(CursorIcon::custom(98));
    // Shape 98 and its generation have not changed, yet it must be built again: a cache that
    // checked the generation alone would return a cursor that went away with the first window
    // system.
    EXPECT_EQ(custom_cursors_built(), built + 1);
    reg.remove(98);
}

}  // namespace
}  // namespace quarn::ui::platform
