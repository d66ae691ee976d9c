/*
 * Checks SVG rasterizing, SVG tinting and pixel conversion on small inline inputs with results
 * that can be worked out by hand. The rasterizer tests look at sizes and single bytes of the BGRA
 * output, while the tint and conversion tests run tables of input and expected output. None of
 * them needs a display or a fixture.
 */
#include "ui/platform/svg.hpp"

#include <gtest/gtest.h>

namespace quarn::ui::platform {
namespace {

// The span borrows the characters, so the text must outlive the call; the string literals used
// here do.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

constexpr std::string_view kRedSquare =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24"><rect width="12" height="24" fill="#ff0000"/></svg>)";

TEST(RasterizeSvg, SizesAreClampedScaledAndStretched) {
    // A size of 0 is raised to 1 point before scaling, so each side is 1 × 2.0 = 2 pixels.
    auto tiny = rasterize_svg(bytes(kRedSquare), 0, 0, 2.0f);
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->width, 2u);
    EXPECT_EQ(tiny->height, 2u);

    // 24 × 24 into 48 × 24 points: stretched, aspect ratio not kept.
    auto wide = rasterize_svg(bytes(kRedSquare), 48, 24, 1.0f);
    ASSERT_TRUE(wide);
    ASSERT_EQ(wide->width, 48u);
    ASSERT_EQ(wide->height, 24u);
    ASSERT_EQ(wide->pixels.size(), 48u * 24u * 4u);
    // Rows are 48 pixels of 4 bytes: px(20, 10) starts at byte (10 × 48 + 20) × 4 = 2000.
    auto px = [&](int x, int y) { return &wide->pixels[(static_cast<std::size_t>(y) * 48 + x) * 4]; };
    // The left half of the document covers the left 24 pixels; bytes are B, G, R, A.
    EXPECT_EQ(px(20, 10)[2], 255);
    EXPECT_EQ(px(20, 10)[0], 0);
    EXPECT_EQ(px(20, 10)[3], 255);
    // The 12 units of the rectangle stretch to 24 pixels, so x = 30 lies outside it and stays
    // transparent.
    EXPECT_EQ(px(30, 10)[3], 0);

    // 10 points × 1.5 = 15 pixels.
    auto hi = rasterize_svg(bytes(kRedSquare), 10, 10, 1.5f);
    ASSERT_TRUE(hi);
    EXPECT_EQ(hi->width, 15u);
}

TEST(RasterizeSvg, InvalidBytesGiveNone) {
    EXPECT_FALSE(rasterize_svg(bytes("this is not svg"), 10, 10, 1.0f));
    EXPECT_FALSE(rasterize_svg(bytes(""), 10, 10, 1.0f));
}

TEST(RasterizeSvg, DocumentWithOnlyAViewBoxUsesIt) {
    auto r = rasterize_svg(
        bytes(
            R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><rect width="5" height="10" fill="#00ff00"/></svg>)"),
        20, 20, 1.0f);
    ASSERT_TRUE(r);
    // The 10-unit view box fills 20 pixels, so the rectangle covers x from 0 to 9. The first index
    // is the green byte at (5, 5), the second the alpha byte at (15, 5), outside the rectangle.
    EXPECT_EQ(r->pixels[(5 * 20 + 5) * 4 + 1], 255);
    EXPECT_EQ(r->pixels[(5 * 20 + 15) * 4 + 3], 0);
}

TEST(TintSvg, ReplacesPaintAttributesOnly) {
    const std::uint32_t tint = 0xffefab12;  // red 0x12, green 0xab, blue 0xef
    struct Case {
        std::string_view in;
        std::optional<std::string_view> out;
    };
    // No output means that nothing was replaced. "none" is kept in any letter case, names that
    // merely contain "fill" do not match, and neither does a value without its closing quote.
    // Replaced values keep their quote style and the space around the equals sign.
    const Case cases[] = {
        {R"(<path fill="none" stroke="currentColor"/>)", R"(<path fill="none" stroke="#12abef"/>)"},
        {R"(<path fill = 'NONE' />)", std::nullopt},
        {R"(<path fill-opacity="0.5"/>)", std::nullopt},
        {R"(<path fill="red)", std::nullopt},
        {R"(<path data-fill="red" style="fill:red"/>)", std::nullopt},
        {R"x(<g fill="url(#g)"><path stroke='#000'/></g>)x",
         R"(<g fill="#12abef"><path stroke='#12abef'/></g>)"},
        {"fill\n=\"#fff\"", "fill\n=\"#12abef\""},
    };
    for (const auto& c : cases) {
        auto r = tint_svg(c.in, tint);
        if (c.out) {
            ASSERT_TRUE(r) << c.in;
            EXPECT_EQ(*r, *c.out);
        } else {
            EXPECT_FALSE(r) << c.in;
        }
    }
}

TEST(RgbaToBgra, PremultipliesAndDropsPartialPixels) {
    struct Case {
        std::vector<std::uint8_t> in, out;
    };
    // Red 255 at alpha 128 becomes 255 × 128 / 255 = 128 and moves to the third byte. Alpha 0
    // clears all channels, and in the last case the 3 bytes after the first full pixel are
    // dropped.
    const Case cases[] = {
        {{255, 0, 0, 128}, {0, 0, 128, 128}},
        {{10, 20, 30, 255}, {30, 20, 10, 255}},
        {{10, 20, 30, 0}, {0, 0, 0, 0}},
        {{1, 2, 3, 255, 9, 9, 9}, {3, 2, 1, 255}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rgba_to_bgra_premultiplied(c.in), c.out);
}

}  // namespace
}  // namespace quarn::ui::platform
