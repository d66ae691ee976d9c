// The diff view's caret, selections and typing, driven by key and mouse events as a window
// delivers them. Text is measured with the fixed-advance measurer (6 pixels a character at 12 points).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ui/git/diff_view/diff_view.hpp"
#include "app/widgets/clipboard.hpp"
#include "app_diff/git_repo.hpp"
#include "app_diff/row_print.hpp"
#include "common/test_deadline.hpp"
#include "ui/text_measurer.hpp"

namespace dv = quarn::app::ui::git::diff_view;
namespace fw = quarn::ui;
using dv::DiffPos;
using quarn::app::ui::git::GitDiffView;

namespace {

constexpr std::int32_t kOrigin = 96 + 8;  // the text column's origin
constexpr std::int32_t kAdvance = 6;

fw::KeyEvent key(fw::Key k, std::uint8_t mods = 0) {
    return fw::KeyEvent{"", fw::KeyCode::of(k), fw::Modifiers{mods}};
}
fw::KeyEvent letter(char c, std::uint8_t mods) {
    return fw::KeyEvent{"", fw::KeyCode::character(static_cast<char32_t>(c)), fw::Modifiers{mods}};
}
fw::KeyEvent typed(const std::string& text) {
    return fw::KeyEvent{text, fw::KeyCode::character(static_cast<char32_t>(text[0])), fw::Modifiers{}};
}

class DiffViewInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        fw::set_text_measurer(std::make_shared<fw::FixedAdvanceTextMeasurer>());
        view.set_visible(true);
        view.arrange(fw::Rect{0, 0, 800, 600});
        view.save_file = [this](const std::string&, const std::string& text) {
            saved.push_back(text);
            return true;
        };
        quarn::app::widgets::set_clipboard_backend(
            {[this] { return std::optional<std::string>(clipboard); },
             [this](std::string_view text) { clipboard = std::string(text); }});
    }
    void TearDown() override {
        quarn::app::widgets::set_clipboard_backend({});
        fw::set_text_measurer(nullptr);
    }

    void show(const std::string& old_bytes, const std::string& new_bytes, bool working_tree = true) {
        repo.write("f.c", old_bytes);
        repo.commit_all();
        repo.write("f.c", new_bytes);
        view.set_mode(working_tree);
        view.set_diff(dv::parse_side_by_side_diff(repo.diff("f.c"), "f.c"), "WORKTREE");
    }
    void show_rows(const std::vector<std::string>& lines) {
        std::string diff =
            "@@ -1," + std::to_string(lines.size()) + " +1," + std::to_string(lines.size()) + " @@\n";
        for (const std::string& l : lines)
            diff += " " + l + "\n";
        view.set_mode(true);
        view.set_diff(dv::parse_side_by_side_diff(diff, "f.c"), "WORKTREE");
    }
    void wait_for_wrap() {
        quarn::test::poll_until([&] { return view.layout().visual_lines() != nullptr; });
    }
    static std::int32_t y_of(std::size_t visual) { return 32 + static_cast<std::int32_t>(visual) * 20 + 10; }
    static std::int32_t x_of(std::size_t col) { return kOrigin + static_cast<std::int32_t>(col) * kAdvance; }
    fw::MouseEvent press(std::int32_t x, std::int32_t y, bool shift = false, bool alt = false) {
        return fw::MouseEvent{fw::MouseButton::left(), x, y, x, y, shift, false, alt, false};
    }
    void click(std::int32_t x, std::int32_t y) {
        view.on_mouse_down(press(x, y));
        view.on_mouse_up(press(x, y));
    }

    quarn::test::GitRepo repo;
    GitDiffView view;
    std::vector<std::string> saved;
    std::string clipboard;
};

TEST_F(DiffViewInputTest, TypingSavesOnlyTheEdit) {
    show("one\r\ntwo\r\nend", "one\r\nTWO\r\nend");
    ASSERT_TRUE(view.new_side_editable());
    // Rows: one, -two, +TWO, end. A removed row takes no text.
    click(x_of(1), y_of(1));
    view.on_key_down(typed("z"));
    EXPECT_EQ(view.new_side_text_from_rows(), "one\r\nTWO\r\nend");
    EXPECT_FALSE(view.modified());
    // Click past the end of "one", type, open a line, fix a typo.
    click(700, y_of(0));
    EXPECT_EQ(view.caret(), (DiffPos{0, 3}));
    for (const fw::KeyEvent& e :
         {typed("!"), key(fw::Key::Enter), typed("x"), key(fw::Key::Backspace), typed("y")})
        EXPECT_EQ(view.on_key_down(e), fw::EventResult::Consume);
    EXPECT_TRUE(view.modified());
    view.on_key_down(letter('s', fw::Modifiers::kCtrl));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], "one!\r\ny\r\nTWO\r\nend");  // CRLF kept, still no final line break
    repo.write("f.c", saved[0]);
    // Against the commit: "one" and "two" changed, "y" added.
    EXPECT_EQ(repo.git({"diff", "--numstat", "f.c"}).out, "3\t2\tf.c\n");

    // A read-only diff takes no text.
    view.set_mode(false);
    const std::string shown = view.new_side_text_from_rows();
    click(x_of(1), y_of(0));
    view.on_key_down(typed("z"));
    view.on_key_down(letter('v', fw::Modifiers::kCtrl));
    EXPECT_EQ(view.new_side_text_from_rows(), shown);
}

// A typed word, a paste and a replace-all (everything selected, then pasted over) undo as three steps
// with Control+Z and redo with Control+Y and Control+Shift+Z; the caret goes back with each, the
// removed row never changes, and a save writes what the steps left.
TEST_F(DiffViewInputTest, UndoAndRedoGoByStep) {
    show("a\nb\nc\n", "a\nB\nc\n");
    // Rows: a, -b, +B, c.
    ASSERT_TRUE(view.new_side_editable());
    const fw::KeyEvent undo = letter('z', fw::Modifiers::kCtrl);
    const fw::KeyEvent redo_y = letter('y', fw::Modifiers::kCtrl);
    const fw::KeyEvent redo_shift_z = letter('Z', fw::Modifiers::kCtrl | fw::Modifiers::kShift);
    view.move_caret(3, 1, false);
    for (const char* c : {"w", "o", "r", "d"})
        view.on_key_down(typed(c));
    clipboard = "P\nQ";
    view.on_key_down(letter('v', fw::Modifiers::kCtrl));
    clipboard = "all new";
    view.on_key_down(letter('a', fw::Modifiers::kCtrl));
    view.on_key_down(letter('v', fw::Modifiers::kCtrl));
    const std::vector<std::string> states = {"a\nB\nc\n", "a\nB\ncword\n", "a\nB\ncwordP\nQ\n", "all new\n"};
    ASSERT_EQ(view.new_side_text_from_rows(), states[3]);
    const std::vector<DiffPos> carets = {{3, 1}, {3, 5}, {4, 1}};
    for (std::size_t i = 3; i-- > 0;) {
        EXPECT_EQ(view.on_key_down(undo), fw::EventResult::Consume);
        EXPECT_EQ(view.new_side_text_from_rows(), states[i]);
        EXPECT_EQ(view.caret(), carets[i]);
    }
    view.on_key_down(undo);  // nothing left: no change
    EXPECT_EQ(view.new_side_text_from_rows(), states[0]);
    ASSERT_EQ(view.rows().size(), 4u);
    EXPECT_EQ(view.rows()[1].kind, dv::RowKind::Removed);
    EXPECT_EQ(view.rows()[1].left_text, "b");

    for (const auto& [key, i] :
         std::vector<std::pair<fw::KeyEvent, std::size_t>>{{redo_y, 1}, {redo_shift_z, 2}, {redo_y, 3}}) {
        view.on_key_down(key);
        EXPECT_EQ(view.new_side_text_from_rows(), states[i]);
    }
    // A new edit after an undo drops what could be redone.
    view.on_key_down(undo);
    view.on_key_down(typed("!"));
    view.on_key_down(redo_y);
    EXPECT_EQ(view.new_side_text_from_rows(), "a\nB\ncwordP\nQ!\n");
    view.on_key_down(letter('s', fw::Modifiers::kCtrl));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], "a\nB\ncwordP\nQ!\n");

    // The file's diff shown again with the same text keeps the history; another text starts anew.
    repo.write("f.c", saved[0]);
    view.finish_save(view.shown_path(), std::nullopt);
    view.set_diff(dv::parse_side_by_side_diff(repo.diff("f.c"), "f.c"), "WORKTREE");
    view.on_key_down(undo);
    EXPECT_EQ(view.new_side_text_from_rows(), "a\nB\ncwordP\nQ\n");
    show("x\n", "y\n");
    EXPECT_TRUE(view.history().undo_steps().empty());
    view.on_key_down(undo);
    EXPECT_EQ(view.new_side_text_from_rows(), "y\n");
}

// An undo puts the rows back as they were: unchanged rows unchanged, the removed and added rows as the
// diff gave them, each line with its own ending, so that a save writes the file's bytes again; a redo
// gives the edited rows back.
TEST_F(DiffViewInputTest, AnUndoPutsTheRowsBackAsTheyWere) {
    const std::string new_bytes = "top\r\nkeep\r\nnew\r\nmid\r\nend\r\n";
    show("top\r\nkeep\r\ngone\r\nmid\r\nend\r\n", new_bytes);
    // Rows: top, keep, -gone, +new, mid, end.
    ASSERT_EQ(view.rows().size(), 6u);
    const std::uint8_t ctrl = fw::Modifiers::kCtrl;
    struct Case {
        const char* name;
        std::function<void()> edit;
    };
    const std::vector<Case> cases = {
        {"everything replaced",
         [&] {
             clipboard = "one line";
             view.on_key_down(letter('a', ctrl));
             view.on_key_down(letter('v', ctrl));
         }},
        {"a line joined to the one above",
         [&] {
             view.move_caret(4, 0, false);
             view.on_key_down(key(fw::Key::Backspace));
         }},
        {"a selection over the removed row typed over",
         [&] {
             view.move_caret(1, 2, false);
             view.move_caret(4, 1, true);
             view.on_key_down(typed("x"));
             view.on_key_down(typed("y"));
         }},
        {"lines opened and typed",
         [&] {
             view.move_caret(1, 2, false);
             view.on_key_down(key(fw::Key::Enter));
             view.on_key_down(typed("z"));
             view.on_key_down(key(fw::Key::Enter));
         }},
        {"a line cut",
         [&] {
             view.move_caret(4, 0, false);
             view.move_caret(5, 0, true);
             view.on_key_down(letter('x', ctrl));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<dv::SideBySideLine> shown = view.rows();
        c.edit();
        const std::vector<dv::SideBySideLine> edited = view.rows();
        ASSERT_NE(edited, shown);
        while (view.undo()) {
        }
        EXPECT_EQ(view.rows(), shown);
        view.on_key_down(letter('s', ctrl));
        ASSERT_FALSE(saved.empty());
        EXPECT_EQ(saved.back(), new_bytes);
        view.finish_save(view.shown_path(), std::nullopt);
        while (view.redo()) {
        }
        EXPECT_EQ(view.rows(), edited);
        while (view.undo()) {
        }
    }
}

// After a save the file's new diff shows the edit as changed lines. An undo then gives back lines that
// rejoin the old lines they match, as the file's diff shows them; a redo puts the new diff's rows back.
TEST_F(DiffViewInputTest, AnUndoAfterANewDiffShowsTheFilesDiff) {
    const std::string new_bytes = "top\r\nkeep\r\nnew\r\nmid\r\nend\r\n";
    show("top\r\nkeep\r\ngone\r\nmid\r\nend\r\n", new_bytes);
    const std::vector<dv::SideBySideLine> shown = view.rows();
    // "mid" joined to "new", "keep" cut, each saved and shown again as the server's diff would come.
    view.move_caret(4, 0, false);
    view.on_key_down(key(fw::Key::Backspace));
    view.move_caret(1, 0, false);
    view.move_caret(1, 4, true);
    view.on_key_down(letter('x', fw::Modifiers::kCtrl));
    view.on_key_down(letter('s', fw::Modifiers::kCtrl));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], "top\r\n\r\nnewmid\r\nend\r\n");
    repo.write("f.c", saved[0]);
    view.finish_save(view.shown_path(), std::nullopt);
    view.set_diff(dv::parse_side_by_side_diff(repo.diff("f.c"), "f.c"), "WORKTREE");
    const std::vector<dv::SideBySideLine> rediffed = view.rows();
    ASSERT_EQ(view.history().undo_steps().size(), 2u);

    ASSERT_TRUE(view.undo());
    repo.write("f.c", view.new_side_text_from_rows());
    EXPECT_EQ(view.rows(), dv::parse_side_by_side_diff(repo.diff("f.c"), "f.c").rows);
    ASSERT_TRUE(view.undo());
    EXPECT_EQ(view.rows(), shown);
    EXPECT_EQ(view.new_side_text_from_rows(), new_bytes);

    while (view.redo()) {
    }
    EXPECT_EQ(view.rows(), rediffed);
    while (view.undo()) {
    }
    EXPECT_EQ(view.rows(), shown);
}

TEST_F(DiffViewInputTest, KeyboardMovesAndSelects) {
    show_rows({"  ab cd", "", "xyz"});
    // Left at the very start and Right at the very end stay.
    view.on_key_down(key(fw::Key::Left));
    EXPECT_EQ(view.caret(), (DiffPos{0, 0}));
    view.move_caret(2, 3, false);
    view.on_key_down(key(fw::Key::Right));
    EXPECT_EQ(view.caret(), (DiffPos{2, 3}));
    // Right at a line's end goes to the next row that has text.
    view.move_caret(0, 7, false);
    view.on_key_down(key(fw::Key::Right));
    EXPECT_EQ(view.caret(), (DiffPos{1, 0}));

    // Shift extends, a plain arrow collapses to the selection's end.
    view.move_caret(0, 2, false);
    view.on_key_down(key(fw::Key::Right, fw::Modifiers::kShift | fw::Modifiers::kAlt));  // block caret
    ASSERT_TRUE(view.block_selection());
    view.on_key_down(key(fw::Key::Escape));
    EXPECT_FALSE(view.block_selection());
    view.move_caret(0, 2, false);
    view.on_key_down(key(fw::Key::Right, fw::Modifiers::kShift | fw::Modifiers::kCtrl));
    EXPECT_EQ(view.selected_text(), "ab");
    view.on_key_down(key(fw::Key::Left));
    EXPECT_EQ(view.caret(), (DiffPos{0, 2}));
    EXPECT_FALSE(view.has_selection());

    // Super+Left/Right: the line's text without its indentation and trailing blanks.
    view.on_key_down(key(fw::Key::End));
    view.on_key_down(key(fw::Key::Left, fw::Modifiers::kMeta));
    EXPECT_EQ(view.caret(), (DiffPos{0, 2}));

    // Ctrl+A and Ctrl+C copy every row; Ctrl+Shift+Up selects to the start.
    view.on_key_down(letter('a', fw::Modifiers::kCtrl));
    EXPECT_EQ(view.on_key_down(letter('c', fw::Modifiers::kCtrl)), fw::EventResult::Consume);
    EXPECT_EQ(clipboard, "  ab cd\n\nxyz");
    view.move_caret(2, 1, false);
    view.on_key_down(key(fw::Key::Up, fw::Modifiers::kShift | fw::Modifiers::kCtrl));
    EXPECT_EQ(view.selected_text(), "  ab cd\n\nx");

    // Block selection with Shift+Option arrows: rows padded to the block's width.
    view.move_caret(0, 5, false);
    const std::uint8_t block = fw::Modifiers::kShift | fw::Modifiers::kAlt;
    for (fw::Key k : {fw::Key::Right, fw::Key::Right, fw::Key::Right, fw::Key::Down, fw::Key::Down})
        view.on_key_down(key(k, block));
    EXPECT_EQ(view.block_selection_text(), "cd \n   \n   ");

    // A view without rows: nothing moves, nothing is selected.
    view.clear();
    view.on_key_down(letter('a', fw::Modifiers::kCtrl));
    view.on_key_down(key(fw::Key::Down));
    EXPECT_FALSE(view.has_selection());
    EXPECT_EQ(view.caret(), (DiffPos{0, 0}));
}

TEST_F(DiffViewInputTest, MouseSelectsByDragAndMultiClick) {
    show_rows({"call foo_bar(x);", "second line", "third"});
    wait_for_wrap();
    // Press and drag: a stream selection.
    view.on_mouse_down(press(x_of(5), y_of(0)));
    view.on_mouse_move(press(x_of(4) - 3, y_of(1)));
    view.on_mouse_up(press(x_of(4) - 3, y_of(1)));
    EXPECT_EQ(view.selected_text(), "foo_bar(x);\nseco");
    EXPECT_TRUE(view.selection_hit_test(500, y_of(1)));
    EXPECT_FALSE(view.selection_hit_test(500, y_of(2)));
    // A click inside the selection released without moving places the caret there.
    click(x_of(2), y_of(1));
    EXPECT_FALSE(view.has_selection());
    EXPECT_EQ(view.caret(), (DiffPos{1, 2}));

    // Double click inside an identifier before "(": the identifier alone.
    const std::int32_t y = y_of(0);
    view.on_mouse_down(press(x_of(8) + 2, y));
    view.on_mouse_up(press(x_of(8) + 2, y));
    view.on_mouse_down(press(x_of(8) + 2, y));
    EXPECT_EQ(view.selected_text(), "foo_bar");
    view.on_mouse_up(press(x_of(8) + 2, y));
    // A third click: the whole row.
    view.on_mouse_down(press(x_of(8) + 2, y));
    view.on_mouse_up(press(x_of(8) + 2, y));
    EXPECT_EQ(view.selected_text(), "call foo_bar(x);");

    // A double click well past the line's end places the caret and selects nothing.
    click(x_of(1), y_of(2));  // breaks the streak
    click(x_of(30), y_of(2));
    click(x_of(30), y_of(2));
    EXPECT_FALSE(view.has_selection());
    EXPECT_EQ(view.caret(), (DiffPos{2, 5}));

    // Option+drag: a block selection.
    view.on_mouse_down(press(x_of(1), y_of(0), false, true));
    view.on_mouse_move(press(x_of(3), y_of(2)));
    view.on_mouse_up(press(x_of(3), y_of(2)));
    EXPECT_EQ(view.block_selection_text(), "al\nec\nhi");
}

TEST_F(DiffViewInputTest, UpAndDownKeepThePixelColumnOverWrappedRows) {
    // The text column is 682 pixels: 113 characters a visual line.
    show_rows({"ab", std::string(300, 'x'), "end"});
    wait_for_wrap();
    ASSERT_EQ(view.layout().visual_line_count(), 5u);
    view.move_caret(1, 5, false);
    view.on_key_down(key(fw::Key::Down));
    EXPECT_EQ(view.caret(), (DiffPos{1, 118}));
    view.on_key_down(key(fw::Key::Down));
    EXPECT_EQ(view.caret(), (DiffPos{1, 231}));
    view.on_key_down(key(fw::Key::Down));
    EXPECT_EQ(view.caret(), (DiffPos{2, 3}));  // short row: its end
    view.on_key_down(key(fw::Key::Up));
    EXPECT_EQ(view.caret(), (DiffPos{1, 231}));  // the pixel column was kept
    view.move_caret(0, 1, false);
    view.on_key_down(key(fw::Key::Up));  // first visual line: the document's start
    EXPECT_EQ(view.caret(), (DiffPos{0, 0}));
}

}  // namespace
