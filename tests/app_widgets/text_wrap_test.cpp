#include "app/widgets/text/text_wrap.hpp"

#include "app_widgets/support/fixed_measurer.hpp"

namespace quarn::app::widgets {
namespace {

using namespace std::chrono_literals;

class TextWrap : public testing::FixedMeasurerTest {
protected:
    // Breaks of `text` at `chars` narrow characters of 6 pixels (12 points).
    std::vector<std::size_t> breaks(std::string_view text, float chars, std::uint32_t tab = 4) {
        auto ctx = ui::DrawContext::new_measuring();
        ctx.set_font(std::nullopt, 12.0f, false);
        CharWidthMap widths;
        return calc_measured_wrap_breakpoints(text, chars * 6.0f, tab, ctx, widths);
    }
};

TEST_F(TextWrap, CharacterClasses) {
    EXPECT_TRUE(is_wrap_word_char(U'_'));
    EXPECT_TRUE(is_wrap_word_char(U'7'));
    EXPECT_TRUE(is_wrap_word_char(U'²'));
    EXPECT_TRUE(is_wrap_word_char(U'é'));
    EXPECT_TRUE(is_wrap_word_char(U'\u0301')) << "combining marks hold a word together";
    EXPECT_FALSE(is_wrap_word_char(U'×')) << "a symbol inside the Latin block";
    EXPECT_FALSE(is_wrap_word_char(U'λ'));
    EXPECT_FALSE(is_wrap_word_char(U'ж'));
    EXPECT_FALSE(is_wrap_word_char(U'中'));
    EXPECT_FALSE(is_wrap_word_char(U'-'));
    EXPECT_TRUE(is_single_wrap_word(U'-'));
    EXPECT_FALSE(is_single_wrap_word(U' '));
    EXPECT_TRUE(is_cjk_word_break(U'中'));
    EXPECT_TRUE(is_cjk_word_break(U'한'));
    EXPECT_TRUE(is_cjk_word_break(U'\U00020000'));
    EXPECT_FALSE(is_cjk_word_break(U'a'));
}

TEST_F(TextWrap, MeasuredBreakpoints) {
    struct Case {
        const char* text;
        float chars;
        std::vector<std::size_t> expected;
    };
    const Case cases[] = {
        {"", 4, {}},
        {"abc", 0.1f, {}},                   // narrower than 1 pixel: no wrapping
        {"snake_case_name", 4, {4, 8, 12}},  // one unbreakable word: cut where it overflows
        {"well-known", 7, {5}},              // may break after the hyphen
        {"中文字符", 2, {3, 6, 9}},          // CJK breaks between any two characters (12 px each)
        {"ab cdef", 5, {3}},                 // a Latin word moves whole to the next line
        {"αβ γδεζ", 5, {9}},                 // a Greek one breaks between its letters
        {"жжжж", 3, {6}},                    // and so does Cyrillic
        {"foo bar", 5, {4}},                 // the next line starts after the space
        {"x", 0.5f, {}},                     // a character wider than the line stays on it
    };
    for (const auto& c : cases)
        EXPECT_EQ(breaks(c.text, c.chars), c.expected) << c.text;
}

TEST_F(TextWrap, TabsAdvanceToTheNextStop) {
    // "abc" then a tab at column 3 with tab size 4 is one space wide: four columns fit in 4 chars.
    EXPECT_TRUE(breaks("abc\t", 4).empty());
    EXPECT_EQ(breaks("abc\tx", 4), (std::vector<std::size_t>{4}));
    // Tab size 0 counts as 1 and 40 as 16.
    EXPECT_TRUE(breaks("\t\t", 2, 0).empty());
    EXPECT_EQ(breaks("\tx", 16, 40), (std::vector<std::size_t>{1}));
}

TEST_F(TextWrap, WidthCacheKeepsOneEntryPerLabelAndEmptiesWhenFullOrTheFontChanges) {
    TextWidthCache cache;
    auto ctx = ui::DrawContext::new_measuring();
    EXPECT_EQ(cache.width(ctx, false, "abcd", 12.0f), 24);
    EXPECT_EQ(cache.width(ctx, false, "abcd", 12.0f), 24);
    EXPECT_EQ(cache.width(ctx, true, "abcd", 12.0f), 27) << "bold is its own entry (26.4 rounded up)";
    EXPECT_EQ(cache.size(), 2u);
    for (std::size_t i = cache.size(); i < TextWidthCache::kMaxEntries; ++i)
        cache.width(ctx, false, std::to_string(i), 10.0f);
    EXPECT_EQ(cache.size(), TextWidthCache::kMaxEntries);
    cache.width(ctx, false, "one more", 10.0f);
    EXPECT_EQ(cache.size(), 1u);
    const std::string old_font(ui::ui_font());
    ui::set_ui_font("Other Font");
    cache.width(ctx, false, "x", 10.0f);
    EXPECT_EQ(cache.size(), 1u);
    ui::set_ui_font(old_font);
}

TEST_F(TextWrap, ClickStreaksCountToFourThenRestart) {
    using multi_click::Click;
    using multi_click::next_click_streak;
    const auto t0 = multi_click::Clock::now();
    std::optional<Click> prev;
    std::uint32_t count = 0;
    std::vector<std::uint32_t> seen;
    for (int i = 0; i < 5; ++i) {
        const auto now = t0 + i * 100ms;
        count = next_click_streak(prev, count, now, 10, 10);
        prev = Click{now, 10, 10};
        seen.push_back(count);
    }
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2, 3, 4, 1}));
    EXPECT_EQ(next_click_streak(Click{t0, 0, 0}, 1, t0 + 500ms, 4, -4), 2u)
        << "exactly 500 ms and 4 px still count";
    EXPECT_EQ(next_click_streak(Click{t0, 0, 0}, 1, t0 + 501ms, 0, 0), 1u);
    EXPECT_EQ(next_click_streak(Click{t0, 0, 0}, 2, t0, 5, 0), 1u);
}

}  // namespace
}  // namespace quarn::app::widgets
