/*
 * Checks how a chat message is parsed into blocks, rendered, compared and translated. Text enters
 * through ConversationMessage::make or set_translation and becomes blocks; render then lays out
 * the blocks currently shown and adds the height of header and padding. The show_translation flag
 * decides whether those are the blocks of the original or of the translation. Every layout depends
 * on a shared text measurer, which the fixture sets before each test and clears afterwards. The
 * last two tests render one message repeatedly, because remembered measurements must not change a
 * layout.
 */
#include "app/ui/chat/conversation_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "app/ui/chat/measure_memory.hpp"
#include "ui/text_measurer.hpp"

namespace quarn::app::ui::chat {
namespace {

namespace md = markdown;

// Gives text fixed advances, so wrapping and heights do not depend on the fonts of the machine.
// The measurer is shared by everything that lays out text, hence TearDown takes it away again.
class ConversationMessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        quarn::ui::set_text_measurer(std::make_shared<quarn::ui::FixedAdvanceTextMeasurer>());
    }
    void TearDown() override { quarn::ui::set_text_measurer(nullptr); }
};

TEST_F(ConversationMessageTest, EmptyTextStillHasOneEmptyParagraph) {
    const auto blocks = parse_content_blocks("");
    ASSERT_EQ(blocks.size(), 1u);
    const auto* p = std::get_if<md::ParagraphBlock>(&blocks[0]);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->spans.empty());
}

TEST_F(ConversationMessageTest, BlankTranslationIsStoredAsNone) {
    auto m = ConversationMessage::make("1", 1, 0, "now", "m", "hello");
    // White space alone must leave both the text and its blocks empty, so that the two never
    // disagree.
    m.set_translation(std::string(" \n\t "));
    EXPECT_FALSE(m.translation);
    EXPECT_TRUE(m.translation_blocks.empty());
    m.set_translation(std::string("bonjour"));
    ASSERT_TRUE(m.translation);
    EXPECT_EQ(m.translation_blocks.size(), 1u);
    // Showing a missing translation shows nothing, not the original.
    m.set_translation(std::nullopt);
    m.show_translation = true;
    EXPECT_TRUE(m.shown_blocks().empty());
}

TEST_F(ConversationMessageTest, RenderAddsHeaderAndBubblePadding) {
    const auto user = ConversationMessage::make("u", 0, 0, "", "", "one line");
    const auto model = ConversationMessage::make("a", 1, 0, "", "m", "one line");
    const MessageRender ur = user.render(480, "Sans");
    const MessageRender mr = model.render(480, "Sans");
    EXPECT_EQ(ur.width, 480u);
    // Side padding takes 24 px of the bubble: 480 - 24 = 456.
    EXPECT_EQ(ur.layout.width, 456u);
    EXPECT_GT(ur.layout.height, 0);
    // What is added to the layout depends on the role, not on the text: 36 px for role 0 here, 40
    // px for role 1 below.
    EXPECT_EQ(ur.height, ur.layout.height + 36);
    EXPECT_EQ(mr.height, mr.layout.height + 40);
    // Narrower than the side padding: laid out for width 0.
    EXPECT_EQ(user.render(20, "Sans").layout.width, 0u);
    // A message with no blocks to show has only the header and padding.
    auto shown = model;
    shown.show_translation = true;
    EXPECT_EQ(shown.render(480, "Sans").height, 40);
}

TEST_F(ConversationMessageTest, FontNamesAreInterned) {
    std::string a = "Noto Sans", b = "Noto Sans";
    // Comparing data() asks for the same storage, not for equal letters: a and b are separate
    // strings, yet both must lead to one stored name.
    EXPECT_EQ(static_font_name(a).data(), static_font_name(b).data());
    EXPECT_NE(static_font_name("Other").data(), static_font_name(a).data());
}

TEST_F(ConversationMessageTest, SameAsComparesEveryField) {
    const auto a = ConversationMessage::make("1", 1, 0, "t", "m", "text");
    EXPECT_TRUE(a.same_as(ConversationMessage::make("1", 1, 0, "t", "m", "text")));
    EXPECT_FALSE(a.same_as(ConversationMessage::make("1", 1, 0, "t", "m", "text!")));
    // Here the text is equal and just the kind differs, 1 instead of 0.
    EXPECT_FALSE(a.same_as(ConversationMessage::make("1", 1, 1, "t", "m", "text")));
    auto b = a;
    b.set_translation(std::string("x"));
    EXPECT_FALSE(a.same_as(b));
}

TEST_F(ConversationMessageTest, KeptTextLengthsMatchTheShownText) {
    // The samples run from no text at all through paragraphs, code with a list, and a table, since
    // each kind of block adds to the text in its own way.
    for (const std::string text : {"", "one line", "first\n\nsecond paragraph",
                                   "```cpp\nint x;\n```\n\n- a\n- b", "| a | b |\n|--|--|\n| 1 | 2 |"}) {
        SCOPED_TRACE(text);
        auto m = ConversationMessage::make("1", 1, 0, "", "m", text);
        // The kept length is a byte count and must equal the size of the text built from the
        // blocks, not that of the markdown they were parsed from.
        EXPECT_EQ(m.shown_text_length(), md::doc_text(m.shown_blocks()).size());
        m.set_translation(text + "\n\nmore");
        m.show_translation = true;
        EXPECT_EQ(m.shown_text_length(), md::doc_text(m.shown_blocks()).size());
        // Blocks parsed late, when shown, count too.
        auto late = ConversationMessage::make("1", 1, 0, "", "m", "x");
        // Writing the field directly goes round set_translation, so no blocks exist until
        // ensure_translation_blocks parses them; the kept length has to be updated there as well.
        late.translation = text + " late";
        late.show_translation = true;
        late.ensure_translation_blocks();
        EXPECT_EQ(late.shown_text_length(), md::doc_text(late.shown_blocks()).size());
    }
}

TEST_F(ConversationMessageTest, LayoutsMeasureWithTheCurrentMeasurer) {
    const auto m = ConversationMessage::make("a", 1, 0, "", "m", "several words that wrap onto more lines");
    // The first render may fill the memory of measured text and the second may use it; both must
    // give the same height.
    const std::int32_t narrow = m.render(120, "Sans").height;
    EXPECT_EQ(m.render(120, "Sans").height, narrow);
    // Wider characters: what was measured before does not count any more.
    quarn::ui::set_text_measurer(std::make_shared<quarn::ui::FixedAdvanceTextMeasurer>(1.0f));
    // At 120 px the wider advance makes the text wrap onto more lines. An equal height would mean
    // that widths from the previous measurer were reused.
    EXPECT_GT(m.render(120, "Sans").height, narrow);
}

// Every run's character positions, line by line, for comparing layouts.
std::string positions(const std::vector<md::Node>& nodes) {
    // Writes each run as its x, then its position@x pairs, with a line break after each line. Two
    // equal strings therefore mean equal wrapping and equal character positions, which equal
    // heights alone would not show.
    std::string out;
    const auto lines = [&](const std::vector<md::Line>& ls) {
        for (const md::Line& l : ls) {
            for (const md::Seg& seg : l.segs) {
                out += std::to_string(seg.x) + ":";
                for (const auto& [pos, x] : seg.char_map)
                    out += std::to_string(pos) + "@" + std::to_string(x) + " ";
            }
            out += "\n";
        }
    };
    for (const md::Node& n : nodes) {
        if (const auto* t = std::get_if<md::TextShape>(&n.shape)) lines(t->lines);
        if (const auto* h = std::get_if<md::HeadingShape>(&n.shape)) lines(h->lines);
        if (const auto* c = std::get_if<md::CodeShape>(&n.shape)) lines(c->lines);
        if (const auto* t = std::get_if<md::TableShape>(&n.shape))
            for (const md::RowNode& r : t->rows)
                for (const md::CellNode& c : r.cells)
                    lines(c.lines);
    }
    return out;
}

TEST_F(ConversationMessageTest, RememberedMeasurementsLayOutAsFreshOnes) {
    // Bold, italic, code and heading sizes of the same characters, characters beyond ASCII and a word
    // too long for a line (its prefixes tried while wrapping it): what one font measured must not
    // stand for another, nor one text for another.
    const auto m = ConversationMessage::make(
        "a", 1, 0, "", "m",
        "# Title of it\n\n**bold words** and *slanted words* beside plain words, `code words` and "
        "caf\u00e9 \u4e2d\u6587 text that wraps over several lines of the bubble, with_an_identifier_longer_"
        "than_a_line_of_the_bubble_and_a_remembered_word\n\n| col | b |\n|--|--|\n| "
        "**x** | y |\n\n```\nplain code line\n```");
    // This render leaves its measurements behind, so the one on the next line can draw on them.
    const MessageRender remembered = m.render(200, "Sans");
    ASSERT_EQ(positions(m.render(200, "Sans").layout.nodes), positions(remembered.layout.nodes));
    MessageRender fresh;
    // The switch acts on the calling thread, so the fresh render gets a thread of its own and this
    // one keeps its memory. The join has to come before fresh is read.
    std::thread([&] {
        measure_without_memory_on_this_thread();
        fresh = m.render(200, "Sans");
    }).join();
    EXPECT_EQ(fresh.height, remembered.height);
    EXPECT_EQ(positions(fresh.layout.nodes), positions(remembered.layout.nodes));
}

}  // namespace
}  // namespace quarn::app::ui::chat
