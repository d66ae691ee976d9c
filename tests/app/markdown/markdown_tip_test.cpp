// The translation tip with the markdown layout: card sizes from the laid-out document, the text drawn
// as markdown (no marker characters, headings bold and larger), and only the visible band painted.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/ui/markdown/tip_layout.hpp"
#include "ui/draw_command.hpp"
#include "ui/draw_context.hpp"

namespace md = quarn::app::ui::markdown;
namespace cmd = quarn::ui::cmd;
using quarn::app::widgets::TranslationTip;
using quarn::ui::DrawContext;

namespace {

class MarkdownTipTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fixed advance per character makes the sizes below independent of the installed fonts.
        // The measurer is global, so TearDown takes it away again before other tests run.
        quarn::ui::set_text_measurer(std::make_shared<quarn::ui::FixedAdvanceTextMeasurer>());
    }
    void TearDown() override { quarn::ui::set_text_measurer(nullptr); }

    void load(std::string text) {
        tip_.load(quarn::ui::WindowId{1}, "k", std::move(text), quarn::ui::Rect{10, 10, 100, 20}, 10);
        // Must follow `load`, since the frame is made from the width and height that the tip
        // reports for the new text.
        tip_.arrange(quarn::ui::Rect{0, 0, tip_.width(), tip_.height()});
    }
    std::vector<quarn::ui::DrawCommand> paint() {
        auto ctx = DrawContext::begin_recording(1.0f);
        tip_.paint(*ctx);
        // Finishing consumes the recording, hence the move; each call to `paint` starts a new one.
        return std::move(*ctx).finish_recording();
    }

    // Constructed along with the fixture, before SetUp installs the measurer; text is loaded only
    // in the test bodies.
    TranslationTip tip_{md::markdown_tip_layout()};
};

}  // namespace

TEST_F(MarkdownTipTest, CardSizeFollowsTheLaidOutDocument) {
    load("Hola");
    // The card is 24 wider than its layout: 176 + 24 = 200 here, and 456 + 24 = 480 for the wide
    // cases below.
    EXPECT_EQ(tip_.width(), 200);  // laid out again at 176
    EXPECT_EQ(tip_.height(), 18 + 2 + 36);
    // A word longer than the card breaks at 456.
    load("una " + std::string(300, 'w'));
    EXPECT_EQ(tip_.width(), 480);
    // A table wider than the card keeps its fitted width within 456.
    load("| a | b |\n|---|---|\n| " + std::string(200, 'x') + " | y |");
    EXPECT_EQ(tip_.width(), 480);
    // Nothing at all still gives one empty paragraph.
    load("");
    EXPECT_EQ(tip_.width(), 200);
    // The same 56 as for the one-line "Hola", 18 + 2 + 36, so an empty text doesn't collapse the
    // card.
    EXPECT_EQ(tip_.height(), 20 + 36);
}

TEST_F(MarkdownTipTest, TheTextIsDrawnAsMarkdown) {
    load("# Título\n\nuna **negrita** y `código`\n\n- punto");
    const auto commands = paint();
    std::vector<std::string> texts;
    float heading_size = 0;
    bool heading_bold = false;
    cmd::SetFont font;
    for (const auto& c : commands) {
        // A text run carries no font here; it is drawn with the font set last, so that one is
        // remembered while walking the commands in order.
        if (auto* f = std::get_if<cmd::SetFont>(&c)) font = *f;
        if (auto* t = std::get_if<cmd::DrawTextRun>(&c)) {
            texts.push_back(t->text);
            if (t->text == "Título") {
                heading_size = font.size;
                heading_bold = font.bold;
            }
        }
    }
    // Whole runs are compared, so each styled word must be drawn as a run of its own, without its
    // markers.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Título"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "negrita"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "código"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "punto"), texts.end());
    for (const auto& t : texts) {
        EXPECT_EQ(t.find_first_of("#*`"), std::string::npos) << t;
        EXPECT_NE(t, "- punto");
    }
    // 12 × 1.86 is about 22.32, compared with a tolerance for float rounding.
    EXPECT_FLOAT_EQ(heading_size, 12.0f * 1.86f);
    EXPECT_TRUE(heading_bold);
}

TEST_F(MarkdownTipTest, ATallDocumentScrollsAndPaintsOnlyItsVisibleBand) {
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "linea" + std::to_string(i) + "\n\n";
    load(text);
    // The card stops growing at 236 although the 40 paragraphs need more, and the rest is reached
    // by scrolling.
    EXPECT_EQ(tip_.height(), 236);
    ASSERT_GT(tip_.max_scroll(), 0);
    ASSERT_TRUE(tip_.scrollbar_geom());
    // Paints afresh on each call, so the result reflects the scroll position of that moment.
    const auto runs_drawn = [&] {
        std::vector<std::string> out;
        for (const auto& c : paint()) {
            if (auto* t = std::get_if<cmd::DrawTextRun>(&c); t && t->text.starts_with("linea")) {
                // The band runs from 28 to 236 - 8 = 228, and a run cut by either edge still
                // counts as visible. The 28 and 8 add up to the 36 in the card heights above.
                EXPECT_GT(t->rect.bottom(), 28) << t->text;
                EXPECT_LT(t->rect.y, tip_.height() - 8) << t->text;
                out.push_back(t->text);
            }
        }
        return out;
    };
    auto first = runs_drawn();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front(), "linea0");
    // Far more than the document's length, to show that the offset is held at its maximum.
    tip_.on_mouse_wheel(quarn::ui::WheelEvent{5, 50, 0, -100});
    EXPECT_EQ(tip_.scroll(), tip_.max_scroll());
    auto last = runs_drawn();
    ASSERT_FALSE(last.empty());
    // At the maximum the last paragraph must be drawn, so no text is left out of reach.
    EXPECT_EQ(last.back(), "linea39");
}
