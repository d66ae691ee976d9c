/*
 * Checks the OpenGL renderer by what a shown window displays and by the counters the renderer
 * keeps. The fixture opens a window, builds a renderer on it and tears them down in reverse order.
 * Tests pass command lists to render() directly, or through frame(), which waits until the screen
 * shows the new picture and returns a grab of it. Counters are compared with a baseline taken
 * after an earlier frame where that frame has already moved them. Tests of partial drawing compare
 * a grab with the same scene drawn whole after invalidate(), where just the marker pixel may
 * differ.
 */
#include "ui/platform/gl_renderer.hpp"

#include <ft2build.h>
#include <gtest/gtest.h>
#include FT_FREETYPE_H

#include "ui/draw_context.hpp"
#include "ui/platform/fonts.hpp"
#include "ui/platform/nv12_frame.hpp"
#include "ui/platform/support/app_fixture.hpp"
#include "ui/platform/window.hpp"

namespace quarn::ui::platform {
namespace {

constexpr Color kBlack = Color::rgba(0, 0, 0);
constexpr Color kRed = Color::rgba(255, 0, 0);
constexpr Color kWhite = Color::rgba(255, 255, 255);

// A renderer driven directly on the test thread, into a shown 200 × 100 window.
class GlRendererOnScreen : public testing::OnScreenTest {
protected:
    void SetUp() override {
        OnScreenTest::SetUp();
        // The base set-up may skip or fail, and its return does not stop this method, so both
        // states are checked before a window is built. The window is shown and its events pumped
        // before the renderer is created on its handle.
        if (IsSkipped() || HasFailure()) return;
        WindowBuilder b;
        b.width = 200;
        b.height = 100;
        b.position = std::make_pair(10, 10);
        window_ = *b.build();
        window_.show();
        pump();
        renderer_ = GlRenderer::create(window_.render_handle(), window_.sdl_window(), 1.0f, 200, 100);
        ASSERT_NE(renderer_, nullptr);
    }
    void TearDown() override {
        // The renderer was created on the window's handle, so it goes first, while the window is
        // still open. After a skipped set-up renderer_ is null and reset() does nothing.
        renderer_.reset();
        window_.close();
        OnScreenTest::TearDown();
    }

    // Renders and returns what the window shows once the background marker pixel is there.
    testing::Image frame(std::vector<DrawCommand> commands, Color marker = Color::rgba(1, 2, 3)) {
        // The marker must differ in red or green from that of the frame before: the wait below
        // compares just those two channels, and the old picture would already satisfy an equal
        // marker.
        commands.push_back(cmd::FillRect{marker, Rect{0, 0, 1, 1}});  // drawn last: shows the frame is up
        renderer_->render(commands, 200, 100, true);
        // Holds the latest grab. On a timeout the test is marked as failed but goes on with that
        // grab, or with an empty image if there is none.
        std::optional<testing::Image> img;
        EXPECT_TRUE(testing::pump_until(
            [&] {
                img = testing::grab_window(window_.render_handle());
                return img && img->at(0, 0)[0] == marker.r() && img->at(0, 0)[1] == marker.g();
            },
            pumper()));
        return img.value_or(testing::Image{});
    }
    // Puts the state that text needs in front of the given commands: a black ground over the whole
    // window, then font and colour. The ground has to come first, as it would hide anything drawn
    // before it. Bright pixels then come from the scene alone, which lit() relies on.
    static std::vector<DrawCommand> text(std::string_view family, float size, std::vector<DrawCommand> rest) {
        std::vector<DrawCommand> out = {cmd::FillRect{kBlack, Rect{0, 0, 200, 100}},
                                        cmd::SetFont{false, size, intern_font_family(family)},
                                        cmd::SetTextColor{kWhite}};
        for (auto& c : rest)
            out.push_back(std::move(c));
        return out;
    }
    // Columns [x0, x1) of rows [y0, y1) that hold bright pixels.
    static int lit(const testing::Image& img, int x0, int x1, int y0, int y1) {
        // Red or green above 100 counts, so white, pure red and pure green do, while black and the
        // markers used here, with values up to 9, do not. Blue alone is not counted.
        int n = 0;
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x)
                n += img.at(x, y)[0] > 100 || img.at(x, y)[1] > 100 ? 1 : 0;
        }
        return n;
    }

    // Declared before renderer_, so that it is also destroyed after it.
    Window window_;
    std::unique_ptr<GlRenderer> renderer_;
};

TEST_F(GlRendererOnScreen, ClipStackStencilLevelsBalanceAndExtraPopsAreIgnored) {
    // Two pushes and one pop leave one clip open at the end of the frame: 2 - 1 = 1 for both the
    // stencil level and the stack depth.
    renderer_->render({cmd::PushClipRoundRect{8, Rect{0, 0, 100, 100}},
                       cmd::PushClipRoundRect{4, Rect{10, 10, 50, 50}}, cmd::PopClip{}},
                      200, 100, true);
    EXPECT_EQ(renderer_->stencil_level(), 1);
    EXPECT_EQ(renderer_->clip_depth(), 1u);
    // Clips alone draw nothing, so nothing would be replayed without asking for the whole frame.
    renderer_->invalidate();
    // Two pushes meet three pops. The last pop finds the stack empty and must leave both counters
    // at 0 instead of taking them below it.
    renderer_->render(
        {cmd::PushClipRoundRect{8, Rect{0, 0, 100, 100}}, cmd::PushClipRoundRect{4, Rect{10, 10, 50, 50}},
         cmd::PopClip{}, cmd::PopClip{}, cmd::PopClip{}},
        200, 100, true);
    EXPECT_EQ(renderer_->stencil_level(), 0);
    EXPECT_EQ(renderer_->clip_depth(), 0u);
}

TEST_F(GlRendererOnScreen, ClipOutsideTheViewportHidesEverythingUntilItsPop) {
    // The clip starts at (300, 300), past the 200 × 100 view, so the two do not overlap. An empty
    // overlap has to mean that nothing is drawn, not that no clip applies: the red fill must leave
    // (50, 50) black. The white square after the pop shows that drawing has resumed.
    auto img = frame({cmd::FillRect{kBlack, Rect{1, 0, 199, 100}}, cmd::PushClip{Rect{300, 300, 50, 50}},
                      cmd::FillRect{kRed, Rect{0, 0, 200, 100}}, cmd::PopClip{},
                      cmd::FillRect{kWhite, Rect{150, 50, 10, 10}}});
    EXPECT_EQ(img.at(50, 50)[0], 0);
    EXPECT_EQ(img.at(155, 55)[0], 255);
}

TEST_F(GlRendererOnScreen, MultisampleTargetsAreRebuiltOnlyWhenTheSizeChanges) {
    renderer_->render({}, 200, 100, true);
    const auto built = renderer_->target_rebuilds();
    renderer_->render({}, 200, 100, true);
    EXPECT_EQ(renderer_->target_rebuilds(), built);
    // The window itself keeps its size. The width of 150 passed to render() is what no longer
    // matches the targets and costs one rebuild.
    renderer_->render({}, 150, 100, true);
    EXPECT_EQ(renderer_->target_rebuilds(), built + 1);
}

TEST_F(GlRendererOnScreen, AFrameRedrawsOnlyWhatChangedAndLeavesTheWindowAsAWholeFrameWould) {
    auto scene = [&](Color box, std::string label) {
        return text(
            "DejaVu Sans", 16.0f,
            {cmd::FillRoundedRect{box, Rect{20, 20, 40, 40}, Radii{6, 6, 6, 6}},
             cmd::PushClipRoundRect{10, Rect{90, 10, 100, 80}}, cmd::FillRect{kRed, Rect{90, 10, 100, 80}},
             cmd::DrawText{Rect{95, 40, 90, 30}, std::move(label)}, cmd::PopClip{}});
    };
    frame(scene(kRed, "abc"), Color::rgba(1, 2, 3));
    const auto partial_before = renderer_->partial_frames();
    // The box and the label change; the marker too, so the frame is known to be up.
    const auto direct_before = renderer_->direct_frames();
    const auto partial = frame(scene(kWhite, "abd"), Color::rgba(4, 5, 6));
    EXPECT_EQ(renderer_->partial_frames(), partial_before + 1);
    EXPECT_EQ(renderer_->direct_frames(), direct_before) << "rounded shapes need the multisampled pass";
    // Red has 0 in the green channel and white has 255, so green at the middle of the box, which
    // spans 20 to 60, tells the new colour from the old.
    EXPECT_EQ(partial.at(40, 40)[1], 255) << "the changed box is drawn";

    // After an invalidation the frame is drawn whole: both ways give the same pixels but the marker's.
    renderer_->invalidate();
    const auto whole = frame(scene(kWhite, "abd"), Color::rgba(7, 8, 9));
    // The invalidated frame does not count as partial, so the total stays one above the baseline.
    EXPECT_EQ(renderer_->partial_frames(), partial_before + 1);
    ASSERT_EQ(whole.width, partial.width);
    EXPECT_EQ(testing::differing_pixels(partial, whole, 0), 1u);
}

TEST_F(GlRendererOnScreen, ChangedTextOnWholePixelsIsDrawnWithoutMultisamplingAndLooksAsAWholeFrameWould) {
    // A row of text cells beside a rounded box, whose change needs the multisampled pass.
    auto scene = [&](Color box, std::string label) {
        return text(
            "DejaVu Sans Mono", 14.0f,
            {cmd::FillRect{Color::rgba(30, 40, 50), Rect{100, 40, 80, 20}},
             cmd::PushClip{Rect{100, 40, 80, 20}}, cmd::DrawText{Rect{100, 40, 80, 20}, std::move(label)},
             cmd::PopClip{}, cmd::FillRoundedRect{box, Rect{20, 20, 40, 40}, Radii{6, 6, 6, 6}}});
    };
    // Each step's frame against the same frame drawn whole (both through the multisampled target).
    auto same_as_whole = [&](const testing::Image& drawn, const std::vector<DrawCommand>& commands) {
        // This draws over the window, which afterwards shows the whole frame with the marker 9, 9,
        // 9. The caller's next change is drawn on top of that, and its marker must differ from
        // this one.
        renderer_->invalidate();
        const auto whole = frame(commands, Color::rgba(9, 9, 9));
        return whole.width == drawn.width && testing::differing_pixels(drawn, whole, 0) == 1u;  // the marker
    };
    frame(scene(kRed, "abc"), Color::rgba(1, 2, 3));
    const auto direct = renderer_->direct_frames();
    // Just the label and the marker change from the frame before, and neither has rounded edges,
    // so the frame counts as direct.
    const auto typed = frame(scene(kRed, "abcd"), Color::rgba(4, 5, 6));
    EXPECT_EQ(renderer_->direct_frames(), direct + 1);
    EXPECT_GT(lit(typed, 100, 180, 40, 60), 0);
    EXPECT_TRUE(same_as_whole(typed, scene(kRed, "abcd")));

    // A rounded change goes through the multisampled target, a later typed one straight to the window
    // again: neither shows what the other left behind.
    frame(scene(kWhite, "abcd"), Color::rgba(1, 2, 3));
    // Two frames were drawn since the last count, the whole one inside same_as_whole and the
    // rounded change, and neither of them went direct.
    EXPECT_EQ(renderer_->direct_frames(), direct + 1);
    // Two letters vanish here, so their old pixels must be painted over even though no new glyph
    // covers them.
    const auto erased = frame(scene(kWhite, "ab"), Color::rgba(4, 5, 6));
    EXPECT_EQ(renderer_->direct_frames(), direct + 2);
    EXPECT_TRUE(same_as_whole(erased, scene(kWhite, "ab")));
}

TEST(GlRendererClear, OnlyAnOpaqueRectangleFillingTheAreaFirstMakesItsClearNeedless) {
    // The area spans 10 to 30 on both axes. A fill 25 high ends before row 30, a clip from x = 15
    // loses columns 10 to 14, and a nested clip 15 high loses rows 15 to 29. A clip from 5 to 45
    // holds the area and takes nothing from the fill.
    const Rect area{10, 10, 20, 20};
    const Color half = Color::rgba(255, 0, 0, 128);
    // The answer is true when the first command to touch the area covers all of it with an opaque
    // plain rectangle. Draws that miss the area, state changes and clips already popped do not
    // count against it.
    const struct {
        const char* what;
        std::vector<DrawCommand> commands;
        bool opaque;
    } cases[] = {
        {"an opaque fill over it",
         {cmd::SetTextColor{kWhite}, cmd::FillRect{kBlack, Rect{0, 0, 200, 100}}},
         true},
        {"draws beside it go first",
         {cmd::FillRect{kRed, Rect{100, 0, 50, 50}}, cmd::DrawText{Rect{100, 60, 50, 20}, "x"},
          cmd::FillRect{kBlack, Rect{0, 0, 200, 100}}},
         true},
        {"a clip popped before the fill",
         {cmd::PushClip{Rect{0, 0, 5, 5}}, cmd::PopClip{}, cmd::FillRect{kBlack, Rect{0, 0, 200, 100}}},
         true},
        {"a clip around the fill that holds the area",
         {cmd::PushClip{Rect{5, 5, 40, 40}}, cmd::FillRect{kBlack, Rect{0, 0, 200, 100}}, cmd::PopClip{}},
         true},
        {"nothing drawn", {cmd::SetTextColor{kWhite}}, false},
        {"a translucent fill", {cmd::FillRect{half, Rect{0, 0, 200, 100}}}, false},
        {"a fill short of it", {cmd::FillRect{kBlack, Rect{0, 0, 200, 25}}}, false},
        {"a clip that cuts the fill",
         {cmd::PushClip{Rect{15, 0, 100, 100}}, cmd::FillRect{kBlack, Rect{0, 0, 200, 100}}, cmd::PopClip{}},
         false},
        {"nested clips that cut it",
         {cmd::PushClip{Rect{0, 0, 100, 100}}, cmd::PushClip{Rect{0, 0, 100, 15}},
          cmd::FillRect{kBlack, Rect{0, 0, 200, 100}}},
         false},
        {"a rounded clip",
         {cmd::PushClipRoundRect{4, Rect{0, 0, 100, 100}}, cmd::FillRect{kBlack, Rect{0, 0, 200, 100}}},
         false},
        {"text first",
         {cmd::DrawText{Rect{0, 0, 200, 100}, "x"}, cmd::FillRect{kBlack, Rect{0, 0, 200, 100}}},
         false},
        {"a rounded fill first",
         {cmd::FillRoundedRect{kBlack, Rect{0, 0, 200, 100}, Radii{2, 2, 2, 2}},
          cmd::FillRect{kBlack, Rect{0, 0, 200, 100}}},
         false},
    };
    // A failed case is reported by its text and the loop goes on, so one run shows each row that
    // fails.
    for (const auto& c : cases)
        EXPECT_EQ(GlRenderer::opaque_first(c.commands, area), c.opaque) << c.what;
}

TEST_F(GlRendererOnScreen, ATypedChangeOverATranslucentBackgroundIsClearedFirstInTheWindowsBuffer) {
    // Nothing opaque lies under the text: the window's buffer must be cleared before the background
    // blends into it, or the old glyphs would show through.
    auto scene = [&](std::string label) {
        // At alpha 128 the fill keeps about half of what lies under it: a white glyph pixel left
        // from the old text would still show about 127 in red, so a missing clear shows up in the
        // pixel comparison.
        return std::vector<DrawCommand>{cmd::FillRect{Color::rgba(0, 0, 60, 128), Rect{0, 0, 200, 100}},
                                        cmd::SetFont{false, 14.0f, intern_font_family("DejaVu Sans Mono")},
                                        cmd::SetTextColor{kWhite},
                                        cmd::PushClip{Rect{100, 40, 80, 20}},
                                        cmd::DrawText{Rect{100, 40, 80, 20}, std::move(label)},
                                        cmd::PopClip{}};
    };
    frame(scene("abcd"), Color::rgba(1, 2, 3));
    const auto direct = renderer_->direct_frames();
    const auto erased = frame(scene("ab"), Color::rgba(4, 5, 6));
    // The comparison below speaks for the direct path just when this frame took it, so the test
    // stops otherwise.
    ASSERT_EQ(renderer_->direct_frames(), direct + 1);
    renderer_->invalidate();
    const auto whole = frame(scene("ab"), Color::rgba(9, 9, 9));
    ASSERT_EQ(whole.width, erased.width);
    EXPECT_EQ(testing::differing_pixels(erased, whole, 0), 1u);  // the marker
}

TEST_F(GlRendererOnScreen, SharedImagesUploadOnceAndAFrameWithoutThemFreesTheTexture) {
    // 16 × 16 pixels of 4 bytes make 1024 bytes, the full size of the image. The 10 bytes used at
    // the end fall short of it.
    auto px = std::make_shared<const std::vector<std::uint8_t>>(16 * 16 * 4, 200);
    const std::vector<DrawCommand> with = {cmd::DrawImage{true, 16, 16, 0, 0, 50, 50, px}};
    renderer_->render(with, 200, 100, true);
    const auto uploads = renderer_->texture_uploads();
    renderer_->render(with, 200, 100, true);
    EXPECT_EQ(renderer_->texture_uploads(), uploads);
    EXPECT_TRUE(renderer_->has_cached_frame_texture());
    // A new buffer with the same pixels is a new frame.
    auto copy = std::make_shared<const std::vector<std::uint8_t>>(*px);
    renderer_->render({cmd::DrawImage{true, 16, 16, 0, 0, 50, 50, copy}}, 200, 100, true);
    EXPECT_EQ(renderer_->texture_uploads(), uploads + 1);
    renderer_->render({}, 200, 100, true);
    EXPECT_FALSE(renderer_->has_cached_frame_texture());
    // Short buffers draw nothing and upload nothing.
    renderer_->render(
        {cmd::DrawImage{false, 16, 16, 0, 0, 50, 50, std::make_shared<const std::vector<std::uint8_t>>(10)}},
        200, 100, true);
    EXPECT_EQ(renderer_->texture_uploads(), uploads + 1);
}

TEST_F(GlRendererOnScreen, VideoFramesKeepFourGuardsAndMissingFramesLeaveTheRectangleAlone) {
    auto img = std::make_shared<Nv12Image>();
    img->width = img->height = 8;
    // An 8 × 8 NV12 picture has 64 bytes of luma and 4 rows of 8 interleaved chroma bytes, 32 in
    // all.
    img->y.assign(64, 128);
    img->uv.assign(32, 128);
    int drawn = 0;
    auto cb = std::make_shared<std::function<void()>>([&] { ++drawn; });
    // The cache is global and the callback refers to the local counter, so the entry must be gone
    // before the test returns. The removal with owner 77 at the end does that, and the checks
    // before it are EXPECTs, so a failed one does not skip it.
    Nv12FrameCache::global().put(FrameKey{5, 6}, Nv12CacheEntry{cb, img, 8, 8, 77});
    // The five command lists are equal, yet each render has to draw the video and call back once.
    // Just four guards are held after the five draws.
    for (int i = 0; i < 5; ++i)
        renderer_->render({cmd::DrawNv12Frame{Rect{0, 0, 20, 20}, FrameKey{5, 6}}}, 200, 100, true);
    EXPECT_EQ(drawn, 5);
    EXPECT_EQ(renderer_->nv12_guards(), 4u);

    // No entry has the key 9, 9, so the red drawn before it must stay in place.
    auto shot = frame({cmd::FillRect{kRed, Rect{20, 20, 40, 40}},
                       cmd::DrawNv12Frame{Rect{20, 20, 40, 40}, FrameKey{9, 9}}});
    EXPECT_EQ(shot.at(40, 40)[0], 255);
    // Only the producer that owns an entry removes it.
    Nv12FrameCache::global().remove_if_owner(FrameKey{5, 6}, 1);
    // Owner 1 does not match the 77 stored with the entry, so the entry stays.
    EXPECT_TRUE(Nv12FrameCache::global().get(FrameKey{5, 6}).has_value());
    Nv12FrameCache::global().remove_if_owner(FrameKey{5, 6}, 77);
    EXPECT_FALSE(Nv12FrameCache::global().get(FrameKey{5, 6}).has_value());
}

TEST_F(GlRendererOnScreen, CentredTextWiderThanItsRectangleIsClippedOnBothSides) {
    // The rectangle spans x = 60 to 140. Twelve letters would fit its 80 pixels only at under 7
    // pixels each, far less than a W takes at size 20, so the text overflows. Both edge strips
    // must be lit and everything beyond them dark.
    auto img = frame(text("DejaVu Sans", 20.0f, {cmd::DrawTextEx{1, Rect{60, 30, 80, 40}, "WWWWWWWWWWWW"}}));
    EXPECT_GT(lit(img, 60, 70, 30, 70), 10) << "the text starts left of the rectangle";
    EXPECT_GT(lit(img, 130, 140, 30, 70), 10);
    EXPECT_EQ(lit(img, 1, 60, 0, 100), 0);
    EXPECT_EQ(lit(img, 140, 200, 0, 100), 0);
}

TEST_F(GlRendererOnScreen, CellRunsKeepTheGridAfterWideAndAstralCharactersAndFallBackOnCountMismatch) {
    const float cw = 10.0f;
    // Widths and colours go one per character, not per byte or UTF-16 unit, so the three
    // characters of the first run take three of each. Widths 1, 2, 1 put the last one in cell 3,
    // at x = 30 to 39.
    auto run = [&](std::string s, std::vector<std::uint16_t> widths, std::vector<Color> colors, int y) {
        return cmd::DrawCellRun{cw, Rect{0, y, 200, 20}, std::make_shared<const std::string>(std::move(s)),
                                std::make_shared<const std::vector<std::uint16_t>>(std::move(widths)),
                                std::make_shared<const std::vector<Color>>(std::move(colors))};
    };
    const Color green = Color::rgba(0, 255, 0);
    auto img = frame(text("DejaVu Sans Mono", 12.0f,
                          {// "𠀋" (outside the basic plane) spans cells 1-2; "b" stays in cell 3.
                           run("a\U0002000Bb", {1, 2, 1}, {kWhite, kWhite, green}, 10),
                           // More colours than characters: the whole text in the first colour.
                           run("xy", {1, 1}, {kRed, green, green}, 50)}));
    int green_b = 0, green_elsewhere = 0;
    for (int y = 10; y < 30; ++y) {
        for (int x = 0; x < 60; ++x) {
            const auto* p = img.at(x, y);
            // White is high in red as well, so this test singles out the green letter. Green
            // outside cell 3 would mean that the letter left the grid or that its colour went to
            // another character.
            if (p[1] > 150 && p[0] < 100) (x >= 30 && x < 40 ? green_b : green_elsewhere)++;
        }
    }
    EXPECT_GT(green_b, 5);
    EXPECT_EQ(green_elsewhere, 0);
    int red = 0, other = 0;
    for (int y = 50; y < 70; ++y) {
        for (int x = 0; x < 40; ++x) {
            const auto* p = img.at(x, y);
            if (p[0] > 150 && p[1] < 100) ++red;
            // High green catches both white and green, so it shows any use of a colour other than
            // the first.
            if (p[1] > 150) ++other;
        }
    }
    EXPECT_GT(red, 5);
    EXPECT_EQ(other, 0);
}

TEST_F(GlRendererOnScreen, AColourEmojiDrawsInsideItsTwoCells) {
    auto& shaper = TextShaper::for_thread();
    const TextStyle style{intern_font_family("DejaVu Sans Mono"), 14.0f, false};
    const auto shaped = shaper.shape("\U0001F980", style, 1.0f, false);
    // Shaping tells which face would draw the emoji. Without glyphs there is no face to ask, so
    // the check for an empty result has to come first.
    if (shaped.glyphs.empty() || !FT_HAS_COLOR(shaped.glyphs[0].face->ft()) ||
        FT_IS_SCALABLE(shaped.glyphs[0].face->ft()))
        GTEST_SKIP() << "no colour emoji font of bitmap strikes is installed";
    // Cells 9 wide put the emoji at x = 10 to 27, since 10 + 2 × 9 = 28. The four spaces after it
    // draw nothing, so light from 28 on can come just from the emoji.
    const float cw = 9.0f;
    auto img = frame(text(
        "DejaVu Sans Mono", 14.0f,
        {cmd::DrawCellRun{
            cw, Rect{10, 10, 200, 20}, std::make_shared<const std::string>("\U0001F980    "),
            std::make_shared<const std::vector<std::uint16_t>>(std::vector<std::uint16_t>{2, 1, 1, 1, 1}),
            std::make_shared<const std::vector<Color>>(5, kWhite)}}));
    EXPECT_GT(lit(img, 10, 28, 10, 30), 20) << "the emoji draws nothing";
    EXPECT_EQ(lit(img, 28, 100, 0, 60), 0) << "the emoji draws over the next cells";
    EXPECT_EQ(lit(img, 0, 200, 31, 60), 0) << "the emoji draws below its row";
}

}  // namespace
}  // namespace quarn::ui::platform
