// Palettes, colour resolution, minimum contrast and the geometry of the terminal pane and its splits.
#include "app/ui/terminal/terminal_colors.hpp"

#include <gtest/gtest.h>

#include "app/ui/terminal/terminal_geometry.hpp"
#include "app/widgets/theme/theme.hpp"

namespace {

using namespace quarn::app::terminal;
using quarn::app::widgets::hex_to_color;
using quarn::emulator::Cell;
using EColor = quarn::emulator::Color;
using quarn::emulator::ColorTag;
namespace cell_flags = quarn::emulator::cell_flags;

// Settings are normalised before the lookup, so case and surrounding blanks do not matter: "
// Amber\t" gives the same colours as "amber". An empty or unknown name still yields a usable
// palette, chosen by the mode.
TEST(TerminalColors, PaletteChoiceByThemeNameAndMode) {
    struct Row {
        const char* setting;
        bool dark;
        const char* fg;
        const char* bg;
        const char* red;
    };
    const Row rows[] = {
        {"amber", false, "1e1a13", "fffcf3", "bf3529"},
        {"  Amber\t", false, "1e1a13", "fffcf3", "bf3529"},
        {"WARM", true, "f0ecdf", "13110c", "bf3529"},
        {"classic", false, "1a1a1a", "ffffff", "800000"},
        {"classic", true, "c0c0c0", "000000", "800000"},
        {"frost", true, "e0e0e0", "1e1e1e", "d94040"},
        {"inkpaint", true, "e8e0cf", "1c1814", "e0554d"},
        {"", false, "08111f", "f7faff", "bf3529"},
        {"no such theme", true, "c8f8d3", "020506", "d94040"},
    };
    for (const auto& r : rows) {
        auto p = palette_for_theme(normalize_terminal_theme(r.setting), r.dark);
        EXPECT_EQ(p.foreground, hex_to_color(r.fg)) << r.setting;
        EXPECT_EQ(p.background, hex_to_color(r.bg)) << r.setting;
        EXPECT_EQ(p.ansi[1], hex_to_color(r.red)) << r.setting;
    }
    // Index 15 is bright white, yet this light palette makes it a dark colour; ANSI names do not
    // promise a brightness.
    auto cyber = palette_for_theme("cyber", false);
    EXPECT_EQ(cyber.ansi[15], hex_to_color("052831"));
}

TEST(TerminalColors, CellColourResolution) {
    const auto classic = palette_for_theme("classic", false);
    const auto amber = palette_for_theme("amber", true);
    // Indexed colours ignore the theme; named ones follow it.
    EXPECT_EQ(terminal_color(classic, EColor::indexed(1), true), hex_to_color("bf3529"));
    // Index 1 stays bf3529 under classic as well, although that theme's own red is 800000. A
    // program that asks for an index and one that asks for the named colour can therefore get
    // different reds.
    EXPECT_EQ(terminal_color(amber, EColor::indexed(1), true), hex_to_color("bf3529"));
    EXPECT_EQ(terminal_color(classic, EColor::named(ColorTag::Red), true), hex_to_color("800000"));
    EXPECT_EQ(terminal_color(classic, EColor::named(ColorTag::BrightWhite), true), hex_to_color("ffffff"));
    // 16 to 231 form a 6x6x6 cube, 16 + 36r + 6g + b: 196 is 16 + 36 * 5, so full red, and 17 is
    // the first blue step, 5f. From 232 on greys rise by 10 from 8: 244 is 8 + 12 * 10 = 128, hex
    // 80.
    const std::pair<int, const char*> indexed[] = {{16, "000000"},  {17, "00005f"},  {21, "0000ff"},
                                                   {196, "ff0000"}, {231, "ffffff"}, {232, "080808"},
                                                   {244, "808080"}, {255, "eeeeee"}, {15, "f0ecdf"}};
    for (auto [i, hex] : indexed)
        EXPECT_EQ(indexed_color(static_cast<std::uint8_t>(i)), hex_to_color(hex)) << i;
    EXPECT_EQ(terminal_color(classic, EColor::rgb(1, 2, 3), false), quarn::ui::Color::rgba(1, 2, 3));
    // The last argument matters for a default colour: true resolves it to the theme's foreground,
    // false to its background. An explicit RGB value passes through unchanged.
    EXPECT_EQ(terminal_color(classic, EColor{}, true), classic.foreground);
    EXPECT_EQ(terminal_color(classic, EColor{}, false), classic.background);

    const auto accent = hex_to_color("123456");
    Cell plain;
    plain.bg = EColor::named(ColorTag::Blue);
    plain.fg = EColor::named(ColorTag::Green);
    Cell inverse = plain;
    inverse.flags = cell_flags::inverse;
    // Inverse makes the cell's background its own foreground, here green instead of blue. Either
    // of the two trailing flags overrides the cell's colours with the accent, and the first does
    // so for an inverse cell too.
    EXPECT_EQ(effective_cell_bg(classic, accent, plain, false, false), hex_to_color("000080"));
    EXPECT_EQ(effective_cell_bg(classic, accent, inverse, false, false), hex_to_color("008000"));
    EXPECT_EQ(effective_cell_bg(classic, accent, inverse, true, false), accent);
    EXPECT_EQ(effective_cell_bg(classic, accent, plain, false, true), accent);
}

TEST(TerminalColors, MinimumContrast) {
    const auto black = hex_to_color("000000");
    const auto white = hex_to_color("ffffff");
    // Black on black: 30% steps toward white, 76 then 130, where the ratio first reaches 3.
    EXPECT_EQ(adjust_for_contrast(black, black), quarn::ui::Color::rgba(130, 130, 130));
    // The ratio is (lighter + 0.05) / (darker + 0.05) over relative luminance. Grey 76 on black
    // gives about 2.4 and grey 130 about 5.5, so one step is too few and the second overshoots 3
    // rather than landing on it.
    EXPECT_LT(contrast_ratio(quarn::ui::Color::rgba(76, 76, 76), black), 3.0);
    EXPECT_GE(contrast_ratio(adjust_for_contrast(black, black), black), 3.0);
    // White on white darkens toward black.
    const auto darkened = adjust_for_contrast(white, white);
    EXPECT_LT(darkened.r(), 255);
    EXPECT_GE(contrast_ratio(darkened, white), 3.0);
    // A pair that already reaches 3 keeps its colour, alpha included.
    const auto translucent = quarn::ui::Color::rgba(255, 255, 255, 128);
    EXPECT_EQ(adjust_for_contrast(translucent, black), translucent);
    // A grey midway between never reaches 3 against mid grey within ten steps: the last step stands.
    const auto mid = quarn::ui::Color::rgba(119, 119, 119);
    const auto stuck = adjust_for_contrast(mid, mid);
    EXPECT_EQ(stuck.a(), 255);
    EXPECT_NE(stuck, mid);

    EXPECT_NEAR(relative_luminance(255, 255, 255), 1.0, 1e-12);
    // 10 is the highest channel value on the straight part of the sRGB curve (10 / 255 is about
    // 0.0392), where the value is just divided by 12.92; from 11 on the power curve applies.
    EXPECT_NEAR(srgb_to_linear(10), 10 / 255.0 / 12.92, 1e-12);
}

TEST(TerminalColors, GlyphColourAndCaches) {
    TerminalColorCache cache;
    const auto& classic_dark = cache.palette(" Classic ", true);
    EXPECT_EQ(classic_dark.background, hex_to_color("000000"));
    // The key is taken while classic dark is the current palette, to be compared after later
    // palette() calls.
    const auto key = cache.palette_key();
    const auto accent = hex_to_color("3366cc");
    const auto on_accent = hex_to_color("ffffff");

    Cell black_on_black;
    black_on_black.fg = EColor::named(ColorTag::Black);
    EXPECT_EQ(glyph_color(cache, classic_dark, accent, on_accent, black_on_black, {}),
              quarn::ui::Color::rgba(130, 130, 130));
    // The lookup above left one foreground/background pair behind; the checks further down rely on
    // the cache not being empty.
    EXPECT_EQ(cache.contrast_entries(), 1u);
    // Faint: halfway to the background.
    Cell faint = black_on_black;
    faint.flags = cell_flags::dim;
    // Contrast is corrected first and the result then dimmed: black becomes 130, and halfway to
    // the black background is 65. Faint text may thus end below the ratio of 3; 65 on black is
    // about 2.1.
    EXPECT_EQ(glyph_color(cache, classic_dark, accent, on_accent, faint, {}),
              quarn::ui::Color::rgba(65, 65, 65));
    // Selected and cursor cells take text-on-accent; a hovered link the accent.
    Cell plain;
    EXPECT_EQ(glyph_color(cache, classic_dark, accent, on_accent, plain, {.selected = true}), on_accent);
    EXPECT_EQ(glyph_color(cache, classic_dark, accent, on_accent, plain, {.in_hovered_link = true}),
              cache.contrast_color(accent, classic_dark.background));
    // Inverse swaps.
    Cell inverse;
    inverse.flags = cell_flags::inverse;
    // The glyph is black on the cell's swapped c0c0c0 background, a ratio of about 11.5, so the
    // contrast step leaves it as it is.
    EXPECT_EQ(glyph_color(cache, classic_dark, accent, on_accent, inverse, {}), classic_dark.background);

    // Same name and mode keep the cache; a new foreground/background pair empties it.
    cache.palette("classic", true);
    // " Classic " and "classic" normalise to the same name, so asking again in the same mode must
    // not throw away the computed pairs.
    EXPECT_EQ(cache.palette_key(), key);
    EXPECT_GT(cache.contrast_entries(), 0u);
    cache.palette("classic", false);
    EXPECT_NE(cache.palette_key(), key);
    EXPECT_EQ(cache.contrast_entries(), 0u);
    // At most 4096 pairs are kept.
    for (int i = 0; i < 5000; ++i)
        cache.contrast_color(quarn::ui::Color::rgba(i & 255, (i >> 8) & 255, 7), hex_to_color("ffffff"));
    // The loop makes 5000 different foregrounds, since the low and high bytes of i together are
    // unique. That is more than the limit, and the count must stand exactly at it afterwards.
    EXPECT_EQ(cache.contrast_entries(), TerminalColorCache::kMaxContrastEntries);
}

// Eight pixels of padding come off each side before dividing, and the result is rows, then
// columns: 526 - 16 = 510 is 30 rows of 17, and 816 - 16 = 800 is 100 columns of 8. A rectangle
// smaller than its padding still gives 1 by 1, and columns stop at 65535.
TEST(TerminalGeometry, GridSizes) {
    struct Row {
        float w, h;
        int cell_h;
        float cell_w;
        GridSize expected;
    };
    const Row rows[] = {
        {100, 50, 17, 8.4f, {2, 10}},
        {10, 10, 17, 8.4f, {1, 1}},
        {816, 526, 17, 8.0f, {30, 100}},
        {1000000, 100, 10, 1.0f, {8, 65535}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(terminal_size_for_rect(r.w, r.h, r.cell_h, r.cell_w), r.expected) << r.w << "x" << r.h;
}

TEST(TerminalGeometry, SelectionTest) {
    using quarn::emulator::AbsolutePosition;
    const Selection none;
    EXPECT_FALSE(cell_is_selected_raw(none, 0, 0));
    const Selection one_line = std::pair{AbsolutePosition{5, 2}, AbsolutePosition{5, 4}};
    const Selection lines = std::pair{AbsolutePosition{5, 6}, AbsolutePosition{7, 1}};
    // Both ends are inclusive. Over several lines the first is selected from its start column to
    // the end, however far right, those between entirely, and the last up to its end column.
    const struct {
        const Selection& sel;
        std::size_t line, col;
        bool expected;
    } rows[] = {
        {one_line, 5, 1, false}, {one_line, 5, 2, true}, {one_line, 5, 4, true}, {one_line, 5, 5, false},
        {one_line, 4, 3, false}, {lines, 5, 5, false},   {lines, 5, 80, true},   {lines, 6, 0, true},
        {lines, 7, 1, true},     {lines, 7, 2, false},   {lines, 8, 0, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(cell_is_selected_raw(r.sel, r.line, r.col), r.expected) << r.line << ":" << r.col;
    // The second half of a wide character follows its first half.
    std::vector<Cell> cells(6);
    cells[4].ch = U'中';
    cells[5].flags = cell_flags::wide_continuation;
    // Column 5 lies past the selection's end at 4, but it is the continuation of the wide
    // character there and is selected with it. Without that flag, as in the next check, the plain
    // column rule decides.
    EXPECT_TRUE(cell_is_selected(one_line, 5, 5, cells));
    EXPECT_FALSE(cell_is_selected(one_line, 5, 5, std::vector<Cell>(6)));
}

TEST(TerminalGeometry, Scrollbar) {
    const quarn::ui::Rect frame{100, 50, 400, 308};
    // 30 rows of 130 lines, at the live screen: thumb at the bottom of the travel.
    auto m = scrollbar_geometry(frame, 30, 130, 0, 0);
    EXPECT_TRUE(m.visible);
    // The track is the frame less 4 pixels at top and bottom: 308 - 8 = 300, starting at 54.
    // Travel is what the thumb leaves free, 300 - 69 = 231, and range is the lines that do not
    // fit, 130 - 30.
    EXPECT_EQ(m.track_height, 300);
    EXPECT_EQ(m.thumb_height, 69);  // 30 * 300 / 130
    EXPECT_EQ(m.travel, 231);
    EXPECT_EQ(m.range, 100u);
    EXPECT_EQ(m.thumb_top, 54 + 231);
    EXPECT_EQ(m.hit_left, 486);
    EXPECT_EQ(m.bar_x, 493);
    // Scrolled to the top, and with unloaded history above.
    EXPECT_EQ(scrollbar_geometry(frame, 30, 130, 0, 100).thumb_top, 54);
    // Unloaded lines count toward the total: 30 + 130 = 160 lines give a thumb of 30 * 300 / 160 =
    // 56 and a range of 130. Scrolled back by 100, 30 lines remain above, so the thumb stops short
    // of the top, at 110.
    EXPECT_EQ(scrollbar_geometry(frame, 30, 130, 30, 100).thumb_top, 54 + 244 * 30 / 130);  // thumb 56 of 300
    // A long history keeps an 18-pixel thumb; no scrollbar without more lines than rows.
    EXPECT_EQ(scrollbar_geometry(frame, 30, 100000, 0, 0).thumb_height, 18);
    EXPECT_FALSE(scrollbar_geometry(frame, 30, 30, 0, 0).visible);
    // A frame without height shows no scrollbar even though there are more lines than rows.
    EXPECT_FALSE(scrollbar_geometry(quarn::ui::Rect{0, 0, 10, 0}, 3, 50, 0, 0).visible);
    // A tiny frame: track of 1 pixel, thumb no taller than it.
    auto tiny = scrollbar_geometry(quarn::ui::Rect{0, 0, 10, 5}, 1, 50, 0, 0);
    EXPECT_EQ(tiny.track_height, 1);
    // The 18-pixel minimum gives way to the track's height, which leaves no travel at all.
    EXPECT_EQ(tiny.thumb_height, 1);
    EXPECT_EQ(tiny.travel, 0);

    EXPECT_EQ(link_underline_thickness(27), 1);
    EXPECT_EQ(link_underline_thickness(28), 2);
    // The result is a left edge and a width, with the end column exclusive. Past the padding,
    // columns 1 to 3 run from 16.4 to 33.2, which gives 16 and a width of 17.
    EXPECT_EQ(cell_span_pixels(0, 8.4f, 1, 3), std::pair(16, 17));
}

TEST(TerminalGeometry, SplitsAndLayouts) {
    using quarn::ui::Rect;
    const Rect area{0, 0, 1000, 600};
    // The 6-pixel divider is centred on the percentage of the full extent: 50 of 1000 is 500, less
    // 3 gives 497. Percentages outside 15 to 85 are drawn at the nearer limit, so 5 puts the
    // divider at 150 - 3 = 147.
    const struct {
        TerminalLayoutDirection dir;
        float percent;
        SplitRects expected;
    } rows[] = {
        {TerminalLayoutDirection::Horizontal, 50, {{0, 0, 497, 600}, {497, 0, 6, 600}, {503, 0, 497, 600}}},
        {TerminalLayoutDirection::Horizontal, 5, {{0, 0, 147, 600}, {147, 0, 6, 600}, {153, 0, 847, 600}}},
        {TerminalLayoutDirection::Horizontal, 99, {{0, 0, 847, 600}, {847, 0, 6, 600}, {853, 0, 147, 600}}},
        {TerminalLayoutDirection::Vertical, 50, {{0, 0, 1000, 297}, {0, 297, 1000, 6}, {0, 303, 1000, 297}}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(split_rects(area, r.dir, r.percent), r.expected) << r.percent;
    EXPECT_EQ(dragged_percent(area, TerminalLayoutDirection::Horizontal, 2000, 0), 85.0f);
    EXPECT_EQ(dragged_percent(area, TerminalLayoutDirection::Horizontal, -5, 0), 15.0f);
    EXPECT_EQ(dragged_percent(area, TerminalLayoutDirection::Vertical, 0, 300), 50.0f);
    // An area without extent has no percentage to give, so the result is empty instead of a
    // division by zero.
    EXPECT_EQ(dragged_percent(Rect{0, 0, 0, 0}, TerminalLayoutDirection::Horizontal, 1, 1), std::nullopt);

    // The speed rises with the distance in rows, three rows giving 12 lines a second and twenty
    // giving 40; two pixels already scroll at 8.
    EXPECT_DOUBLE_EQ(autoscroll_lines_per_second(3 * 17, 17), 12.0);
    EXPECT_DOUBLE_EQ(autoscroll_lines_per_second(20 * 17, 17), 40.0);
    EXPECT_DOUBLE_EQ(autoscroll_lines_per_second(2, 17), 8.0);

    const auto a = quarn::core::SessionId::new_random();
    const auto b = quarn::core::SessionId::new_random();
    const auto c = quarn::core::SessionId::new_random();
    auto leaf = [](quarn::core::SessionId id) { return TerminalLayout{TerminalLayout::Terminal{id}}; };
    // The direction is left at its default, so the layouts built here differ just in sessions,
    // order and percentage.
    auto split = [](TerminalLayout x, TerminalLayout y, float p) {
        TerminalLayout::Split s;
        s.first_percent = p;
        s.first = std::move(x);
        s.second = std::move(y);
        return TerminalLayout{std::move(s)};
    };
    TerminalLayout tab = split(leaf(a), split(leaf(b), leaf(c), 50), 40);
    EXPECT_EQ(count_terminal_sessions(tab), 3u);
    std::vector<quarn::core::SessionId> order;
    collect_layout_session_ids(tab, order);
    // Sessions are collected depth first, the first side before the second.
    EXPECT_EQ(order, (std::vector{a, b, c}));
    // A window that shows only the (c, b) part replaces exactly that subtree.
    TerminalLayout part = split(leaf(c), leaf(b), 70);
    // The subtree is found by the sessions it holds, not by order or percentage: (c, b) at 70
    // replaces (b, c) at 50, and the outer split keeps its 40.
    EXPECT_TRUE(replace_matching_layout_subtree(tab, part));
    EXPECT_EQ(*std::get<TerminalLayout::Split>(tab).second, part);
    EXPECT_EQ(std::get<TerminalLayout::Split>(tab).first_percent, 40.0f);
    // One session that the tab does not hold is enough to rule out a match, and the return value
    // reports it.
    EXPECT_FALSE(
        replace_matching_layout_subtree(tab, split(leaf(a), leaf(quarn::core::SessionId::new_random()), 50)));
}

}  // namespace
