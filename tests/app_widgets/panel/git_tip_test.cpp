// The commit card: its date text, blocks, size rules, placement, copy feedback, translate button and
// text selection, headless with the fixed-advance measurer (a narrow character is 5.5 px at 11 pt).

#include "app/ui/git/git_tip.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/widgets/clipboard.hpp"
#include "ui/text_measurer.hpp"

namespace quarn::app::ui::git {
namespace {

class GitTipTest : public ::testing::Test {
protected:
    void SetUp() override {
        quarn::ui::set_text_measurer(std::make_shared<quarn::ui::FixedAdvanceTextMeasurer>());
        widgets::set_clipboard_backend({[this] { return clipboard; }, [this](std::string_view t) {
                                            clipboard = std::string(t);
                                        }});
    }
    void TearDown() override {
        widgets::set_clipboard_backend({});
        quarn::ui::set_text_measurer(nullptr);
    }

    static GitTipData commit(std::string message, std::string author = "ann") {
        return GitTipData{"0123456789abcdef0123", message, message, std::move(author), "2 days ago", "", {}, false};
    }
    static MouseEvent at(std::int32_t x, std::int32_t y) {
        MouseEvent e;
        e.button = MouseButton::left();
        e.x = x;
        e.y = y;
        return e;
    }
    void paint(GitTip& tip) {
        tip.arrange(Rect{0, 0, tip.width(), tip.height()});
        auto ctx = *DrawContext::begin_recording(1.0f);
        tip.paint(ctx);
    }

    std::optional<std::string> clipboard;
};

TEST(GitTipText, AuthorDateFollowsTheLanguage) {
    struct Case {
        const char* exact;
        bool english;
        const char* want;
    };
    const std::vector<Case> cases{
        {"2024-03-05 14:30:00 +0800", true, "2 days ago (Mar 05, 2024 14:30)"},
        {"2024-03-05 14:30:00 +0800", false, "2 days ago (2024-03-05 14:30)"},
        {"", true, "2 days ago"},
        {"2024-03-05", true, "2 days ago (2024-03-05)"},  // one part stays as it is
        {"2024-13-05 09:01", true, "2 days ago (??? 05, 2024 09:01)"},
        {"2024-xx-05 09:01", true, "2 days ago (Jan 05, 2024 09:01)"},
        {"05.03.2024 14:30", true, "2 days ago (05.03.2024 14:30)"},  // no year-month-day
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exact);
        EXPECT_EQ(format_author_date("2 days ago", c.exact, c.english), c.want);
    }
    EXPECT_EQ(short_hash("0123456789abcdef"), "0123456789ab");
    EXPECT_EQ(short_hash("abc"), "abc");
}

TEST(GitTipText, FirstLineIsAHeading) {
    using namespace markdown;
    auto blocks = tip_blocks("Add parser\n\n*word*");
    ASSERT_EQ(blocks.size(), 2u);
    const auto* heading = std::get_if<HeadingBlock>(&blocks[0]);
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(heading->level, 3);
    EXPECT_EQ(spans_text(heading->spans), "Add parser");
    const auto* para = std::get_if<ParagraphBlock>(&blocks[1]);
    ASSERT_NE(para, nullptr);
    ASSERT_EQ(para->spans.size(), 1u);
    EXPECT_TRUE(para->spans[0].italic);

    blocks = tip_blocks("  One line only  ");
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(spans_text(std::get<HeadingBlock>(blocks[0]).spans), "One line only");

    blocks = tip_blocks("");
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_TRUE(std::get<ParagraphBlock>(blocks[0]).spans.empty());
}

TEST_F(GitTipTest, WidthAndHeightRules) {
    GitTip tip;
    tip.load(commit("x"));
    EXPECT_EQ(tip.width(), 200) << "a short card is laid out at 168";
    EXPECT_GE(tip.height(), 58);

    // "@" + 40 letters + ", 2 days ago" = 53 characters of 5.5 px: the header decides the width.
    tip.load(commit("x", std::string(40, 'a')));
    EXPECT_EQ(tip.width(), 320);
    tip.load(commit("x", std::string(30, 'a')));  // 43 characters: 236.5 px
    EXPECT_EQ(tip.width(), 237 + 32);

    // A long message wraps within 288 px: the card stays between 200 and 320.
    std::string words;
    for (int i = 0; i < 80; ++i)
        words += "word ";
    tip.load(commit("x\n\n" + words));
    EXPECT_GT(tip.width(), 280);
    EXPECT_LE(tip.width(), 320);
    EXPECT_EQ(tip.max_scroll(), 0);

    // Sixty paragraphs overflow the 526 px body: 600 high, scrolled 48 px per wheel line.
    std::string tall = "Subject\n";
    for (int i = 0; i < 60; ++i)
        tall += "\nline " + std::to_string(i) + "\n";
    tip.load(commit(tall));
    EXPECT_EQ(tip.height(), 600);
    ASSERT_GT(tip.max_scroll(), 48);
    ASSERT_TRUE(tip.scrollbar_geom());
    tip.arrange(Rect{0, 0, tip.width(), tip.height()});
    tip.on_mouse_wheel(WheelEvent{10, 100, 0, -1});
    EXPECT_EQ(tip.scroll_offset(), 48);
    tip.on_mouse_wheel(WheelEvent{10, 100, 0, -1000});
    EXPECT_EQ(tip.scroll_offset(), tip.max_scroll());
}

TEST(GitTipPlacement, OpensLeftNearTheRightEdge) {
    const Rect anchor{1500, 300, 280, 28};
    EXPECT_EQ(tip_screen_x(anchor, 320, 2200), 1788);
    EXPECT_EQ(tip_screen_x(anchor, 320, 1920), 1500 - 8 - 320);
}

TEST_F(GitTipTest, CopyFeedbackLastsNinetyTicks) {
    GitTip tip;
    tip.load(commit("Fix"));
    const Rect copy = tip.copy_rect();
    ASSERT_TRUE(tip.handle_action_click(copy.x + 2, copy.y + 2));
    EXPECT_EQ(clipboard, "0123456789abcdef0123");
    for (int i = 0; i < 89; ++i)
        tip.tick();
    EXPECT_TRUE(tip.copied());
    tip.tick();
    EXPECT_FALSE(tip.copied());
    EXPECT_FALSE(tip.handle_action_click(1, 1));
}

TEST_F(GitTipTest, TranslateAsksOnceThenToggles) {
    GitTip tip;
    std::vector<std::pair<std::string, std::string>> asked;
    tip.on_translate = [&](const std::string& h, const std::string& m) { asked.emplace_back(h, m); };
    tip.load(commit("Fix the parser"));
    Rect tr = tip.translate_rect();
    ASSERT_TRUE(tip.handle_action_click(tr.x + 1, tr.y + 1));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, "0123456789abcdef0123");
    EXPECT_EQ(asked[0].second, "Fix the parser");

    // The owner fills the answer in; the button then switches between the two texts.
    tip.data()->translation = "Corrige l'analyseur syntaxique";
    tip.data()->showing_translation = true;
    tip.data()->text = *tip.data()->translation;
    tip.recompute_size_and_repaint();
    EXPECT_EQ(tip.doc_text(), "Corrige l'analyseur syntaxique");
    tr = tip.translate_rect();
    ASSERT_TRUE(tip.handle_action_click(tr.x + 1, tr.y + 1));
    EXPECT_FALSE(tip.data()->showing_translation);
    EXPECT_EQ(tip.doc_text(), "Fix the parser");
    tr = tip.translate_rect();  // the footer follows the card's new height
    ASSERT_TRUE(tip.handle_action_click(tr.x + 1, tr.y + 1));
    EXPECT_EQ(tip.doc_text(), "Corrige l'analyseur syntaxique");
    EXPECT_EQ(asked.size(), 1u);
}

TEST_F(GitTipTest, DragSelectsAndTheNextPressCopies) {
    GitTip tip;
    tip.load(commit("Subject\n\nalpha beta gamma"));
    paint(tip);
    const auto start = tip.point_to_text_offset(16, 40);
    ASSERT_TRUE(start);

    // A click without movement leaves no selection.
    tip.on_mouse_down(at(16, 40));
    tip.on_mouse_up(at(16, 40));
    EXPECT_FALSE(tip.selection_range());

    // Find the paragraph's row: the first point below the heading that maps past "Subject\n".
    std::int32_t row_y = 0;
    for (std::int32_t y = 40; y < tip.height() - 29 && !row_y; ++y)
        if (auto o = tip.point_to_text_offset(17, y); o && *o >= 8) row_y = y;
    ASSERT_GT(row_y, 0);
    tip.on_mouse_down(at(17, row_y));
    tip.on_mouse_move(at(44, row_y));  // five characters of 5.5 px on
    tip.on_mouse_up(at(44, row_y));
    const auto range = tip.selection_range();
    ASSERT_TRUE(range);
    const std::string selected = tip.doc_text().substr(range->first, range->second - range->first);
    EXPECT_EQ(selected, "alpha");
    // Pressing while text is selected copies it and starts nothing new.
    tip.on_mouse_down(at(100, row_y));
    EXPECT_EQ(clipboard, "alpha");
    EXPECT_FALSE(tip.selection_range());
}

TEST_F(GitTipTest, AGoneParentWindowDropsTheTip) {
    GitTip tip;
    tip.show(WindowId{987654}, 7, commit("Fix"), Rect{10, 10, 100, 28});
    EXPECT_FALSE(tip.data());
    EXPECT_FALSE(tip.is_showing_hash("0123456789abcdef0123"));
    EXPECT_FALSE(tip.contains_safe_screen_point(20, 20));
}

}  // namespace
}  // namespace quarn::app::ui::git
