/*
 * Draws one fixed scene in a real window and checks the pixels that reach the screen. The scene is
 * recorded as a command list, submitted from the paint callback and grabbed back from the X server
 * once it is visible. Chosen points are tested first, each tied to one drawing feature, and then
 * the whole shot is compared with a stored reference image. The video frame must be in the global
 * cache before the window paints, because the scene refers to it only by key.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "ui/draw_context.hpp"
#include "ui/platform/app.hpp"
#include "ui/platform/nv12_frame.hpp"
#include "ui/platform/support/app_fixture.hpp"
#include "ui/platform/window.hpp"

namespace quarn::ui::platform {
namespace {

using testing::Image;

constexpr Color kBackground = Color::rgba(0x20, 0x20, 0x20);
constexpr Color kRed = Color::rgba(255, 0, 0);
constexpr Color kGreen = Color::rgba(0, 200, 0);
constexpr Color kOrange = Color::rgba(255, 160, 0);
constexpr Color kWhite = Color::rgba(255, 255, 255);
constexpr Color kTint = Color::rgba(0x12, 0xab, 0xef);

// The path fills the whole icon with currentColor, so the tint decides the colour at its centre.
constexpr std::string_view kIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><path d="M0 0h16v16H0z" fill="currentColor"/></svg>)";

// A flat BT.601 red frame: Y 81, Cb 90, Cr 240.
void store_red_frame(FrameKey key) {
    auto img = std::make_shared<Nv12Image>();
    img->width = 16;
    img->height = 16;
    img->y.assign(16 * 16, 81);
    // Chroma has half the resolution both ways: 8 × 8 interleaved Cb, Cr pairs, 128 bytes.
    img->uv.resize(8 * 8 * 2);
    for (std::size_t i = 0; i < img->uv.size(); i += 2) {
        img->uv[i] = 90;
        img->uv[i + 1] = 240;
    }
    Nv12FrameCache::global().put(key, Nv12CacheEntry{nullptr, img, 16, 16, 1});
}

// Shapes, clips, text in two fonts with a CJK fallback glyph, an SVG icon, an NV12 frame and an image.
std::vector<DrawCommand> scene(FrameKey video) {
    auto ctx = DrawContext::begin_recording(1.0f);
    auto& c = *ctx;
    // Covers the whole window first, so every later check for an uncovered spot has a known colour
    // to compare with.
    c.fill_rect(Rect{0, 0, 320, 240}, kBackground);
    c.fill_rounded_rect(Rect{10, 10, 80, 50}, 12, kRed);
    c.stroke_rounded_rect(Rect{100, 10, 80, 50}, 8, kWhite);
    c.fill_circle(230, 35, 25, kGreen);
    c.draw_line(10, 75, 310, 75, Color::rgba(255, 255, 0));
    c.stroke_arc(290, 35, 20, 0.0f, 270.0f, Color::rgba(0, 255, 255));
    const PointF poly[] = {{10, 90}, {150, 90}, {150, 110}};
    c.stroke_polyline(poly, Color::rgba(200, 200, 255), 2.0f, LineDash{6, 3, 0});
    const PointF tri[] = {{170, 85}, {210, 85}, {190, 115}};
    c.fill_polygon(tri, Color::rgba(255, 0, 255));
    const GradientStop stops[] = {{0.0f, kWhite}, {1.0f, Color::rgba(0, 0, 255)}};
    c.fill_radial_gradient(Rect{220, 80, 60, 40}, stops);

    c.push_clip_round_rect(Rect{10, 120, 100, 50}, 20);
    // Larger than the clip on all sides, so any orange beyond the rounded shape means that
    // clipping failed.
    c.fill_rect(Rect{0, 100, 200, 100}, kOrange);
    c.pop_clip();

    c.push_clip(Rect{120, 120, 90, 30});
    c.set_font(intern_font_family("DejaVu Sans"), 16.0f, false);
    c.set_text_color(kWhite);
    c.draw_text_ex("Clipped text runs long", Rect{120, 120, 200, 30}, 0);
    c.pop_clip();
    c.set_font(intern_font_family("DejaVu Sans Mono"), 14.0f, true);
    c.draw_text_ex("Mono Bold", Rect{120, 155, 190, 20}, 0);

    // Measured after the monospace font is set, because the run below places its glyphs by this
    // width. The wide glyph counts as two cells, so the four characters fill five.
    const float cell = c.measure_text("M").width;
    c.push_command(cmd::DrawCellRun{
        cell, Rect{10, 180, 200, 22}, std::make_shared<const std::string>("ab中c"),
        std::make_shared<const std::vector<std::uint16_t>>(std::vector<std::uint16_t>{1, 1, 2, 1}),
        std::make_shared<const std::vector<Color>>(std::vector<Color>{kWhite, kGreen, kRed, kOrange})});

    c.draw_svg_tint(kIcon, Rect{230, 130, 32, 32}, kTint);
    c.draw_nv12_frame(Rect{270, 130, 40, 40}, video);
    auto px = std::make_shared<const std::vector<std::uint8_t>>(
        std::vector<std::uint8_t>{255, 0, 0, 255, 0, 255, 0, 255,  // blue, green (BGRA)
                                  0, 0, 255, 255, 255, 255, 255, 255});
    c.draw_image_shared(px, 2, 2, 230, 180, 40, 40);
    return std::move(c).finish_recording();
}

// Compares red, green and blue separately, limits included; alpha is ignored.
bool near(const std::uint8_t* p, Color c, int tol) {
    return std::abs(p[0] - c.r()) <= tol && std::abs(p[1] - c.g()) <= tol && std::abs(p[2] - c.b()) <= tol;
}

class RenderOnScreen : public testing::OnScreenTest {};

TEST_F(RenderOnScreen, RecordedFrameMatchesTheReferenceImage) {
    WindowBuilder b;
    b.title = "render";
    b.width = 320;
    b.height = 240;
    b.position = std::make_pair(20, 20);
    auto window = b.build();
    ASSERT_TRUE(window.has_value()) << window.error();
    const FrameKey video{41, 42};
    store_red_frame(video);
    Window w = *window;
    w.set_on_paint([&](const PaintRequest& req) {
        // Makes this submit wait for the render thread. It is switched back right after so that
        // later submits are queued as usual.
        FORCE_SYNC_FRAMES = true;
        w.submit_frame(scene(video), req.width, req.height);
        FORCE_SYNC_FRAMES = false;
    });
    w.show();
    pump();

    // The frame was rendered synchronously; wait until the X server shows it.
    std::optional<Image> shot;
    ASSERT_TRUE(testing::pump_until(
        [&] {
            shot = testing::grab_window(w.render_handle());
            // A failed grab or a window not yet showing the scene keeps the loop pumping. Two
            // distant points, one background and one shape, must both match before the shot is
            // accepted.
            return shot && near(shot->at(300, 230), kBackground, 2) && near(shot->at(50, 35), kRed, 2);
        },
        pumper()));

    const Image& img = *shot;
    // Shapes and rounded corners.
    EXPECT_TRUE(near(img.at(230, 35), kGreen, 2));
    // The corner's circle is centred on (22, 22) with radius 12; this pixel is about 15 away, so
    // it must stay background.
    EXPECT_TRUE(near(img.at(11, 11), kBackground, 2)) << "rounded corner not cut";
    // The rounded clip cuts its corners; inside it the fill shows.
    EXPECT_TRUE(near(img.at(60, 145), kOrange, 2));
    EXPECT_TRUE(near(img.at(11, 121), kBackground, 2));
    EXPECT_TRUE(near(img.at(5, 145), kBackground, 2)) << "fill leaked outside the clip";
    // Clipped text: white pixels inside the clip, none past its right edge.
    int inside = 0, outside = 0;
    // Starts at row 120, just below the gradient, whose white centre would otherwise count as
    // text. Columns run past the clip's edge at 210 to the window's edge to catch any leak.
    for (int y = 120; y < 150; ++y) {
        for (int x = 120; x < 320; ++x) {
            if (img.at(x, y)[0] > 180 && img.at(x, y)[1] > 180 && img.at(x, y)[2] > 180)
                (x < 210 ? inside : outside)++;
        }
    }
    EXPECT_GT(inside, 30);
    EXPECT_EQ(outside, 0);
    // The wide CJK glyph is drawn in its own colour, in its cells, through a fallback font.
    int cjk = 0;
    // The tolerance of 60 admits softened glyph edges, yet orange, with green at 160, still does
    // not match.
    for (int y = 180; y < 202; ++y) {
        for (int x = 10; x < 90; ++x)
            cjk += near(img.at(x, y), kRed, 60) ? 1 : 0;
    }
    EXPECT_GT(cjk, 15);
    // The tinted icon, the NV12 frame converted to RGB, and the image stretched from 2 × 2 pixels.
    EXPECT_TRUE(near(img.at(246, 146), kTint, 2));
    // Limited-range BT.601 gives R = 1.164 × 65 + 1.596 × 112 ≈ 254, with green and blue near 0.
    // The tolerance absorbs rounding in the conversion.
    EXPECT_TRUE(near(img.at(290, 150), kRed, 12));
    // This point lies in the top-left source pixel. Its bytes 255, 0, 0 are blue only in BGRA
    // order; swapped channels would show red.
    EXPECT_TRUE(near(img.at(235, 185), Color::rgba(0, 0, 255), 8));

    const std::string ref = std::string(QUARN_UI_PLATFORM_REFERENCE_DIR) + "/scene.png";
    // The variable only has to exist, whatever its value. The skip leaves the test here, so a
    // fresh reference is not compared with itself.
    if (std::getenv("QUARN_UPDATE_UI_REFERENCE")) {
        ASSERT_TRUE(testing::write_png(ref, img));
        GTEST_SKIP() << "reference image written to " << ref;
    }
    auto expected = testing::read_png(ref);
    ASSERT_TRUE(expected.has_value())
        << "missing reference " << ref << " (regenerate with QUARN_UPDATE_UI_REFERENCE=1)";
    const std::size_t diff = testing::differing_pixels(img, *expected, 48);
    // At four bytes a pixel, this allows 0.5 % of the image to differ: 384 of 76,800 pixels at 320
    // × 240. A failure does not stop the test, so the actual image can still be saved below.
    EXPECT_LE(diff, img.rgba.size() / 4 / 200) << "pixels differing from the reference: " << diff;
    if (diff > img.rgba.size() / 4 / 200)
        testing::write_png(std::string(QUARN_BINARY_DIR) + "/scene-actual.png", img);
    w.close();
}

}  // namespace
}  // namespace quarn::ui::platform
