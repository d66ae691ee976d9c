#include "ui/frame_damage.hpp"

#include <gtest/gtest.h>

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
        // One row's text: that row and the margin around it.
        {"one row", screen(), screen("pwd; ls"), {Kind::Partial, Rect{-2, 14, 164, 20}}},
        // The cursor moved: its old and new places.
        {"cursor", screen(), screen("pwd", Rect{40, 32, 8, 16}), {Kind::Partial, Rect{22, 14, 28, 36}}},
        // A draw inserted or removed between equal neighbours.
        {"inserted", screen(), with(screen(), 5, cmd::FillRect{kRed, Rect{100, 60, 10, 10}}),
         {Kind::Partial, Rect{98, 58, 14, 14}}},
        {"removed", screen(), without(screen(), 5), {Kind::Partial, Rect{22, 14, 12, 20}}},
        // Empty rectangles paint nothing.
        {"empty", screen(), with(screen(), 5, cmd::FillRect{kRed, Rect{10, 10, 0, 5}}),
         {Kind::Partial, Rect{8, 8, 4, 9}}},
        // A state change reaches every later draw.
        {"font", screen(), replaced(screen(), 1, cmd::SetFont{true, 14.0f, std::nullopt}), {Kind::Full, {}}},
        // Changes on both sides of an unchanged state command.
        {"around a font", screen(),
         replaced(replaced(screen(), 0, cmd::FillRect{kRed, Rect{0, 0, 200, 100}}), 5,
                  cmd::FillRect{kBlue, Rect{24, 16, 8, 16}}),
         {Kind::Partial, Rect{-2, -2, 204, 104}}},
        {"clip", screen(), with(screen(), 2, cmd::PushClip{Rect{0, 0, 10, 10}}), {Kind::Full, {}}},
        // Text at a baseline has no rectangle to bound it.
        {"baseline text", screen(), with(screen(), 2, cmd::DrawTextAt{5, 20, "x"}), {Kind::Full, {}}},
        {"line", {}, {cmd::DrawLine{10, 40, 30, 20, kRed}}, {Kind::Partial, Rect{7, 17, 26, 26}}},
        {"polyline",
         {},
         {cmd::StrokePolyline{kRed, 4.0f, std::nullopt, {{10.5f, 10.0f}, {20.0f, 30.2f}}}},
         {Kind::Partial, Rect{5, 5, 20, 31}}},
        {"everything new", {}, screen(), {Kind::Full, {}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frame_damage(c.before, c.after), c.expected) << c.name;
}

TEST(FrameDamage, AVideoFrameIsAlwaysRedrawnAndPayloadsCompareByContent) {
    const std::vector<DrawCommand> video = {cmd::FillRect{kBlue, Rect{0, 0, 200, 100}},
                                            cmd::DrawNv12Frame{Rect{10, 10, 50, 40}, FrameKey{1, 2}}};
    EXPECT_EQ(frame_damage(video, video), (FrameDamage{Kind::Partial, Rect{8, 8, 54, 44}}));

    auto a = row(0, "abc"), b = row(0, "abc");
    EXPECT_TRUE(same_command(a, b));
    b.colors = std::make_shared<const std::vector<Color>>(std::vector<Color>{kRed, kBlue, kRed});
    EXPECT_FALSE(same_command(a, b));
    b = a;
    b.cell_widths.reset();
    EXPECT_FALSE(same_command(a, b));
}

}  // namespace
}  // namespace quarn::ui
