/*
 * Real fonts of the machine drive these tests of font lookup, shaping, rasterising and the glyph
 * atlas. Lookup turns a family and style into a font file; the shaper of the current thread turns
 * text into positioned glyphs, and the face and glyph index found there are handed to rasterize()
 * for a bitmap. DejaVu Sans, DejaVu Sans Mono and a Noto CJK font have to be installed, while the
 * emoji test skips itself without a suitable font. Expected sizes are mostly loose bounds or
 * comparisons between two results, so they don't hang on exact font metrics. ft2build.h has to
 * come before FT_FREETYPE_H, because it defines that macro.
 */
#include <ft2build.h>
#include <gtest/gtest.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "ui/draw_context.hpp"
#include "ui/platform/fonts.hpp"
#include "ui/platform/glyph_atlas.hpp"

namespace quarn::ui::platform {
namespace {

using quarn::ui::ui_font;

TEST(FontCandidates, FamilyAndInterfaceFontOrders) {
    auto mono = font_candidates("Menlo", true);
    // Stops the test before the indexing below could read past the end of a short list.
    ASSERT_GE(mono.size(), 2u);
    EXPECT_EQ(mono[0], "Menlo-Bold");
    EXPECT_EQ(mono[1], "Menlo");
    EXPECT_EQ(mono.back(), "Helvetica");
    EXPECT_EQ(mono.size(), 12u);

    auto ui = font_candidates(std::nullopt, false);
    ASSERT_EQ(ui.size(), 2u);
    EXPECT_EQ(ui[0], ui_font());
    EXPECT_EQ(ui[1], "Helvetica");
    auto ui_bold = font_candidates(std::nullopt, true);
    // In bold, the bold form of a name comes ahead of the plain one, so the two interface names
    // above become four entries and Helvetica's bold form lands at index 2.
    ASSERT_EQ(ui_bold.size(), 4u);
    EXPECT_EQ(ui_bold[0], std::string(ui_font()) + "-Bold");
    EXPECT_EQ(ui_bold[2], "Helvetica-Bold");
}

TEST(FontFiles, NamedFamilyMatchesOnlyThatFamilyAndBoldNeedsABoldFace) {
    auto regular = find_font_file("DejaVu Sans Mono");
    ASSERT_TRUE(regular.has_value());
    EXPECT_FALSE(regular->bold);
    auto bold = find_font_file("DejaVu Sans Mono-Bold");
    ASSERT_TRUE(bold.has_value());
    EXPECT_TRUE(bold->bold);
    // The paths must differ as well: the regular file merely flagged as bold would pass the check
    // above but not this one.
    EXPECT_NE(bold->path, regular->path);
    // The lookup by name substitutes nothing and reports an unknown family as empty. Falling back
    // to another family is the work of resolve_font, tested below.
    EXPECT_FALSE(find_font_file("No Such Family Anywhere").has_value());
}

// Fonts missing here fall back to the faces the setup installs, whatever fontconfig's generic names
// would pick once other fonts are installed.
TEST(FontFiles, MissingFamiliesFallBackToTheInstalledStandIns) {
    const auto ui = resolve_font(std::nullopt, false);
    ASSERT_TRUE(ui.has_value());
    EXPECT_EQ(ui->family, "DejaVu Sans");
    const auto ui_bold = resolve_font(std::nullopt, true);
    ASSERT_TRUE(ui_bold.has_value());
    EXPECT_EQ(ui_bold->family, "DejaVu Sans");
    EXPECT_TRUE(ui_bold->bold);
    // A named family that is absent ends at the monospaced face, whereas asking for no family at
    // all, as above, ends at the proportional one.
    const auto mono = resolve_font("No Such Mono Anywhere", false);
    ASSERT_TRUE(mono.has_value());
    EXPECT_EQ(mono->family, "DejaVu Sans Mono");
}

// Italic takes the family's own slanted face; a family without one is slanted when rasterised, with
// the upright advances.
TEST(FontFiles, ItalicUsesTheSlantedFaceOrSlantsTheUprightOne) {
    const auto upright = resolve_font("DejaVu Sans Mono", false);
    const auto italic = resolve_font("DejaVu Sans Mono", false, true);
    const auto bold_italic = resolve_font("DejaVu Sans Mono", true, true);
    // All three optionals are dereferenced from here on, so an empty one has to end the test.
    ASSERT_TRUE(upright && italic && bold_italic);
    EXPECT_FALSE(upright->italic);
    EXPECT_TRUE(italic->italic);
    // italic and oblique are told apart: italic with oblique unset means that the file itself
    // holds slanted glyphs, and oblique means that the slant is applied when rasterising.
    EXPECT_FALSE(italic->oblique);
    EXPECT_NE(italic->path, upright->path);
    EXPECT_TRUE(bold_italic->italic && bold_italic->bold);
    EXPECT_NE(bold_italic->path, italic->path);

    const auto* cjk_mono = "Noto Sans Mono CJK SC";
    const auto plain = resolve_font(cjk_mono, false);
    const auto slanted = resolve_font(cjk_mono, false, true);
    ASSERT_TRUE(plain && slanted);
    // This family has no slanted file, so both requests lead to the same path and only the oblique
    // flag separates them.
    EXPECT_EQ(slanted->path, plain->path);
    EXPECT_TRUE(slanted->oblique);

    auto& shaper = TextShaper::for_thread();
    const auto family = quarn::ui::intern_font_family(cjk_mono);
    TextStyle regular{family, 24.0f, false, false};
    TextStyle oblique{family, 24.0f, false, true};
    // A vertical bar is little more than one upright stroke, so a slant shows directly as a wider
    // bitmap.
    ShapedLine a = shaper.shape("|", regular);
    ShapedLine b = shaper.shape("|", oblique);
    ASSERT_EQ(a.glyphs.size(), 1u);
    ASSERT_EQ(b.glyphs.size(), 1u);
    // Both styles come from one file, so the differing pointers show that the slant is part of a
    // face's identity. Were the face shared, a glyph could not be rasterised upright for one style
    // and slanted for the other from the face and index alone.
    EXPECT_NE(a.glyphs[0].face, b.glyphs[0].face);
    EXPECT_EQ(a.width, b.width);
    GlyphBitmap ga = shaper.rasterize(a.glyphs[0].face, a.glyphs[0].glyph, 0.0f);
    GlyphBitmap gb = shaper.rasterize(b.glyphs[0].face, b.glyphs[0].glyph, 0.0f);
    // The slanted bar leans right: its bitmap is wider than the upright one.
    EXPECT_GT(gb.width, ga.width);
}

TEST(Measure, EmptyGivesZerosAndHeightIsAscentPlusDescent) {
    auto& shaper = TextShaper::for_thread();
    TextStyle style{quarn::ui::intern_font_family("DejaVu Sans Mono"), 13.0f, false};
    // Empty text measures zero in height too, not one line's height, so a caller that needs the
    // height of an empty line has to measure some text.
    auto [w0, h0, d0] = shaper.measure("", style);
    EXPECT_EQ(w0, 0.0f);
    EXPECT_EQ(h0, 0.0f);
    EXPECT_EQ(d0, 0.0f);
    auto [w, h, d] = shaper.measure("Hello", style);
    EXPECT_GT(w, 20.0f);
    EXPECT_GT(h, 10.0f);
    EXPECT_GT(d, 0.0f);
    EXPECT_LE(d, h);
    // Monospace: ten characters are ten times one.
    auto [w1, h1, d1] = shaper.measure("M", style);
    auto [w10, h10, d10] = shaper.measure("MMMMMMMMMM", style);
    EXPECT_NEAR(w10, 10 * w1, 0.01f);
    // A bigger size measures wider; bold comes from another face.
    auto [wb, hb, db] = shaper.measure("Hello", TextStyle{style.family, 26.0f, false});
    // Doubling the size from 13 to 26 should double the width; the tolerance of one point leaves
    // room for rounded advances.
    EXPECT_NEAR(wb, 2 * w, 1.0f);
}

// Guards against state carried from one shape() call to the next on the same shaper, such as a
// face left at the previous size, scale or slant.
TEST(Measure, StylesInTurnMeasureAsEachOneAlone) {
    // Each style, family, size and scale measured on a fresh thread, then all of them in turn on one.
    const auto mono = quarn::ui::intern_font_family("DejaVu Sans Mono");
    const auto sans = quarn::ui::intern_font_family("DejaVu Sans");
    // Neighbouring entries differ in family, weight, slant, size or scale, so a setting that is
    // not renewed between two calls shows up as a wrong width.
    const std::vector<std::pair<TextStyle, float>> styles = {
        {TextStyle{mono, 13.0f, false}, 1.0f},         {TextStyle{sans, 13.0f, true}, 1.0f},
        {TextStyle{sans, 13.0f, false, true}, 1.0f},   {TextStyle{sans, 13.0f, false}, 1.0f},
        {TextStyle{std::nullopt, 13.0f, false}, 1.0f}, {TextStyle{sans, 20.0f, false}, 1.0f},
        {TextStyle{sans, 13.0f, false}, 2.0f}};
    std::vector<float> alone;
    for (const auto& [style, scale] : styles)
        std::thread([&] {
            // for_thread() on a new thread gives a shaper that has not yet seen the other styles.
            // Joining at once keeps the results in the order of styles and means that alone needs
            // no lock.
            alone.push_back(TextShaper::for_thread().shape("Wide Hello", style, scale).width);
        }).join();
    auto& shaper = TextShaper::for_thread();
    // The second round also covers the step from the last style back to the first, and meets
    // styles which this shaper has already used.
    for (int round = 0; round < 2; ++round)
        for (std::size_t i = 0; i < styles.size(); ++i)
            EXPECT_EQ(shaper.shape("Wide Hello", styles[i].first, styles[i].second).width, alone[i]) << i;
}

TEST(Shape, MissingGlyphsComeFromAFallbackFontAndKeepTheirCluster) {
    auto& shaper = TextShaper::for_thread();
    TextStyle style{quarn::ui::intern_font_family("DejaVu Sans Mono"), 16.0f, false};
    // Three characters in five bytes of UTF-8. Clusters count characters, not bytes, so the b
    // below has cluster 2 rather than 4.
    ShapedLine line = shaper.shape("a中b", style);
    ASSERT_EQ(line.glyphs.size(), 3u);
    EXPECT_EQ(line.char_count, 3u);
    // Faces are compared by pointer: glyphs which the style's own font can supply carry exactly
    // the face that primary() returns.
    FontFace* primary = shaper.primary(style);
    EXPECT_EQ(line.glyphs[0].face, primary);
    EXPECT_NE(line.glyphs[1].face, primary);
    EXPECT_NE(line.glyphs[1].glyph, 0u) << "CJK character should not be a missing-glyph box";
    EXPECT_NE(line.glyphs[1].face->file().family.find("CJK"), std::string::npos)
        << line.glyphs[1].face->file().family;
    EXPECT_EQ(line.glyphs[2].face, primary);
    EXPECT_EQ(line.glyphs[1].cluster, 1u);
    EXPECT_EQ(line.glyphs[2].cluster, 2u);
    // The wide character advances about twice a Latin cell.
    float cell = line.glyphs[1].x - line.glyphs[0].x;
    // The distance between neighbouring glyph origins is the advance of the left one.
    float wide = line.glyphs[2].x - line.glyphs[1].x;
    EXPECT_GT(wide, 1.5f * cell);
}

TEST(Shape, LigatureSwitchKeepsOneGlyphPerCharacter) {
    auto& shaper = TextShaper::for_thread();
    TextStyle style{quarn::ui::intern_font_family("DejaVu Sans"), 16.0f, false};
    // The last argument turns ligatures off; with them on, a font may draw ffi as a single glyph,
    // and glyphs would no longer match characters one to one. In the next check the literal is
    // split after \xff because the hex escape would otherwise take the b as a further digit.
    EXPECT_EQ(shaper.shape("ffi", style, 1.0f, false).glyphs.size(), 3u);
    // Invalid UTF-8 becomes a replacement character, not a failure.
    EXPECT_EQ(shaper
                  .shape(std::string("a\xff"
                                     "b"),
                         style)
                  .char_count,
              3u);
}

TEST(Shape, UnknownFamilyStillFindsAFontThroughTheCandidates) {
    auto& shaper = TextShaper::for_thread();
    EXPECT_NE(shaper.primary(TextStyle{quarn::ui::intern_font_family("No Such Family"), 12.0f, true}),
              nullptr);
    EXPECT_NE(shaper.primary(TextStyle{std::nullopt, 12.0f, false}), nullptr);
    // A size of zero has no face even though the family resolves, so callers must be ready for a
    // null result.
    EXPECT_EQ(shaper.primary(TextStyle{std::nullopt, 0.0f, false}), nullptr);
}

TEST(Rasterize, GlyphHasCoverageAndSubpixelShiftMovesIt) {
    auto& shaper = TextShaper::for_thread();
    TextStyle style{quarn::ui::intern_font_family("DejaVu Sans Mono"), 20.0f, false};
    ShapedLine line = shaper.shape("I", style);
    ASSERT_EQ(line.glyphs.size(), 1u);
    GlyphBitmap a = shaper.rasterize(line.glyphs[0].face, line.glyphs[0].glyph, 0.0f);
    GlyphBitmap b = shaper.rasterize(line.glyphs[0].face, line.glyphs[0].glyph, 0.5f);
    ASSERT_GT(a.width, 0);
    ASSERT_GT(a.height, 10);
    EXPECT_GT(a.top, 10);
    // Half a pixel of shift spreads the stem's edges over other pixels, so the same glyph needs a
    // separate bitmap for a different subpixel position.
    EXPECT_NE(a.coverage, b.coverage);
}

TEST(Rasterize, AColourEmojiIsScaledToTheTextSizeAndAdvancesAsMuch) {
    auto& shaper = TextShaper::for_thread();
    TextStyle style{quarn::ui::intern_font_family("DejaVu Sans Mono"), 14.0f, false};
    ShapedLine line = shaper.shape("\U0001F980x", style, 1.0f, false);
    ASSERT_EQ(line.glyphs.size(), 2u);
    const ShapedGlyph& emoji = line.glyphs[0];
    // The scaling under test applies only to fixed-size colour bitmaps. The test is skipped when
    // the character stayed with the text font, when the fallback face has no colour, or when it
    // has outlines that scale by themselves.
    if (emoji.face == shaper.primary(style) || !FT_HAS_COLOR(emoji.face->ft()) ||
        FT_IS_SCALABLE(emoji.face->ft()))
        GTEST_SKIP() << "no colour emoji font of bitmap strikes is installed";
    // Its strike is far larger than the text (a 136-pixel bitmap): drawn at the text's size.
    GlyphBitmap bitmap = shaper.rasterize(emoji.face, emoji.glyph, 0.0f);
    EXPECT_GT(bitmap.width, 8);
    EXPECT_LE(bitmap.width, 16);
    EXPECT_LE(bitmap.height, 16);
    EXPECT_LE(bitmap.top, 16);
    // Scaling down averages many pixels into one; some pixel must stay clearly visible, so a
    // bitmap of the right size that is nearly blank fails.
    EXPECT_GT(*std::max_element(bitmap.coverage.begin(), bitmap.coverage.end()), 100);
    // The next character follows at about two cells of a 14-point monospaced font, not 136 pixels on.
    EXPECT_GT(line.glyphs[1].x, 8.0f);
    EXPECT_LT(line.glyphs[1].x, 20.0f);
}

TEST(GlyphAtlas, PacksGlyphsWithoutOverlapAndReportsFullAndDirtyRows) {
    GlyphAtlas atlas(64);
    // One buffer serves for every insertion: 10 × 12 pixels of the constant 200, a value that is
    // easy to find again in the atlas.
    std::vector<std::uint8_t> cov(10 * 12, 200);
    std::vector<AtlasEntry> placed;
    for (std::uint32_t g = 0; g < 100; ++g) {
        auto e = atlas.insert({1, g, 0}, 10, 12, 0, 0, cov.data());
        // An empty result means that the atlas has no room left. It ends the loop and is not an
        // error.
        if (!e) break;
        placed.push_back(*e);
    }
    // Even without padding, only 6 columns by 5 rows of 10 × 12 glyphs fit into 64 × 64, which
    // makes 30. The lower bound catches an atlas that gives up early and keeps placed[3] below in
    // range.
    ASSERT_GT(placed.size(), 10u);
    ASSERT_LT(placed.size(), 100u);  // 64 × 64 cannot hold 100 padded glyphs
    for (std::size_t i = 0; i < placed.size(); ++i) {
        for (std::size_t j = i + 1; j < placed.size(); ++j) {
            const auto& a = placed[i];
            const auto& b = placed[j];
            // Edges are half-open: a glyph ending at x = 10 and another starting at x = 10 touch
            // but don't overlap.
            bool overlap =
                a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
            EXPECT_FALSE(overlap) << i << " " << j;
        }
    }
    // Pixels are stored row by row, 64 to a row, so y * 64 + x is the glyph's top left pixel.
    EXPECT_EQ(atlas.pixels()[placed[3].y * 64 + placed[3].x], 200);
    auto rows = atlas.take_dirty_rows();
    EXPECT_EQ(rows.first, 0);
    EXPECT_GT(rows.second, 12);
    // Taking the rows also resets them. With nothing inserted since the call above, both calls
    // return an empty range, in which first equals second.
    EXPECT_EQ(atlas.take_dirty_rows().first, atlas.take_dirty_rows().second);
    ASSERT_NE(atlas.find({1, 0, 0}), nullptr);
    atlas.clear();
    EXPECT_EQ(atlas.find({1, 0, 0}), nullptr);
    // Blank glyphs (spaces) are remembered without taking room.
    auto blank = atlas.insert({1, 7, 0}, 0, 0, 0, 0, nullptr);
    // A blank glyph still yields an entry, which sets it apart from a full atlas. With a size of
    // zero the coverage pointer may be null.
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->width, 0);
}

}  // namespace
}  // namespace quarn::ui::platform
