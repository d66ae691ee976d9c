// Editing the new side row by row and the texts selections give, on rows parsed from small diffs.

#include "app/ui/git/diff_view/diff_edit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "app_diff/row_print.hpp"

namespace dv = quarn::app::ui::git::diff_view;
using dv::DiffPos;
using dv::EditCursor;

namespace {

// The rows of a working-tree diff whose new side is `lines` (every line unchanged).
std::vector<dv::SideBySideLine> context_rows(const std::vector<std::string>& lines) {
    std::string diff =
        "@@ -1," + std::to_string(lines.size()) + " +1," + std::to_string(lines.size()) + " @@\n";
    for (const std::string& l : lines)
        diff += " " + l + "\n";
    return dv::parse_side_by_side_diff(diff, "f.txt").rows;
}

std::vector<std::string> new_side(const std::vector<dv::SideBySideLine>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
        if (r.new_line) out.push_back(r.right_text);
    return out;
}

TEST(DiffEdit, InsertingTextSplitsRowsAndRenumbers) {
    auto rows = context_rows({"xyz", "tail"});
    EditCursor cursor{DiffPos{0, 2}, std::nullopt};
    ASSERT_TRUE(dv::insert_text_for_edit(rows, cursor, "a\r\nb"));
    EXPECT_EQ(new_side(rows), (std::vector<std::string>{"xya", "bz", "tail"}));
    EXPECT_EQ(cursor.caret, (DiffPos{1, 1}));
    EXPECT_EQ(rows[1].kind, dv::RowKind::Added);
    EXPECT_EQ(rows[1].new_line, 2u);
    EXPECT_EQ(rows[2].new_line, 3u);  // the following row moved down one line
    EXPECT_EQ(rows[2].right_index, 2u);

    // A selection is replaced; a selection across rows joins them.
    cursor = EditCursor{DiffPos{2, 2}, DiffPos{0, 1}};
    ASSERT_TRUE(dv::insert_text_for_edit(rows, cursor, "-"));
    EXPECT_EQ(new_side(rows), (std::vector<std::string>{"x-il"}));
    EXPECT_EQ(cursor.caret, (DiffPos{0, 2}));
    EXPECT_FALSE(cursor.anchor);
}

TEST(DiffEdit, DeletingAtTheEdgesOfEditableRows) {
    // Rows: keep, -gone (removed, not editable), +new.
    auto rows = dv::parse_side_by_side_diff("@@ -1,2 +1,2 @@\n keep\n-gone\n+new\n", "f.txt").rows;
    EditCursor cursor{DiffPos{0, 0}, std::nullopt};
    EXPECT_FALSE(dv::delete_backward_for_edit(rows, cursor));  // first row, column 0
    cursor.caret = DiffPos{2, 0};
    EXPECT_FALSE(dv::delete_backward_for_edit(rows, cursor));  // the row above is removed
    cursor.caret = DiffPos{1, 2};
    EXPECT_FALSE(dv::delete_backward_for_edit(rows, cursor));  // a removed row never changes
    cursor.caret = DiffPos{2, 3};
    EXPECT_FALSE(dv::delete_forward_for_edit(rows, cursor));  // end of the last row
    ASSERT_TRUE(dv::delete_backward_for_edit(rows, cursor));
    EXPECT_EQ(new_side(rows), (std::vector<std::string>{"keep", "ne"}));

    // Joining: Backspace at column 0 and Delete at the end of a row.
    rows = context_rows({"ab", "cd", "ef"});
    cursor = EditCursor{DiffPos{1, 0}, std::nullopt};
    ASSERT_TRUE(dv::delete_backward_for_edit(rows, cursor));
    EXPECT_EQ(cursor.caret, (DiffPos{0, 2}));
    cursor.caret = DiffPos{0, 4};
    ASSERT_TRUE(dv::delete_forward_for_edit(rows, cursor));
    EXPECT_EQ(new_side(rows), (std::vector<std::string>{"abcdef"}));

    // The whole text of the only row leaves one empty row.
    cursor = EditCursor{DiffPos{0, 6}, DiffPos{0, 0}};
    ASSERT_TRUE(dv::delete_selection_for_edit(rows, cursor));
    EXPECT_EQ(new_side(rows), (std::vector<std::string>{""}));
}

TEST(DiffEdit, TabIndentsAndOutdents) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        EditCursor cursor;
        bool shift;
        std::vector<std::string> expected;
        DiffPos caret;
    };
    const std::vector<Case> cases = {
        {"at the caret", {"abcdef"}, {{0, 3}, std::nullopt}, false, {"abc    def"}, {0, 7}},
        {"outdent a tab only", {"\t  x"}, {{0, 2}, std::nullopt}, true, {"  x"}, {0, 1}},
        {"outdent four spaces at most", {"      x"}, {{0, 0}, std::nullopt}, true, {"  x"}, {0, 0}},
        {"rows of a selection",
         {"a", "b", "c"},
         {{2, 0}, DiffPos{0, 1}},
         false,
         {"    a", "    b", "c"},
         {1, 5}},
        {"part of one row is replaced", {"abc"}, {{0, 2}, DiffPos{0, 1}}, false, {"a    c"}, {0, 5}},
        {"a whole row is indented", {"abc"}, {{0, 3}, DiffPos{0, 0}}, false, {"    abc"}, {0, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rows = context_rows(c.lines);
        EditCursor cursor = c.cursor;
        ASSERT_TRUE(dv::tab_for_edit(rows, cursor, c.shift));
        EXPECT_EQ(new_side(rows), c.expected);
        EXPECT_EQ(cursor.caret, c.caret);
    }
    auto rows = context_rows({"x"});
    EditCursor cursor{DiffPos{0, 0}, std::nullopt};
    EXPECT_FALSE(dv::tab_for_edit(rows, cursor, true));  // nothing to outdent: the key goes on
}

TEST(DiffEdit, EnterIndentsAndCommentsToggle) {
    auto rows = context_rows({"int f() {}", "x"});
    EditCursor cursor{DiffPos{0, 9}, std::nullopt};
    ASSERT_TRUE(dv::enter_for_edit(rows, cursor, "f.c", 4));
    EXPECT_EQ(new_side(rows), (std::vector<std::string>{"int f() {", "    ", "}", "x"}));
    EXPECT_EQ(cursor.caret, (DiffPos{1, 4}));

    rows = context_rows({"a = 1", "b = 2", "c"});
    cursor = EditCursor{DiffPos{1, 2}, DiffPos{0, 0}};
    ASSERT_TRUE(dv::toggle_comments_for_edit(rows, cursor, "f.py"));
    EXPECT_EQ(new_side(rows), (std::vector<std::string>{"# a = 1", "# b = 2", "c"}));
    EXPECT_FALSE(dv::toggle_comments_for_edit(rows, cursor, "f.unknown-kind"));
}

// Every operation reports the edits it made and the rows they replaced: the edits applied in order to
// the new side's text give the text the rows now hold; the rows put back in reverse give the rows
// exactly as parsed (kinds, old lines and line endings), and put again give the edited rows; the edits
// undone on the rows themselves give the text back. Rows: keep, -gone (removed), +new, tail.
TEST(DiffEdit, OperationsReportTheEditsAndRowsTheyChanged) {
    using Op = std::function<bool(std::vector<dv::SideBySideLine>&, EditCursor&, dv::EditLog*)>;
    struct Case {
        const char* name;
        EditCursor cursor;
        Op op;
    };
    const std::vector<Case> cases = {
        {"typing across lines",
         {{2, 1}, std::nullopt},
         [](auto& r, auto& c, auto* m) { return dv::insert_text_for_edit(r, c, "x\ny\nz", m); }},
        {"a selection over the removed row",
         {{2, 2}, DiffPos{0, 2}},
         [](auto& r, auto& c, auto* m) { return dv::insert_text_for_edit(r, c, "-", m); }},
        {"Backspace joins",
         {{3, 0}, std::nullopt},
         [](auto& r, auto& c, auto* m) { return dv::delete_backward_for_edit(r, c, m); }},
        {"Delete joins",
         {{2, 3}, std::nullopt},
         [](auto& r, auto& c, auto* m) { return dv::delete_forward_for_edit(r, c, m); }},
        {"indenting rows",
         {{3, 2}, DiffPos{0, 0}},
         [](auto& r, auto& c, auto* m) { return dv::tab_for_edit(r, c, false, m); }},
        {"comments",
         {{3, 2}, DiffPos{0, 0}},
         [](auto& r, auto& c, auto* m) { return dv::toggle_comments_for_edit(r, c, "f.py", m); }},
        {"Enter between brackets",
         {{2, 1}, std::nullopt},
         [](auto& r, auto& c, auto* m) { return dv::enter_for_edit(r, c, "f.c", 4, m); }},
        {"everything replaced",
         {{3, 4}, DiffPos{0, 0}},
         [](auto& r, auto& c, auto* m) { return dv::insert_text_for_edit(r, c, "all", m); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed =
            dv::parse_side_by_side_diff("@@ -1,3 +1,3 @@\n keep\r\n-gone\n+{}\n tail\n", "f.txt").rows;
        auto rows = parsed;
        const std::string before = dv::new_side_joined(rows);
        EditCursor cursor = c.cursor;
        dv::EditLog made;
        ASSERT_TRUE(c.op(rows, cursor, &made));
        ASSERT_FALSE(made.edits.empty());
        ASSERT_FALSE(made.splices.empty());
        quarn::app::text::FileDocument doc(before);
        std::vector<std::string> removed;
        for (const auto& e : made.edits)
            removed.push_back(doc.apply(e).removed);
        EXPECT_EQ(doc.text(), dv::new_side_joined(rows));

        const auto edited = rows;
        for (std::size_t i = made.splices.size(); i-- > 0;)
            ASSERT_TRUE(dv::undo_splice(rows, made.splices[i]));
        EXPECT_EQ(rows, parsed);
        // A splice is put back only over the rows it left.
        EXPECT_FALSE(dv::undo_splice(rows, made.splices.back()));
        EXPECT_EQ(rows, parsed);
        for (const dv::RowSplice& s : made.splices)
            ASSERT_TRUE(dv::redo_splice(rows, s));
        EXPECT_EQ(rows, edited);

        for (std::size_t i = made.edits.size(); i-- > 0;)
            dv::apply_edit_to_rows(
                rows, {made.edits[i].start, made.edits[i].start + made.edits[i].text.size(), removed[i]});
        EXPECT_EQ(dv::new_side_joined(rows), before);
        const auto gone = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return !r.new_line; });
        ASSERT_NE(gone, rows.end());
        EXPECT_EQ(gone->left_text, "gone");
    }
}

// Text put over the same text spans rows but changes none of them.
TEST(DiffEdit, TheSameTextOverSeveralRowsChangesNothing) {
    auto rows = dv::parse_side_by_side_diff("@@ -1,2 +1,2 @@\n a\n b\n", "f.txt").rows;
    const auto parsed = rows;
    EXPECT_FALSE(dv::apply_edit_to_rows(rows, {0, 3, "a\nb"}));
    EXPECT_EQ(rows, parsed);
}

// Lines given back after a new diff of the file rejoin the old lines they match; between them removed
// lines come before added ones, and a line whose ending differs stays apart.
TEST(DiffEdit, GivenBackLinesRejoinTheOldLinesTheyMatch) {
    auto rows =
        dv::parse_side_by_side_diff("@@ -1,5 +1,5 @@\n top\n-a\n-b\r\n-c\n+b\n+a\n+c\n+d\n end\n", "f.txt")
            .rows;
    dv::rejoin_unchanged_lines(rows, 2, 3);
    std::vector<std::pair<dv::RowKind, std::string>> shown;
    for (const auto& r : rows)
        shown.emplace_back(r.kind, r.kind == dv::RowKind::Removed ? r.left_text : r.right_text);
    using K = dv::RowKind;
    EXPECT_EQ(shown, (std::vector<std::pair<dv::RowKind, std::string>>{{K::Context, "top"},
                                                                       {K::Added, "b"},
                                                                       {K::Context, "a"},
                                                                       {K::Removed, "b"},
                                                                       {K::Context, "c"},
                                                                       {K::Added, "d"},
                                                                       {K::Context, "end"}}));
    EXPECT_EQ(rows[2].old_line, 2u);
    EXPECT_EQ(rows[2].new_line, 3u);
    EXPECT_TRUE(rows[3].cr);
    EXPECT_EQ(rows[4].old_line, 4u);
    EXPECT_EQ(rows[4].new_line, 4u);
    EXPECT_EQ(rows[5].new_line, 5u);
}

TEST(DiffEdit, OffsetsAndPositionsOfTheNewSide) {
    // Rows: keep, -gone, +né, tail; the new side is "keep\nné\ntail".
    const auto rows =
        dv::parse_side_by_side_diff("@@ -1,3 +1,3 @@\n keep\n-gone\n+n\xc3\xa9\n tail\n", "f.txt").rows;
    EXPECT_EQ(dv::new_side_offset(rows, {2, 2}), 8u);  // after the two-byte é
    EXPECT_EQ(dv::new_side_offset(rows, {1, 3}), 5u);  // the removed row: the next line's start
    EXPECT_EQ(dv::new_side_pos(rows, 8), (DiffPos{2, 2}));
    EXPECT_EQ(dv::new_side_pos(rows, 4), (DiffPos{0, 4}));
    EXPECT_EQ(dv::new_side_pos(rows, 99), (DiffPos{3, 4}));
}

TEST(DiffEdit, TypableText) {
    EXPECT_TRUE(dv::is_typable_text("a"));
    EXPECT_TRUE(dv::is_typable_text("\xc3\xa9"));
    EXPECT_FALSE(dv::is_typable_text("\x7f"));
    EXPECT_FALSE(dv::is_typable_text("\x1b"));
    EXPECT_FALSE(dv::is_typable_text("\xc2\x85"));      // U+0085
    EXPECT_FALSE(dv::is_typable_text("\xef\x9c\x80"));  // U+F700, a function key
}

TEST(DiffSelection, TextsOfSelections) {
    // Rows: a, -bb, +BBBB, c
    const auto rows = dv::parse_side_by_side_diff("@@ -1,3 +1,3 @@\n a\n-bb\n+BBBB\n c\n", "f.txt").rows;
    EXPECT_EQ(dv::selected_text(rows, true, {{0, 0}, {2, 2}}), "a\nbb\nBB");
    EXPECT_EQ(dv::block_selection_text(rows, true, {0, 1, 3, 3}), "  \nb \nBB\n  ");
    EXPECT_FALSE(dv::block_selection_text(rows, true, {0, 2, 3, 2}));

    // Removed lines at the very end use the last new-side number plus one.
    const auto tail = dv::parse_side_by_side_diff("@@ -1,3 +1,1 @@\n a\n-b\n-c\n", "f.txt").rows;
    EXPECT_EQ(dv::selection_context(tail, 1, 2, "b\nc", "/r/f.txt", "abc123"),
              "File: /r/f.txt\nCommit: abc123\nLines: 2-2\n```\nb\nc\n```");
    EXPECT_EQ(dv::selection_context(rows, 0, 2, "t", "/r/f.txt", "WORKTREE"),
              "File: /r/f.txt\nLines: 1-2\n```\nt\n```");
}

TEST(DiffSelection, WordsAndTokens) {
    EXPECT_EQ(dv::word_at("call foo_bar(x)", 9), (std::pair<std::size_t, std::size_t>{5, 12}));
    EXPECT_EQ(dv::word_at("call foo_bar(x)", 12), (std::pair<std::size_t, std::size_t>{12, 13}));
    EXPECT_EQ(dv::word_at("ab", 7), (std::pair<std::size_t, std::size_t>{0, 2}));
    EXPECT_EQ(dv::token_forward("ab  cd", 0), 2u);
    EXPECT_EQ(dv::token_forward("ab  cd", 2), 4u);
    EXPECT_EQ(dv::token_forward("ab", 2), 2u);
    EXPECT_EQ(dv::token_backward("ab  cd", 6), 4u);
    EXPECT_EQ(dv::token_backward("\xc3\xa9t\xc3\xa9 x", 3), 0u);
}

}  // namespace
