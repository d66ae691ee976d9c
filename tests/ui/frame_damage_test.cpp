#include "ui/frame_damage.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "ui/utf8.hpp"

namespace quarn::ui {
namespace {

using Kind = FrameDamage::Kind;

constexpr Color kRed = Color::rgba(255, 0, 0);
constexpr Color kBlue = Color::rgba(0, 0, 255);

cmd::DrawCellRun row(int y, std::string text) {
    const std::size_t n = text.size();
    return cmd::DrawCellRun{8.0f, Rect{0, y, 160, 16}, std::make_shared<const std::string>(std::move(text)),
                            std::make_shared<const std::vector<std::uint16_t>>(n, 1),
                            std::make_shared<const std::vector<Color>>(n, kRed)};
}

// A terminal-like frame: background, font, three rows, a cursor.
std::vector<DrawCommand> screen(std::string second_row = "pwd", Rect cursor = Rect{24, 16, 8, 16}) {
    return {cmd::FillRect{kBlue, Rect{0, 0, 200, 100}},
            cmd::SetFont{false, 14.0f, std::nullopt},
            row(0, "$ ls"),
            row(16, std::move(second_row)),
            row(32, "$"),
            cmd::FillRect{kRed, cursor}};
}

// The second row drawn inside a clip.
std::vector<DrawCommand> clipped(Rect clip) {
    auto list = screen();
    list.insert(list.begin() + 3, cmd::PushClip{clip});
    list.insert(list.begin() + 5, cmd::PopClip{});
    return list;
}

// Two tab labels, each in the colour set before it.
std::vector<DrawCommand> tabs(Color second) {
    return {cmd::FillRect{kBlue, Rect{0, 0, 200, 20}},
            cmd::SetFont{false, 12.0f, std::nullopt},
            cmd::SetTextColor{kBlue},
            cmd::DrawTextEx{1, Rect{0, 0, 100, 20}, "one"},
            cmd::SetTextColor{second},
            cmd::DrawTextEx{1, Rect{100, 0, 100, 20}, "two"}};
}

TEST(FrameDamage, ComparesFramesByWhatTheyPaint) {
    struct Case {
        const char* name;
        std::vector<DrawCommand> before, after;
        FrameDamage expected;
    };
    auto with = [](std::vector<DrawCommand> list, std::size_t at, DrawCommand c) {
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), std::move(c));
        return list;
    };
    auto without = [](std::vector<DrawCommand> list, std::size_t at) {
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
        return list;
    };
    auto replaced = [](std::vector<DrawCommand> list, std::size_t at, DrawCommand c) {
        list[at] = std::move(c);
        return list;
    };
    const std::vector<Case> cases = {
        // Fresh payloads with the same content: nothing to draw.
        {"same content", screen(), screen(), {Kind::None, {}}},
        // One row's text: that row from the cell before the edit on, and the margin around it.
        {"one row", screen(), screen("pwd; ls"), {Kind::Partial, {Rect{14, 14, 148, 20}}}},
        // The cursor moved: its old and new places, apart.
        {"cursor",
         screen(),
         screen("pwd", Rect{40, 32, 8, 16}),
         {Kind::Partial, {Rect{22, 14, 12, 20}, Rect{38, 30, 12, 20}}}},
        // A draw inserted or removed between equal neighbours.
        {"inserted",
         screen(),
         with(screen(), 5, cmd::FillRect{kRed, Rect{100, 60, 10, 10}}),
         {Kind::Partial, {Rect{98, 58, 14, 14}}}},
        {"removed", screen(), without(screen(), 5), {Kind::Partial, {Rect{22, 14, 12, 20}}}},
        // Empty rectangles paint nothing.
        {"empty",
         screen(),
         with(screen(), 5, cmd::FillRect{kRed, Rect{10, 10, 0, 5}}),
         {Kind::Partial, {Rect{8, 8, 4, 9}}}},
        // A font change damages the text drawn with it, not the shapes.
        {"font",
         screen(),
         replaced(screen(), 1, cmd::SetFont{true, 14.0f, std::nullopt}),
         {Kind::Partial, {Rect{-2, -2, 164, 52}}}},
        // Changes on both sides of an unchanged state command.
        {"around a font",
         screen(),
         replaced(replaced(screen(), 0, cmd::FillRect{kRed, Rect{0, 0, 200, 100}}), 5,
                  cmd::FillRect{kBlue, Rect{24, 16, 8, 16}}),
         {Kind::Partial, {Rect{-2, -2, 204, 104}}}},
        // A clip reaches the draws inside it.
        {"clip",
         screen(),
         with(screen(), 2, cmd::PushClip{Rect{0, 0, 10, 10}}),
         {Kind::Partial, {Rect{-2, -2, 164, 52}}}},
        {"clip moved",
         clipped(Rect{0, 0, 10, 10}),
         clipped(Rect{0, 0, 12, 10}),
         {Kind::Partial, {Rect{-2, 14, 164, 20}}}},
        // A hover recolours one label: only that label is drawn again.
        {"hover", tabs(kBlue), tabs(kRed), {Kind::Partial, {Rect{98, -2, 104, 24}}}},
        // Text at a baseline has no rectangle to bound it.
        {"baseline text", screen(), with(screen(), 2, cmd::DrawTextAt{5, 20, "x"}), {Kind::Full, {}}},
        {"line", {}, {cmd::DrawLine{10, 40, 30, 20, kRed}}, {Kind::Partial, {Rect{7, 17, 26, 26}}}},
        {"polyline",
         {},
         {cmd::StrokePolyline{kRed, 4.0f, std::nullopt, {{10.5f, 10.0f}, {20.0f, 30.2f}}}},
         {Kind::Partial, {Rect{5, 5, 20, 31}}}},
        {"everything new", {}, screen(), {Kind::Partial, {Rect{-2, -2, 204, 104}}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frame_damage(c.before, c.after), c.expected) << c.name;
}

// A run of cells as the terminal view draws it: as wide as its cells, eight points each.
cmd::DrawCellRun cells(int x, std::u32string text, std::vector<std::uint16_t> widths = {},
                       std::vector<Color> colors = {}) {
    if (widths.empty()) widths.assign(text.size(), 1);
    if (colors.empty()) colors.assign(text.size(), kRed);
    int n = 0;
    for (const auto w : widths)
        n += w;
    std::string utf8;
    for (const char32_t c : text)
        append_utf8(utf8, c);
    return cmd::DrawCellRun{8.0f, Rect{x, 0, 8 * n, 16}, std::make_shared<const std::string>(std::move(utf8)),
                            std::make_shared<const std::vector<std::uint16_t>>(std::move(widths)),
                            std::make_shared<const std::vector<Color>>(std::move(colors))};
}

TEST(FrameDamage, AnEditedRowOfCellsIsDrawnAgainFromTheCellBeforeTheEdit) {
    struct Case {
        const char* name;
        cmd::DrawCellRun before, after;
        Rect expected;
    };
    const std::vector<Case> cases = {
        {"typed at the end", cells(0, U"$ ls"), cells(0, U"$ ls -"), Rect{22, -2, 28, 20}},
        {"erased at the end", cells(0, U"$ ls"), cells(0, U"$ l"), Rect{14, -2, 20, 20}},
        {"first cell", cells(0, U"abc"), cells(0, U"xbc"), Rect{-2, -2, 28, 20}},
        {"one cell's colour", cells(0, U"abcdef"),
         cells(0, U"abcdef", {}, {kRed, kRed, kRed, kBlue, kRed, kRed}), Rect{14, -2, 36, 20}},
        {"after a wide cell", cells(0, U"\u4e2dab", {2, 1, 1}), cells(0, U"\u4e2dac", {2, 1, 1}),
         Rect{14, -2, 20, 20}},
        // Shaping may join the character before the edit with it: the whole run.
        {"after a non-ASCII cell", cells(0, U"\u00e91"), cells(0, U"\u00e92"), Rect{-2, -2, 20, 20}},
        // A run that starts elsewhere: where it was and where it is.
        {"moved", cells(0, U"ab"), cells(8, U"ab"), Rect{-2, -2, 28, 20}},
    };
    for (const auto& c : cases) {
        const auto damage = frame_damage({c.before}, {c.after});
        EXPECT_EQ(damage, (FrameDamage{Kind::Partial, {c.expected}})) << c.name;
    }
    // A changed font still reaches the whole run.
    EXPECT_EQ(frame_damage({cmd::SetFont{false, 14.0f, std::nullopt}, cells(0, U"abc")},
                           {cmd::SetFont{true, 14.0f, std::nullopt}, cells(0, U"abd")}),
              (FrameDamage{Kind::Partial, {Rect{-2, -2, 28, 20}}}));
}

TEST(FrameDamage, AVideoFrameIsAlwaysRedrawnAndPayloadsCompareByContent) {
    const std::vector<DrawCommand> video = {cmd::FillRect{kBlue, Rect{0, 0, 200, 100}},
                                            cmd::DrawNv12Frame{Rect{10, 10, 50, 40}, FrameKey{1, 2}}};
    EXPECT_EQ(frame_damage(video, video), (FrameDamage{Kind::Partial, {Rect{8, 8, 54, 44}}}));

    auto a = row(0, "abc"), b = row(0, "abc");
    EXPECT_TRUE(same_command(a, b));
    b.colors = std::make_shared<const std::vector<Color>>(std::vector<Color>{kRed, kBlue, kRed});
    EXPECT_FALSE(same_command(a, b));
    b = a;
    b.cell_widths.reset();
    EXPECT_FALSE(same_command(a, b));
}

TEST(FrameDamage, ScatteredChangesMergeIntoAFewRectanglesThatCoverThemAll) {
    const std::vector<Rect> apart = {Rect{0, 0, 10, 10},     Rect{100, 0, 10, 10}, Rect{0, 100, 10, 10},
                                     Rect{100, 100, 10, 10}, Rect{50, 50, 10, 10}, Rect{300, 300, 5, 5}};
    // Overlapping and touching ones become one; empty ones vanish.
    EXPECT_EQ(merge_damage({Rect{0, 0, 10, 10}, Rect{5, 5, 10, 10}, Rect{15, 0, 5, 5}, Rect{1, 1, 0, 9}}),
              (std::vector<Rect>{Rect{0, 0, 20, 15}}));
    const auto merged = merge_damage(apart);
    EXPECT_EQ(merged.size(), kMaxDamageRects);
    for (const Rect& r : apart) {
        EXPECT_TRUE(std::any_of(merged.begin(), merged.end(), [&](const Rect& m) {
            return m.intersection(r) == r;
        })) << r;
    }
    for (std::size_t i = 0; i < merged.size(); ++i)
        for (std::size_t j = i + 1; j < merged.size(); ++j)
            EXPECT_EQ(merged[i].intersection(merged[j]).w * merged[i].intersection(merged[j]).h, 0);

    // Many rows changed at once: one rectangle.
    std::vector<DrawCommand> before, after;
    for (int y = 0; y < 600; y += 10) {
        before.push_back(cmd::FillRect{kRed, Rect{0, y, 50, 10}});
        after.push_back(cmd::FillRect{kBlue, Rect{0, y, 50, 10}});
    }
    EXPECT_EQ(frame_damage(before, after), (FrameDamage{Kind::Partial, {Rect{-2, -2, 54, 604}}}));
}

}  // namespace
}  // namespace quarn::ui
