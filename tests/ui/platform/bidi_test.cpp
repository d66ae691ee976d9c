// Right-to-left text: the visual order of bidi runs, and lines shaped run by run in their direction.

#include "ui/platform/bidi.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ui/draw_context.hpp"
#include "ui/platform/fonts.hpp"

namespace quarn::ui::platform {
namespace {

TEST(Bidi, RunsComeInVisualOrder) {
    struct Case {
        std::u32string text;
        std::vector<BidiRun> runs;  // visual order
    };
    const Case cases[] = {
        {U"", {}},
        {U"Stage all", {{0, 9, 0}}},
        {U"مقطع", {{0, 4, 1}}},
        // Left-to-right paragraph with an Arabic word: it stays in place, reversed within itself.
        {U"ab مقطع cd", {{0, 3, 0}, {3, 7, 1}, {7, 10, 0}}},
        // Right-to-left paragraph (its first strong letter is Arabic) with a Latin word: the words after
        // it in logical order stand to its left.
        {U"فرع main جديد", {{8, 13, 1}, {4, 8, 2}, {0, 4, 1}}},
        // Digits inside Arabic text keep their left-to-right order.
        {U"مقطع 12", {{5, 7, 2}, {0, 5, 1}}},
    };
    for (const auto& c : cases) {
        const auto runs = visual_runs(c.text);
        ASSERT_EQ(runs.size(), c.runs.size()) << c.text.size();
        for (std::size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].start, c.runs[i].start) << i;
            EXPECT_EQ(runs[i].end, c.runs[i].end) << i;
            EXPECT_EQ(runs[i].level, c.runs[i].level) << i;
        }
    }
    EXPECT_FALSE(has_rtl(U"Übersetzung 日本語 한국어"));
    EXPECT_TRUE(has_rtl(U"x\u200Fy"));
}

// The x of the first glyph of each character in [from, to), in logical order.
std::vector<float> cluster_x(const ShapedLine& line, std::size_t from, std::size_t to) {
    std::vector<float> xs;
    for (std::size_t c = from; c < to; ++c) {
        auto it = std::find_if(line.glyphs.begin(), line.glyphs.end(),
                               [&](const ShapedGlyph& g) { return g.cluster == c; });
        if (it != line.glyphs.end()) xs.push_back(it->x);
    }
    return xs;
}

TEST(Bidi, TheArabicForceHintPlacesArabicRightToLeftAndTheFlagLeftToRight) {
    // The Arabic push hint: a left-to-right mark before "--force" keeps the flag's dashes before it.
    const std::string hint =
        "موصى به — يستبدل بأمان فقط إن لم يدفع أحد غيرك. لا يستخدم أبدًا \u200E--force العادية.";
    ASSERT_EQ(hint.size(), 140U);
    const std::u32string text = decode_utf8(hint);
    const std::size_t flag = text.find(U"--force"), after = text.find(U"العادية");
    ASSERT_NE(flag, std::u32string::npos);
    auto& shaper = TextShaper::for_thread();
    const TextStyle style{quarn::ui::intern_font_family("DejaVu Sans"), 16.0f, false};
    const ShapedLine line = shaper.shape(hint, style);
    ASSERT_FALSE(line.glyphs.empty());

    // The first word, "موصى", is drawn right to left at the line's right end.
    const auto first_word = cluster_x(line, 0, 4);
    ASSERT_EQ(first_word.size(), 4U);
    EXPECT_TRUE(std::is_sorted(first_word.rbegin(), first_word.rend())) << "Arabic drawn left to right";
    const auto rightmost = std::max_element(line.glyphs.begin(), line.glyphs.end(),
                                            [](const auto& a, const auto& b) { return a.x < b.x; });
    EXPECT_LE(rightmost->cluster, 3U) << "the line does not start at its right end";
    // "--force" reads left to right, between the word before it (to its right) and the one after it.
    const auto flag_x = cluster_x(line, flag, flag + 7);
    ASSERT_EQ(flag_x.size(), 7U);
    EXPECT_TRUE(std::is_sorted(flag_x.begin(), flag_x.end())) << "--force drawn right to left";
    EXPECT_LT(cluster_x(line, after, after + 1)[0], flag_x.front());
    EXPECT_GT(cluster_x(line, flag - 3, flag - 2)[0], flag_x.back());

    // Without the mark the dashes join the Arabic run and stand right of "force".
    std::string stripped = hint;
    stripped.erase(stripped.find("\u200E"), 3);
    const std::u32string plain = decode_utf8(stripped);
    const std::size_t dashes = plain.find(U"--force");
    const ShapedLine unmarked = shaper.shape(stripped, style);
    EXPECT_GT(cluster_x(unmarked, dashes, dashes + 1)[0], cluster_x(unmarked, dashes + 2, dashes + 3)[0]);
    // Both lines hold every character's glyphs, so they measure alike but for the mark.
    EXPECT_NEAR(line.width, unmarked.width, 1.0f);
}

TEST(Bidi, LeftToRightTextShapesAsBefore) {
    auto& shaper = TextShaper::for_thread();
    const TextStyle style{quarn::ui::intern_font_family("DejaVu Sans"), 16.0f, false};
    const ShapedLine line = shaper.shape("Diff mit Working Tree", style);
    for (std::size_t i = 1; i < line.glyphs.size(); ++i) {
        EXPECT_GT(line.glyphs[i].cluster, line.glyphs[i - 1].cluster);
        EXPECT_GT(line.glyphs[i].x, line.glyphs[i - 1].x);
    }
}

}  // namespace
}  // namespace quarn::ui::platform
