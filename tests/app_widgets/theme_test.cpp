/*
 * Checks the theme code against literal expected values: the colour tables, name conversions,
 * syntax colours, drawing helpers and server palette. The hex helper turns written colours into
 * Color values, and the first test pins its parsing against plain numbers, because the other
 * colour checks rely on it. Drawing is recorded and compared as command values, so no display is
 * needed. The last test runs Python as an independent reference for the hash, so QUARN_PYTHON3 has
 * to name a working interpreter.
 */
#include "app/widgets/theme/theme.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "app/widgets/theme/draw_utils.hpp"
#include "app/widgets/theme/highlight_style.hpp"
#include "app_widgets/support/programs.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::widgets {
namespace {

using T = WindowThemeConfig;
using M = ThemeModeConfig;
using S = HighlightStyle;

Color hex(const char* s) {
    return hex_to_color(s);
}

TEST(Theme, HexLiteralsParseToOpaqueColours) {
    EXPECT_EQ(hex("#0a1b2c"), Color::rgba(0x0a, 0x1b, 0x2c, 0xff));
    // A second # is skipped as well, so the six digits behind it still fall into the right pairs.
    EXPECT_EQ(hex("##ffffff"), Color::rgba(255, 255, 255, 255));
    EXPECT_EQ(hex("#zz8000"), Color::rgba(0, 0x80, 0, 0xff)) << "a pair that does not parse gives 0";
    // Pairs that are missing count as 0 too: only red is given here, and alpha stays 0xff.
    EXPECT_EQ(hex("#12"), Color::rgba(0x12, 0, 0, 0xff));
}

// Cells read off the published tables, spread over every palette, both modes and both ends of the
// field list, so that a shifted row or column shows.
TEST(Theme, ColourTablesHoldThePublishedValues) {
    struct Cell {
        M mode;
        T theme;
        // A pointer to member lets each row pick its own field, so one loop can check cells from
        // different columns.
        Color ThemeColors::*field;
        const char* value;
    };
    const Cell cells[] = {
        {M::Light, T::Amber, &ThemeColors::bg, "#f7faff"},
        {M::Light, T::Amber, &ThemeColors::info, "#2d6b9e"},
        {M::Light, T::Frost, &ThemeColors::border_strong, "#9cb3c4"},
        {M::Light, T::Aurora, &ThemeColors::text_on_accent, "#1e1a13"},
        {M::Light, T::Nebula, &ThemeColors::accent, "#7c3aed"},
        {M::Light, T::Anime, &ThemeColors::hover, "#ffd9e4"},
        {M::Light, T::Cosmos, &ThemeColors::border_strong, "#6f95ff"},
        {M::Light, T::Cyber, &ThemeColors::success, "#0d9e6d"},
        {M::Light, T::Inkpaint, &ThemeColors::accent_strong, "#8a2e29"},
        {M::Light, T::Inkpaint, &ThemeColors::info, "#3d6b8a"},
        {M::Dark, T::Amber, &ThemeColors::bg, "#071017"},
        {M::Dark, T::Amber, &ThemeColors::info, "#43d56f"},
        {M::Dark, T::Frost, &ThemeColors::accent, "#7ab5e0"},
        {M::Dark, T::Aurora, &ThemeColors::border, "#494634"},
        {M::Dark, T::Nebula, &ThemeColors::success, "#62e44b"},
        {M::Dark, T::Anime, &ThemeColors::text_secondary, "#c0a8d0"},
        {M::Dark, T::Cosmos, &ThemeColors::accent_subtle, "#101f47"},
        {M::Dark, T::Cyber, &ThemeColors::warning, "#ffc94d"},
        {M::Dark, T::Inkpaint, &ThemeColors::bg_sunken, "#131110"},
        {M::Dark, T::Inkpaint, &ThemeColors::info, "#6b9fc0"},
    };
    for (const auto& c : cells) {
        const auto colors = ThemeColors::for_mode(c.mode, c.theme);
        // Member access binds tighter than .*, so this reads the field that c.field points to,
        // without brackets.
        EXPECT_EQ(colors.*c.field, hex(c.value))
            << window_theme_name(c.theme) << " " << theme_mode_name(c.mode);
        // The record has to carry its palette and mode: highlight_style_color gets nothing else to
        // choose a syntax colour by.
        EXPECT_EQ(colors.theme, c.theme);
        EXPECT_EQ(colors.is_dark, c.mode == M::Dark);
    }
}

TEST(Theme, SystemModeIsTheLightTableAndDarkTextOnAccentIsTheBackground) {
    // The cast takes the palettes to be numbered 0 to 7; one added after them is not covered until
    // this bound is raised.
    for (int t = 0; t < 8; ++t) {
        const auto theme = static_cast<T>(t);
        EXPECT_EQ(ThemeColors::for_mode(M::System, theme), ThemeColors::for_mode(M::Light, theme));
        const auto dark = ThemeColors::for_mode(M::Dark, theme);
        EXPECT_EQ(dark.text_on_accent, dark.bg);
        // The lookup returns an optional, so a name that is not found fails the comparison as
        // surely as a wrong palette.
        EXPECT_EQ(window_theme_from_name(window_theme_name(theme)), theme);
    }
    EXPECT_EQ(window_theme_name(T::Inkpaint), "Inkpaint");
    EXPECT_EQ(theme_mode_from_name("dark"), M::Dark);
    EXPECT_FALSE(window_theme_from_name("amber").has_value()) << "names are case-sensitive";
}

TEST(Theme, CaptureNamesMapByFirstMatchingPrefix) {
    const std::pair<const char*, S> cases[] = {
        {"comment.todo.x", S::CommentSpecial},
        {"comment.doc", S::Comment},
        {"string.special.url", S::String},
        {"tag.builtin", S::Tag},
        {"tag.attribute", S::TagAttribute},
        {"markup", S::Plain},
        {"", S::Plain},
        {"function.method", S::Function},
        {"typeface", S::Type},
        {"constant.builtin", S::Constant},
        {"field", S::Property},
        {"parameter", S::Variable},
        {"diff.minus", S::DiffMinus},
        {"markup.raw.block", S::MarkupRaw},
        {"punctuation.bracket", S::Punctuation},
    };
    for (const auto& [name, style] : cases)
        EXPECT_EQ(highlight_style_from_capture_name(name), style) << name;
}

TEST(Theme, SyntaxColoursFollowPaletteAndModeButPlainFollowsTheRecord) {
    auto amber_light = ThemeColors::for_mode(M::Light, T::Amber);
    EXPECT_EQ(highlight_style_color(S::Keyword, amber_light), hex("#ca8a04"));
    EXPECT_EQ(highlight_style_color(S::DiffDelta, amber_light), hex("#ca8a04")) << "rows share one colour";
    EXPECT_EQ(highlight_style_color(S::MarkupStrong, ThemeColors::for_mode(M::Light, T::Inkpaint)),
              hex("#2b2520"));
    EXPECT_EQ(highlight_style_color(S::Variable, ThemeColors::for_mode(M::Dark, T::Amber)), hex("#86efac"));
    EXPECT_EQ(highlight_style_color(S::TagAttribute, ThemeColors::for_mode(M::Dark, T::Cyber)),
              hex("#3ce8b0"));
    EXPECT_EQ(highlight_style_color(S::Comment, ThemeColors::for_mode(M::Dark, T::Inkpaint)), hex("#6e6253"));
    // Plain is the record's own text_secondary; the others ignore the record's fields.
    amber_light.text_secondary = hex("#010203");
    amber_light.accent = hex("#040506");
    EXPECT_EQ(highlight_style_color(S::Plain, amber_light), hex("#010203"));
    EXPECT_EQ(highlight_style_color(S::Keyword, amber_light), hex("#ca8a04"));
    // Every style but Plain has a colour in every palette and mode.
    for (int mode : {1, 2}) {
        for (int t = 0; t < 8; ++t) {
            const auto colors = ThemeColors::for_mode(static_cast<M>(mode), static_cast<T>(t));
            // Starts at 1 to leave out Plain, whose colour is a copy of a record field. Only the
            // alpha is checked here; exact colours are sampled above.
            for (std::size_t s = 1; s < kHighlightStyleCount; ++s)
                EXPECT_EQ(highlight_style_color(static_cast<S>(s), colors).a(), 0xff) << s;
        }
    }
}

TEST(Theme, BlendPackAndStrokeHelpers) {
    using draw_utils::blend_colors;
    // The third argument is the weight of the first colour: at 1 that colour comes out whole, but
    // opaque, whatever its alpha was.
    EXPECT_EQ(blend_colors(Color::rgba(1, 2, 3, 7), hex("#ffffff"), 1.0f), Color::rgba(1, 2, 3, 0xff));
    // Half of 255 is 127.5, which is cut to 127, or 0x7f.
    EXPECT_EQ(blend_colors(hex("#000000"), hex("#ffffff"), 0.5f), hex("#7f7f7f")) << "truncated, not rounded";
    EXPECT_EQ(blend_colors(hex("#ffffff"), hex("#ffffff"), 2.0f), hex("#ffffff")) << "clamped to 255";
    // Each colour gives 24 bits, the first one in the upper half. The alphas 0x44 and 0 are
    // dropped, so pairs that differ only in alpha share a key.
    EXPECT_EQ(terminal_palette::pack_color_key(Color::rgba(0x11, 0x22, 0x33, 0x44),
                                               Color::rgba(0xaa, 0xbb, 0xcc, 0)),
              0x112233aabbccULL);

    auto ctx = *ui::DrawContext::begin_recording(1.0f);
    // A rectangle without width records no command at all, even though its height is 10.
    draw_utils::draw_rounded_rect_stroke(ctx, ui::Rect{0, 0, 0, 10}, hex("#ffffff"));
    EXPECT_TRUE(ctx.commands().empty());
    // The radius of 6 is more than half of either side, yet the command keeps it unreduced.
    draw_utils::draw_rounded_rect_stroke(ctx, ui::Rect{1, 2, 3, 4}, hex("#ffffff"));
    ASSERT_EQ(ctx.commands().size(), 1u);
    EXPECT_EQ(ctx.commands()[0],
              ui::DrawCommand(ui::cmd::StrokeRoundedRect{hex("#ffffff"), {1, 2, 3, 4}, {6, 6, 6, 6}}));
}

TEST(Theme, ServerPaletteRanksConfiguredNamesAndHashesOthersLikeFnv1a) {
    std::vector<std::string> names;
    for (int i = 0; i < 11; ++i)
        names.push_back("server-" + std::to_string(i));
    const auto palette = draw_utils::server_palette();
    ASSERT_EQ(palette.size(), 10u);
    EXPECT_EQ(palette[0], hex("#4f8cf5"));
    EXPECT_EQ(palette[9], hex("#3b82f6"));
    EXPECT_EQ(draw_utils::server_palette_color_ranked("server-3", names), palette[3]);
    // The colour follows the position in the list: index 10 of a palette of ten gives 10 % 10 = 0.
    EXPECT_EQ(draw_utils::server_palette_color_ranked("server-10", names), palette[0])
        << "the eleventh wraps";

    // Names that are not configured: FNV-1a 32 computed by Python.
    const std::vector<std::string> others = {"", "a", "prod", "build box", "服务器", "x\x01y"};
    // The names travel as hex, one per line, so that multibyte text and the control byte reach
    // Python unchanged.
    std::string input;
    for (const auto& n : others) {
        // The bytes must be unsigned: a negative char would be widened to an int and printed as
        // ffffff.. instead of two digits.
        for (unsigned char c : n) {
            char b[4];
            std::snprintf(b, sizeof b, "%02x", c);
            input += b;
        }
        input += "\n";
    }
    // The slice drops the piece after the last newline but keeps the blank line that stands for
    // the empty name. The mask is needed because Python integers do not wrap at 32 bits.
    const char* script =
        "import sys\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    h = 0x811c9dc5\n"
        "    for b in bytes.fromhex(line):\n"
        "        h = ((h ^ b) * 16777619) & 0xffffffff\n"
        "    print(h)\n";
    auto out = testing::run_capture({QUARN_PYTHON3, "-c", script}, input);
    ASSERT_TRUE(out.has_value());
    std::stringstream ss(*out);
    // Python prints one number per name in input order, so reading them in the same loop keeps
    // name and hash together. The empty name keeps the start value 2166136261, which picks palette
    // entry 1.
    for (const auto& n : others) {
        std::uint64_t h = 0;
        ss >> h;
        EXPECT_EQ(draw_utils::fnv1a32(n), h) << n;
        EXPECT_EQ(draw_utils::server_palette_color_ranked(n, names), palette[h % 10]) << n;
    }
}

}  // namespace
}  // namespace quarn::app::widgets
