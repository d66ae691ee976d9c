/*
 * Checks that drawing calls on a DrawContext turn into the expected command list, and that text
 * measurement and the interface font setting behave. The recording tests pass a paint callback to
 * a shared helper, which runs it on a new context and returns the finished list for comparison by
 * value. Text widths come from a fixed-advance measurer, so the expected numbers can be worked out
 * by hand. The cursor overlay painter and the interface font are process-wide settings, so the
 * tests that change them put them back before they end.
 */
#include "ui/draw_context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "print.hpp"

namespace quarn::ui {
namespace {

// Records the font of every measurement.
class SpyMeasurer final : public TextMeasurer {
public:
    // Stores the font before forwarding, so the list gains one entry per call that reaches the
    // measurer while the caller still gets real fixed-advance numbers.
    TextMetrics measure(std::string_view text, const FontSpec& font) override {
        fonts.push_back(font);
        return inner.measure(text, font);
    }
    std::vector<FontSpec> fonts;
    FixedAdvanceTextMeasurer inner;
};

// Finishing consumes the context, hence the move. The scale of 2 is visible in results: a tinted
// SVG command carries it.
std::vector<DrawCommand> record(const std::function<void(DrawContext&)>& paint) {
    auto ctx = DrawContext::begin_recording(2.0f, std::make_shared<FixedAdvanceTextMeasurer>());
    paint(*ctx);
    return std::move(*ctx).finish_recording();
}

TEST(DrawContext, RecordsCommandsInCallOrder) {
    static const std::string_view mono = intern_font_family("Mono");
    // Sixteen bytes fill the 2 by 2 image drawn below at four bytes per pixel.
    const auto pixels = std::make_shared<const std::vector<std::uint8_t>>(16, 0xff);
    const PointF line[] = {{0, 0}, {10, 5}};
    const GradientStop stops[] = {{0.0f, Color{0xff0000ff}}, {1.0f, Color{0xffff0000}}};
    const auto commands = record([&](DrawContext& ctx) {
        // A bool as third argument selects bold only, while a FontStyle can set bold and italic
        // separately. The three calls must therefore record (bold, italic) as (true, false),
        // (false, true) and (true, true).
        ctx.set_font(mono, 14.0f, true);
        ctx.set_font(mono, 14.0f, quarn::ui::FontStyle::Italic);
        ctx.set_font(mono, 14.0f, quarn::ui::FontStyle::BoldItalic);
        ctx.set_text_color(Color{0xffffffff});
        ctx.fill_rect({1, 2, 3, 4}, Color{0xff333333});
        // A single radius is recorded as four equal corners, here {6, 6, 6, 6}. The _ex form below
        // passes each corner itself, whereas the rounded clip keeps its one radius.
        ctx.fill_rounded_rect({0, 0, 20, 10}, 6, Color{1});
        ctx.stroke_rounded_rect_ex({0, 0, 20, 10}, {1, 2, 3, 4}, Color{2});
        ctx.draw_line(0, 0, 5, 5, Color{3});
        ctx.fill_circle(5, 5, 4, Color{4});
        ctx.stroke_arc(5, 5, 4, 0.0f, 90.0f, Color{5});
        ctx.stroke_polyline(line, Color{6}, 2.0f, LineDash{4, 2, 0});
        ctx.fill_polygon(line, Color{7});
        ctx.push_clip_round_rect({0, 0, 50, 50}, 4);
        ctx.draw_text_ex("hi", {0, 0, 50, 20}, 1);
        ctx.draw_text_run("run", {0, 20, 50, 20}, Color{8});
        ctx.pop_clip();
        ctx.fill_radial_gradient({0, 0, 8, 8}, stops);
        ctx.draw_image_shared(pixels, 2, 2, 0, 0, 4, 4);
        ctx.draw_svg_tint("<svg/>", {0, 0, 16, 16}, Color{9});
        ctx.draw_nv12_frame({0, 0, 64, 36}, FrameKey{1, 2});
    });
    const std::vector<DrawCommand> expected = {
        cmd::SetFont{true, 14.0f, mono},
        cmd::SetFont{false, 14.0f, mono, true},
        cmd::SetFont{true, 14.0f, mono, true},
        cmd::SetTextColor{Color{0xffffffff}},
        cmd::FillRect{Color{0xff333333}, {1, 2, 3, 4}},
        cmd::FillRoundedRect{Color{1}, {0, 0, 20, 10}, {6, 6, 6, 6}},
        cmd::StrokeRoundedRect{Color{2}, {0, 0, 20, 10}, {1, 2, 3, 4}},
        cmd::DrawLine{0, 0, 5, 5, Color{3}},
        cmd::FillCircle{5, 5, 4, Color{4}},
        cmd::StrokeArc{5, 5, 4, 0.0f, 90.0f, Color{5}},
        cmd::StrokePolyline{Color{6}, 2.0f, LineDash{4, 2, 0}, {{0, 0}, {10, 5}}},
        cmd::FillPolygon{Color{7}, {{0, 0}, {10, 5}}},
        cmd::PushClipRoundRect{4, {0, 0, 50, 50}},
        cmd::DrawTextEx{1, {0, 0, 50, 20}, "hi"},
        cmd::DrawTextRun{Color{8}, {0, 20, 50, 20}, "run"},
        cmd::PopClip{},
        cmd::FillRadialGradient{{0, 0, 8, 8}, {{0.0f, Color{0xff0000ff}}, {1.0f, Color{0xffff0000}}}},
        cmd::DrawImage{true, 2, 2, 0, 0, 4, 4, pixels},  // same buffer, not a copy
        cmd::DrawSvgTint{Color{9}, 2.0f, {0, 0, 16, 16}, "<svg/>"},
        cmd::DrawNv12Frame{{0, 0, 64, 36}, FrameKey{1, 2}},
    };
    // Must be fatal, because the loop indexes both lists by the expected length.
    ASSERT_EQ(commands.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(commands[i], expected[i]) << i << ": " << debug_string(commands[i]);
    }
}

TEST(DrawContext, DrawTextPlacesTheBaseline) {
    // 12 pt fixed-advance font: width 6 per character, height 15, descent 3.
    const auto commands = record([](DrawContext& ctx) {
        // Empty strings record nothing in any of these four text calls, so "abc" leaves the only
        // command.
        ctx.draw_text("", 10, 20);
        ctx.draw_text("abc", 10, 20);
        ctx.draw_text_centered("", {0, 0, 5, 5});
        ctx.draw_text_ex("", {0, 0, 5, 5}, 0);
        ctx.draw_text_run("", {0, 0, 5, 5}, Color{1});
    });
    ASSERT_EQ(commands.size(), 1u);
    // The y passed in is the baseline, and the recorded rectangle starts at its top: 20 - 15 + 3 =
    // 8. The width is 3 characters times 6 = 18.
    EXPECT_EQ(commands[0], DrawCommand(cmd::DrawText{{10, 20 - 15 + 3, 18, 15}, "abc"}));
}

TEST(DrawContext, PolylineNeedsTwoPoints) {
    const PointF one[] = {{1, 1}};
    const auto commands =
        record([&](DrawContext& ctx) { ctx.stroke_polyline(one, Color{1}, 1.0f, std::nullopt); });
    EXPECT_TRUE(commands.empty());
}

TEST(DrawContext, MeasuresWithTheCurrentFont) {
    // The test keeps its own shared pointer so it can read the recorded fonts after handing the
    // measurer to the context.
    auto spy = std::make_shared<SpyMeasurer>();
    auto ctx = DrawContext::begin_recording(1.0f, spy);
    ctx->set_font(std::nullopt, 13.0f, true);
    const auto m = ctx->measure_text("ab");
    ASSERT_EQ(spy->fonts.size(), 1u);
    EXPECT_EQ(spy->fonts[0], (FontSpec{std::nullopt, 13.0f, true}));
    // Half the font size per character, times 1.1 for bold: 2 * 6.5 * 1.1 = 14.3.
    EXPECT_FLOAT_EQ(m.width, 2 * 0.5f * 13.0f * 1.1f);
    EXPECT_EQ(ctx->measure_text(""), TextMetrics{});  // empty text never reaches the measurer
    EXPECT_EQ(spy->fonts.size(), 1u);
}

TEST(DrawContext, MeasuringContextDrawsNothingButMeasures) {
    auto ctx = DrawContext::new_measuring(std::make_shared<FixedAdvanceTextMeasurer>());
    EXPECT_FALSE(ctx.is_recording());
    EXPECT_EQ(ctx.scale(), 1.0f);
    EXPECT_EQ(ctx.font(), (FontSpec{std::nullopt, 12.0f, false}));
    EXPECT_EQ(ctx.text_color(), Color{0xff000000});
    const PointF pts[] = {{0, 0}, {1, 1}, {2, 0}};
    // Font and text colour are still tracked without recording. The new size drives the width
    // checked below: 4 * 0.5 * 20 = 40, with no bold factor.
    ctx.set_font(std::nullopt, 20.0f, false);
    ctx.set_text_color(Color{0xff00ff00});
    ctx.fill_rect({0, 0, 5, 5}, Color{1});
    ctx.fill_polygon(pts, Color{1});
    ctx.stroke_polyline(pts, Color{1}, 1.0f, std::nullopt);
    ctx.draw_text("x", 1, 1);
    ctx.push_clip({0, 0, 1, 1});
    ctx.push_command(cmd::RegionEnd{});
    ctx.draw_image_shared(nullptr, 1, 1, 0, 0, 1, 1);
    EXPECT_TRUE(ctx.commands().empty());
    EXPECT_EQ(ctx.text_color(), Color{0xff00ff00});
    EXPECT_FLOAT_EQ(ctx.measure_text("abcd").width, 40.0f);
    EXPECT_TRUE(std::move(ctx).finish_recording().empty());
}

TEST(DrawContext, CursorOverlayOnlyForFramesOfTheTargetSize) {
    std::vector<Rect> calls;
    set_cursor_overlay_painter(
        [&](DrawContext& ctx, const CursorOverlayTarget& t, Rect dest, int iw, int ih) {
            // The painter receives the destination rectangle of the image, not the size of the
            // frame.
            calls.push_back(dest);
            // Marked non-cacheable to tell it apart from the images recorded by draw_image_shared,
            // which are cacheable.
            ctx.push_command(cmd::DrawImage{false, 1, 1, dest.x, dest.y, 1, 1, nullptr});
        });
    const auto commands = record([](DrawContext& ctx) {
        ctx.draw_image_shared(nullptr, 1920, 1080, 0, 0, 960, 540);  // no overlay target yet
        ctx.cursor_overlay = CursorOverlayTarget{7, 1920, 1080};
        ctx.draw_image_shared(nullptr, 1280, 720, 0, 0, 960, 540);  // other frame size
        ctx.draw_image_shared(nullptr, 1920, 1080, 5, 6, 960, 540);
        ctx.cursor_overlay.reset();
    });
    // The painter captures the local list by reference, so it must be removed before this test
    // returns.
    set_cursor_overlay_painter(nullptr);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (Rect{5, 6, 960, 540}));
    // Three frames plus one overlay. The overlay sits at index 3, right after the matching frame,
    // so it is painted on top of it.
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_FALSE(std::get<cmd::DrawImage>(commands[3]).cacheable);
}

TEST(UiFont, TrimsAndKeepsEarlierNamesValid) {
    const std::string_view before = ui_font();
    EXPECT_EQ(before, "San Francisco");
    // A name of only blanks is ignored and the current font stays.
    set_ui_font("   ");
    EXPECT_EQ(ui_font(), "San Francisco");
    std::string name = "  Noto Sans  ";
    set_ui_font(name);
    // Overwriting the caller's string must not change the setting, which shows the name was
    // copied.
    name.assign("overwritten");
    EXPECT_EQ(ui_font(), "Noto Sans");
    set_ui_font("DejaVu Sans");
    EXPECT_EQ(before, "San Francisco");
    // Equal data pointers, not just equal text: interning the same name again returns the same
    // storage, even from a temporary string.
    EXPECT_EQ(intern_font_family("Noto Sans").data(), intern_font_family(std::string("Noto Sans")).data());
    // Restores the name that the first check of this test expects, since the setting outlives the
    // test.
    set_ui_font("San Francisco");
}

}  // namespace
}  // namespace quarn::ui
