// EditorBuffer: edits, undo, selection, caret and word motion, block deletion.

#include <gtest/gtest.h>

#include "app/text/editor_buffer.hpp"

namespace quarn::app::text {
namespace {

EditorBuffer with(std::string text) {
    EditorBuffer b;
    b.set_content(std::move(text));
    return b;
}

// A typed word, a paste and a replace-all are three steps, each undone and redone whole; the caret
// goes back to where each step started.
TEST(EditorBuffer, UndoAndRedoGoByStep) {
    EditorBuffer b = with("x");
    b.move_cursor_to_byte(1, false);
    for (const char* s : {"a", "b", "c"})
        b.insert_text(s, EditKind::Typing);
    b.insert_text("PASTE", EditKind::Whole);
    b.replace_range(0, b.document().size(), "all new");
    EXPECT_EQ(b.document().text(), "all new");
    EXPECT_EQ(b.history().undo_steps().size(), 3u);
    const std::vector<std::string> texts{"xabcPASTE", "xabc", "x"};
    const std::vector<std::size_t> carets{9, 4, 1};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(b.undo());
        EXPECT_EQ(b.document().text(), texts[i]);
        EXPECT_EQ(b.cursor_byte(), carets[i]);
    }
    EXPECT_FALSE(b.undo());
    EXPECT_TRUE(b.modified);
    const std::vector<std::string> again{"xabc", "xabcPASTE", "all new"};
    for (const std::string& t : again) {
        EXPECT_TRUE(b.redo());
        EXPECT_EQ(b.document().text(), t);
    }
    EXPECT_FALSE(b.redo());
    // Undo and redo hand the worker their changes like any edit.
    EXPECT_EQ(b.take_edits().size(), 5u + 3u + 3u);

    EditorBuffer fresh = with("x");
    EXPECT_FALSE(fresh.undo());
    EXPECT_FALSE(fresh.modified);
}

TEST(EditorBuffer, RunsEndWhereTheCaretMovesOrALineBreaks) {
    EditorBuffer b = with("");
    for (const char* s : {"o", "n", "e", "\n", "t", "w", "o"})
        b.insert_text(s, EditKind::Typing);
    b.move_cursor_to_byte(0, false);
    b.insert_text("!", EditKind::Typing);
    EXPECT_EQ(b.document().text(), "!one\ntwo");
    // "one", the break, "two", "!": a line break is a step of its own.
    ASSERT_EQ(b.history().undo_steps().size(), 4u);
    EXPECT_EQ(b.history().undo_steps()[0].changes.front().inserted, "one");
    b.undo();
    b.undo();
    EXPECT_EQ(b.document().text(), "one\n");
    // Backspace and Delete runs are one step each; a new edit clears what could be redone.
    EditorBuffer d = with("abcdef");
    d.move_cursor_to_byte(4, false);
    d.delete_backward();
    d.delete_backward();
    d.delete_forward();
    EXPECT_EQ(d.document().text(), "abf");
    EXPECT_EQ(d.history().undo_steps().size(), 1u);
    d.undo();
    EXPECT_EQ(d.document().text(), "abcdef");
    EXPECT_EQ(d.cursor_byte(), 4u);
    d.insert_text("z", EditKind::Typing);
    EXPECT_FALSE(d.redo());
}

TEST(EditorBuffer, ReplacingASelectionIsOneUndoStep) {
    EditorBuffer b = with("foo bar");
    b.move_cursor_to_byte(7, false);
    b.insert_text("!");  // an earlier edit
    b.move_cursor_to_byte(4, false);
    b.start_selection(4);
    b.move_cursor_to_byte(7, true);
    b.insert_text("x", EditKind::Typing);
    b.insert_text("y", EditKind::Typing);
    EXPECT_EQ(b.document().text(), "foo xy!");
    const std::vector<EditRecord> edits = b.take_edits();
    ASSERT_EQ(edits.size(), 3u);
    EXPECT_EQ(edits[1], (EditRecord{4, 7, 5, {0, 4}, {0, 7}, {0, 5}}));
    b.undo();
    EXPECT_EQ(b.document().text(), "foo bar!");
    EXPECT_EQ(b.cursor_byte(), 7u);  // where the caret was when the selection was made
    b.undo();
    EXPECT_EQ(b.document().text(), "foo bar");
}

TEST(EditorBuffer, ReplaceRangeWithTheSameTextRecordsNothing) {
    EditorBuffer b = with("abc");
    b.replace_range(1, 2, "b");
    EXPECT_TRUE(b.history().undo_steps().empty());
    EXPECT_FALSE(b.modified);
    b.replace_range(2, 1, "Z");  // end raised to start: an insertion
    EXPECT_EQ(b.document().text(), "abZc");
}

TEST(EditorBuffer, DeletionsMoveOverWholeCharacters) {
    EditorBuffer b = with(
        "a\xC3\xA9"
        "b");  // "aéb"
    b.move_cursor_to_byte(3, false);
    b.delete_backward();
    EXPECT_EQ(b.document().text(), "ab");
    EXPECT_EQ(b.take_edits(), (std::vector<EditRecord>{{1, 3, 1, {0, 1}, {0, 3}, {0, 1}}}));
    b.move_cursor_to_byte(0, false);
    b.preferred_col = 3;
    b.delete_forward();
    EXPECT_EQ(b.document().text(), "b");
    EXPECT_EQ(b.preferred_col, 3u);  // forward deletion keeps it
    b.move_cursor_to_byte(0, false);
    b.delete_backward();  // at the start: nothing
    EXPECT_EQ(b.history().undo_steps().size(), 2u);
}

TEST(EditorBuffer, CaretMotion) {
    EditorBuffer b = with("ab\ncdef");
    b.move_cursor_to(99, 99, false);
    EXPECT_EQ(b.cursor_byte(), 7u);
    b.move_cursor_to(0, 1, true);
    EXPECT_EQ(b.selection(), (EditorBuffer::Selection{7, 1}));
    EXPECT_EQ(b.selected_text(), "b\ncdef");

    EditorBuffer empty = with("");
    empty.select_all();
    EXPECT_FALSE(empty.selection().has_value());
}

TEST(EditorBuffer, WordMotion) {
    EditorBuffer b = with("a_b1 + c");
    std::vector<std::size_t> stops;
    for (int i = 0; i < 4; ++i) {
        b.move_word_forward(false);
        stops.push_back(b.cursor_byte());
    }
    EXPECT_EQ(stops, (std::vector<std::size_t>{4, 5, 6, 7}));

    EditorBuffer h = with("x h\xC3\xA9llo");  // "x héllo"
    h.move_to_doc_end(false);
    h.move_word_backward(false);
    EXPECT_EQ(h.cursor_byte(), 2u);
    h.move_to_doc_start(false);
    h.move_word_backward(false);
    EXPECT_EQ(h.cursor_byte(), 0u);
}

TEST(EditorBuffer, BlockDeletion) {
    EditorBuffer b = with("abcdef\nab");
    EXPECT_EQ(b.delete_block(0, 1, 1, 4), "bcd\nb  ");
    EXPECT_EQ(b.document().text(), "aef\na");
    EXPECT_EQ(b.cursor_byte(), 1u);
    EXPECT_EQ(b.history().undo_steps().size(), 1u);
    b.undo();
    EXPECT_EQ(b.document().text(), "abcdef\nab");
    EXPECT_EQ(b.delete_block(0, 1, 3, 3), "");

    // Undo keeps the lines' own terminators.
    EditorBuffer crlf = with("abc\r\nabc\r\n");
    crlf.delete_block(0, 1, 0, 2);
    EXPECT_EQ(crlf.document().text(), "c\r\nc\r\n");
    crlf.undo();
    EXPECT_EQ(crlf.document().text(), "abc\r\nabc\r\n");
}

}  // namespace
}  // namespace quarn::app::text
