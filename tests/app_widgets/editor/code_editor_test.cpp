// The code editor without a window: key rules, mouse selections, layout and scrolling, find and
// go-to, measured with the fixed-advance measurer (6 pixels a character at 12 points).

#include "app/ui/editor/code_editor/code_editor.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "app/widgets/clipboard.hpp"
#include "ui/text_measurer.hpp"

namespace quarn::app::ui::editor {
namespace {

using fw::EventResult;
using fw::Key;
using fw::KeyCode;
using fw::Modifiers;

constexpr std::uint8_t kShift = Modifiers::kShift;
constexpr std::uint8_t kCtrl = Modifiers::kCtrl;
constexpr std::uint8_t kAlt = Modifiers::kAlt;
// The "super" in the case names below is the toolkit's kMeta bit.
constexpr std::uint8_t kSuper = Modifiers::kMeta;

// A named key carries no text, so whatever the editor inserts for Tab or Enter comes from its key
// rule and not from the event.
fw::KeyEvent key(Key k, std::uint8_t mods = 0) {
    return fw::KeyEvent{"", KeyCode::of(k), Modifiers{mods}};
}
// For ASCII the text defaults to the character itself, even with Ctrl or Super held, so chr(U'z',
// kCtrl) carries "z". The editor therefore has to look at the modifiers before it types the text.
// A character from 0x80 up gets no text unless the caller passes it.
fw::KeyEvent chr(char32_t c, std::uint8_t mods = 0, std::string text = {}) {
    if (text.empty() && c < 0x80) text = std::string(1, static_cast<char>(c));
    return fw::KeyEvent{text, KeyCode::character(c), Modifiers{mods}};
}

// The text measurer and the clipboard backend are process-wide, so the fixture installs both
// before it builds the editor and clears them only after the editor is gone. Tests hand events
// straight to the editor's handlers, with no window or event loop.
class CodeEditorTest : public ::testing::Test {
protected:
    void SetUp() override {
        fw::set_text_measurer(std::make_shared<fw::FixedAdvanceTextMeasurer>());
        // Both lambdas capture the fixture, so TearDown has to take them out again before the
        // fixture is destroyed.
        widgets::set_clipboard_backend(
            {[this] { return clipboard; }, [this](std::string_view t) { clipboard = std::string(t); }});
        editor = std::make_unique<CodeEditor>();
        editor->arrange(fw::Rect{0, 0, 600, 400});
    }
    void TearDown() override {
        editor.reset();
        widgets::set_clipboard_backend({});
        fw::set_text_measurer(nullptr);
    }
    // The path matters as well as the text: Ctrl+/ works for "/w/a.c" but not for "/w/README". The
    // rows are laid out here because most tests never paint, yet go on to ask about rows and click
    // positions.
    void load(std::string text, std::string path = "/w/a.c") {
        editor->set_content(std::move(path), {text.begin(), text.end()}, {});
        editor->ensure_wrapped();
    }
    std::string text() const { return editor->text(); }
    std::size_t caret() const { return editor->buffer().cursor_byte(); }
    // Offsets are bytes. The caret has to stand on the anchor before the selection starts; the
    // second move passes true, which extends the selection to head instead of dropping it.
    void select(std::size_t anchor, std::size_t head) {
        editor->buffer().move_cursor_to_byte(anchor, false);
        editor->buffer().start_selection(anchor);
        editor->buffer().move_cursor_to_byte(head, true);
    }
    fw::MouseEvent mouse(std::int32_t x, std::int32_t y, bool alt = false, bool shift = false) {
        fw::MouseEvent e;
        e.button = fw::MouseButton::left();
        e.x = x;
        e.y = y;
        e.alt = alt;
        e.shift = shift;
        return e;
    }
    // The window x of character column `col` (no tabs), and the middle of row `row`.
    std::int32_t col_x(std::size_t col) const {
        // This is the left edge of the character, so callers add 1 to 3 pixels to land inside its
        // 6. It depends on the gutter width through text_rect(), so call it after the text is
        // loaded: column 4 is 24 pixels right of the inset.
        return editor->text_rect().x + CodeEditor::kTextInset + 6 * static_cast<std::int32_t>(col);
    }
    // Holds only for an unscrolled editor placed at y = 0 with 20-pixel rows: row 2 covers 40 to
    // 59 and its middle is 50.
    static std::int32_t row_y(std::size_t row) { return 20 * static_cast<std::int32_t>(row) + 10; }

    // Stays empty until the editor copies something.
    std::optional<std::string> clipboard;
    std::unique_ptr<CodeEditor> editor;
};

TEST_F(CodeEditorTest, KeyRules) {
    // One row of the table: the text and selection to start from, one key, and what must be true
    // after it. Carets are byte offsets, so the two-byte "\xC3\xA9" typed at 2 leaves the caret at
    // 4.
    struct Case {
        const char* name;
        std::string before;
        std::size_t anchor, head;  // equal: just the caret
        fw::KeyEvent key;
        EventResult result;
        std::string after;
        std::size_t caret;
        std::string path = "/w/a.c";
    };
    // Carets count the inserted bytes. Enter inside "    f()" at 6 adds a line feed and eight
    // spaces, so 6 + 1 + 8 = 15. Tab over two selected lines adds four spaces to each, so the head
    // moves from 3 to 11.
    const Case cases[] = {
        {"tab inserts four spaces", "x", 0, 0, key(Key::Tab), EventResult::Consume, "    x", 4},
        {"shift-tab outdents spaces", "      x", 6, 6, key(Key::Tab, kShift), EventResult::Consume, "  x", 2},
        {"shift-tab removes a leading tab only", "\t  x", 3, 3, key(Key::Tab, kShift), EventResult::Consume,
         "  x", 2},
        {"tab indents selected lines", "a\nb\n", 0, 3, key(Key::Tab), EventResult::Consume, "    a\n    b\n",
         11},
        {"right collapses a selection", "foo bar", 0, 3, key(Key::Right), EventResult::Consume, "foo bar", 3},
        {"enter after an opener indents", "int f() {", 9, 9, key(Key::Enter), EventResult::Consume,
         "int f() {\n    ", 14},
        {"enter between brackets opens a line", "    f()", 6, 6, key(Key::Enter), EventResult::Consume,
         "    f(\n        \n    )", 15},
        {"alt-enter inserts a bare line feed", "  x", 3, 3, key(Key::Enter, kAlt), EventResult::Consume,
         "  x\n", 4},
        {"ctrl-z undoes", "ab", 2, 2, chr(U'z', kCtrl), EventResult::Consume, "ab", 2},
        // The redo cases type "x" and undo it first.
        {"ctrl-y redoes", "ab", 2, 2, chr(U'y', kCtrl), EventResult::Consume, "abx", 3},
        {"super-y redoes", "ab", 2, 2, chr(U'y', kSuper), EventResult::Consume, "abx", 3},
        {"ctrl-shift-z redoes", "ab", 2, 2, chr(U'Z', kCtrl | kShift, "Z"), EventResult::Consume, "abx", 3},
        {"super-shift-z redoes", "ab", 2, 2, chr(U'z', kSuper | kShift), EventResult::Consume, "abx", 3},
        {"alt-ctrl-shift-z is passed on", "ab", 2, 2, chr(U'z', kCtrl | kShift | kAlt), EventResult::Bubble,
         "ab", 2},
        {"alt-backspace deletes one character", "ab cd", 5, 5, key(Key::Backspace, kAlt),
         EventResult::Consume, "ab c", 4},
        {"super-backspace is passed on", "ab", 2, 2, key(Key::Backspace, kSuper), EventResult::Bubble, "ab",
         2},
        {"ctrl with a letter is passed on", "ab", 2, 2, chr(U'q', kCtrl), EventResult::Bubble, "ab", 2},
        {"input-method text is inserted", "ab", 2, 2,
         fw::KeyEvent{"\xC3\xA9", KeyCode::of(Key::TextInput), {}}, EventResult::Consume, "ab\xC3\xA9", 4},
        {"ctrl-slash comments the line", "  x", 1, 1, chr(U'/', kCtrl), EventResult::Consume, "//   x", 6},
        {"ctrl-slash without a comment style", "x", 0, 0, chr(U'/', kCtrl), EventResult::Bubble, "x", 0,
         "/w/README"},
        {"ctrl-shift-right extends by words", "foo bar", 0, 0, key(Key::Right, kCtrl | kShift),
         EventResult::Consume, "foo bar", 3},
        {"super-left goes to the first non-blank", "   x", 4, 4, key(Key::Left, kSuper), EventResult::Consume,
         "   x", 3},
        {"control characters are not typed", "a", 1, 1, fw::KeyEvent{"\x01", KeyCode::character(1), {}},
         EventResult::Bubble, "a", 1},
    };
    for (const Case& c : cases) {
        load(c.before, c.path);
        // Equal offsets take the plain caret move, so that no empty selection is started.
        if (c.anchor != c.head) {
            select(c.anchor, c.head);
        } else {
            editor->buffer().move_cursor_to_byte(c.anchor, false);
        }
        // Undo needs an edit to take back, so "x" is typed first. The preparation is chosen by the
        // case's name: renaming the case in the table without changing this string would drop it.
        if (std::string_view(c.name) == "ctrl-z undoes") {
            editor->on_key_down(chr(U'x', 0));
            ASSERT_EQ(text(), "abx");
        }
        // Matches each case with "redoes" in its name. Typing "x" and undoing it leaves "ab" with
        // one step to redo, which the case's key must turn into "abx" with the caret at 3.
        if (std::string_view(c.name).find("redoes") != std::string_view::npos) {
            editor->on_key_down(chr(U'x', 0));
            editor->on_key_down(chr(U'z', kCtrl));
            ASSERT_EQ(text(), "ab");
        }
        // This call presses the key, so it has to come before the text and caret checks.
        EXPECT_EQ(editor->on_key_down(c.key), c.result) << c.name;
        EXPECT_EQ(text(), c.after) << c.name;
        EXPECT_EQ(caret(), c.caret) << c.name;
    }
}

TEST_F(CodeEditorTest, SaveFindAndGotoGoToTheHost) {
    load("abc");
    int saves = 0, gotos = 0;
    // The outer optional tells whether on_find ran at all, the inner one whether it was given a
    // text to look for.
    std::optional<std::optional<std::string>> found;
    editor->on_save = [&] { ++saves; };
    editor->on_goto = [&] { ++gotos; };
    editor->on_find = [&](std::optional<std::string> s) { found = s; };
    EXPECT_EQ(editor->on_key_down(chr(U's', kCtrl)), EventResult::Consume);
    EXPECT_EQ(editor->on_key_down(chr(U's', kSuper)), EventResult::Consume);
    EXPECT_EQ(editor->on_key_down(chr(U'g', kCtrl)), EventResult::Consume);
    // The selected "ab" is what Ctrl+F must hand to on_find.
    select(0, 2);
    EXPECT_EQ(editor->on_key_down(chr(U'f', kCtrl)), EventResult::Consume);
    EXPECT_EQ(saves, 2);
    EXPECT_EQ(gotos, 1);
    EXPECT_EQ(found, std::optional<std::string>("ab"));
    // The chords carry "s", "g" and "f" as text; none of it may end up in the document.
    EXPECT_EQ(text(), "abc");
}

TEST_F(CodeEditorTest, WrappedDownFromTheLastRowGoesToTheEnd) {
    editor->arrange(fw::Rect{0, 0, 120, 400});  // about ten characters a row
    load("one two three four five six seven");
    // The document is a single line, so line_count() counts wrapped rows here. With fewer than
    // three rows the Down presses below would prove little.
    ASSERT_GT(editor->line_count(), 2u);
    editor->buffer().move_cursor_to_byte(1, false);
    EXPECT_EQ(editor->on_key_down(key(Key::Down)), EventResult::Consume);
    EXPECT_EQ(editor->caret_visual_line(), 1u);
    // Ten presses are more than the 33 characters have rows. The extra ones must put the caret at
    // the end of the text instead of leaving it at its column in the last row.
    for (int i = 0; i < 10; ++i)
        editor->on_key_down(key(Key::Down));
    EXPECT_EQ(caret(), text().size());
}

TEST_F(CodeEditorTest, BlockSelectionPastShortLines) {
    load("abcdef\nab\nabcdef");
    // Option-press on line 0 column 1, drag to line 2 column 5.
    EXPECT_EQ(editor->on_mouse_down(mouse(col_x(1), row_y(0), true)), EventResult::Consume);
    editor->on_mouse_move(mouse(col_x(5), row_y(2), true));
    editor->on_mouse_up(mouse(col_x(5), row_y(2), true));
    ASSERT_TRUE(editor->has_block_selection());
    // The block spans columns 1 to 5, four characters wide. "ab" has only its "b" there, so the
    // text is padded with three spaces to keep the rows equally wide.
    EXPECT_EQ(editor->block_selection_text(), "bcde\nb   \nbcde");
    // Copying must leave the block in place, since the Backspace below deletes it.
    editor->on_key_down(chr(U'c', kCtrl));
    EXPECT_EQ(clipboard, "bcde\nb   \nbcde");
    EXPECT_EQ(editor->on_key_down(key(Key::Backspace)), EventResult::Consume);
    // Columns 1 to 5 go from every line; the padding was never in the document, so "ab" just loses
    // its "b".
    EXPECT_EQ(text(), "af\na\naf");
    EXPECT_FALSE(editor->has_block_selection());
    // A single undo brings back all three lines, so the block deletion is one undo step.
    editor->on_key_down(chr(U'z', kCtrl));
    EXPECT_EQ(text(), "abcdef\nab\nabcdef");

    // By keys: Shift+Alt+Right twice and Down, then typing a key ends the block.
    editor->buffer().move_cursor_to_byte(0, false);
    // Two steps right make the block two columns wide, and the step down adds the second line to
    // it.
    editor->on_key_down(key(Key::Right, kShift | kAlt));
    editor->on_key_down(key(Key::Right, kShift | kAlt));
    editor->on_key_down(key(Key::Down, kShift | kAlt));
    EXPECT_EQ(editor->block_selection_text(), "ab\nab");
}

TEST_F(CodeEditorTest, ClicksSelectWordsLinesAndPlaceTheCaret) {
    load("foo.bar x\nline two");
    // Two quick clicks on "b" select "bar"; on "." only ".".
    editor->on_mouse_down(mouse(col_x(4) + 3, row_y(0)));
    editor->on_mouse_up(mouse(col_x(4) + 3, row_y(0)));
    editor->on_mouse_down(mouse(col_x(4) + 3, row_y(0)));
    editor->on_mouse_up(mouse(col_x(4) + 3, row_y(0)));
    EXPECT_EQ(editor->buffer().selected_text(), "bar");
    load("foo.bar x\nline two");
    editor->on_mouse_down(mouse(col_x(3) + 3, row_y(0)));
    // Two presses with no release between them still count as a double click.
    editor->on_mouse_down(mouse(col_x(3) + 3, row_y(0)));
    EXPECT_EQ(editor->buffer().selected_text(), ".");
    // A third click selects the line without its terminator.
    editor->on_mouse_down(mouse(col_x(3) + 3, row_y(0)));
    EXPECT_EQ(editor->buffer().selected_text(), "foo.bar x");
    editor->on_mouse_up(mouse(col_x(3) + 3, row_y(0)));

    // A press inside a selection is passed on (the panel may drag it); the release places the caret.
    load("foo.bar x\nline two");
    select(0, 7);
    // Column 2 lies inside the selected "foo.bar". The press must not clear the selection yet,
    // because a drag of it could still follow.
    EXPECT_EQ(editor->on_mouse_down(mouse(col_x(2) + 1, row_y(0))), EventResult::Bubble);
    editor->on_mouse_up(mouse(col_x(2) + 1, row_y(0)));
    EXPECT_FALSE(editor->buffer().has_selection());
    EXPECT_EQ(caret(), 2u);

    // A drag selects by whole characters under the pointer.
    load("foo.bar x\nline two");
    editor->on_mouse_down(mouse(col_x(1), row_y(0)));
    // The pointer is one pixel into the "n" of "line", and the drag takes that character whole. A
    // plain click at the same distance into a character puts the caret before it, as the release
    // above did.
    editor->on_mouse_move(mouse(col_x(2) + 1, row_y(1)));
    editor->on_mouse_up(mouse(col_x(2) + 1, row_y(1)));
    EXPECT_EQ(editor->buffer().selected_text(), "oo.bar x\nlin");
}

TEST_F(CodeEditorTest, LayoutAndScrolling) {
    std::string text;
    for (int i = 0; i < 999; ++i)
        text += "x\n";
    // Dropping the last line feed leaves exactly 999 lines, the most that three-digit line numbers
    // can cover. The "\ny" loaded below makes it 1000, and the fourth digit widens the gutter.
    text.pop_back();
    load(text);
    EXPECT_EQ(editor->line_height(), 20);  // "Mg" is 15 high: the 20-pixel minimum
    EXPECT_EQ(editor->gutter_rect().w, 39);
    load(text + "\ny");
    EXPECT_EQ(editor->gutter_rect().w, 48);

    editor->arrange(fw::Rect{0, 0, 600, 200});  // ten whole rows
    editor->ensure_wrapped();
    ASSERT_EQ(editor->visible_line_capacity(), 10u);
    editor->buffer().move_cursor_to(10, 0, false);
    editor->ensure_cursor_visible();
    EXPECT_EQ(editor->top_line(), 2u);  // line 10 on the ninth row

    // Positions far outside the 200-pixel height are clamped to the last and the first possible
    // top line.
    editor->set_scroll_offset_from_y(10000);
    EXPECT_EQ(editor->top_line(), editor->max_top_line());
    editor->set_scroll_offset_from_y(-50);
    EXPECT_EQ(editor->top_line(), 0u);

    // The scrollbar marks one row for each line of the modified ranges, wherever they are.
    editor->set_content("/w/a.c", {text.begin(), text.end()}, {{3, 5}, {900, 901}});
    editor->ensure_wrapped();
    auto ctx = fw::DrawContext::begin_recording(1.0f);
    editor->paint(*ctx);
    std::vector<std::int32_t> marks;
    // Nothing is rasterised; the recorded commands are searched instead. Marks are recognised only
    // by their 7-pixel width, so changing that width, or filling another rectangle of the same
    // width, breaks the count.
    for (const auto& c : std::move(*ctx).finish_recording())
        if (const auto* r = std::get_if<fw::cmd::FillRect>(&c); r && r->rect.w == 7)
            marks.push_back(r->rect.y);
    EXPECT_EQ(marks.size(), 3u);
    ASSERT_FALSE(marks.empty());
    // Nine tenths of the way down 200 pixels is about 180.
    EXPECT_GT(marks.back(), 150);  // line 900 of 1000, near the bottom of the track
}

TEST_F(CodeEditorTest, FindCountsMatchesAndGotoRevealsLines) {
    std::string text = "ab x AB\n";
    for (int i = 2; i <= 100; ++i)
        text += (i == 60 ? "xaB\n" : "-\n");
    load(text);
    editor->set_search_text("ab");
    // The pair is the current match, counted from 1, and the total. Case is ignored: "ab" and "AB"
    // on the first line and "aB" on the sixtieth.
    EXPECT_EQ(editor->match_count(), (std::pair<std::size_t, std::size_t>{1, 3}));
    // A match holds a line counted from 0 and a byte column.
    EXPECT_EQ(editor->matches()[2], (SearchMatch{59, 1}));

    // Takes the line number counted from 1, so 60 is the line with index 59. It also makes that
    // line's match the current one and puts the caret at its start.
    editor->goto_search_result(60, "ab");
    EXPECT_EQ(editor->match_count().first, 3u);
    EXPECT_EQ(caret(), editor->buffer().document().line_start(59) + 1);
    const auto [first, end] = editor->visible_range();
    EXPECT_LE(first, 59u);
    EXPECT_GT(end, 59u);
    // Line numbers start at 1, so 0 is out of range and must land at the top.
    editor->goto_line(0);
    EXPECT_EQ(editor->top_line(), 0u);

    // Characters whose lower-case form differs in length: a dotted capital I (two bytes) and the
    // Kelvin sign (three). Columns must still be bytes of the original text: 2 + 7 + 1 puts the
    // Kelvin sign at 10 and the plain "k" at 13.
    load(
        "\xC4\xB0stanbul \xE2\x84\xAA"
        "k");
    editor->set_search_text("istanbul");
    EXPECT_EQ(editor->matches(), (std::vector<SearchMatch>{{0, 0}}));
    editor->set_search_text("k");
    EXPECT_EQ(editor->matches(), (std::vector<SearchMatch>{{0, 10}, {0, 13}}));
}

TEST_F(CodeEditorTest, TranslationsAreKeptByRequestAndFirstLine) {
    load("hello\nworld");
    std::vector<std::string> asked;
    editor->on_translate = [&](const std::string& key, const std::string& text, const std::string& path) {
        asked.push_back(key + "|" + text + "|" + path);
    };
    select(0, 5);
    editor->translate_selection();
    ASSERT_EQ(asked.size(), 1u);
    // The editor makes up the key, so the test reads it back from the stored entry. From here on
    // the name hides the key() helper.
    const std::string key = editor->translations()[0].request_key;
    EXPECT_EQ(asked[0], key + "|hello|/w/a.c");
    editor->translate_selection();  // the same lines: no second request
    EXPECT_EQ(asked.size(), 1u);
    // The answer finds its entry by the request key. This one has no translation, only an error,
    // which the entry must keep.
    editor->apply_translation(key, std::nullopt, std::string("Translation is not available on this server"));
    EXPECT_EQ(editor->translations()[0].error, "Translation is not available on this server");
    // Opening another file drops the entries of the previous one.
    load("other", "/w/b.c");
    EXPECT_TRUE(editor->translations().empty());
}

// Hostile content opens, scrolls and comes back unchanged.
TEST_F(CodeEditorTest, HostileFilesRoundTrip) {
    std::string big_line(1 << 20, 'a');
    std::string empty_lines(100000, '\n');
    // One letter with 5000 accents is a single cluster of 10001 bytes.
    std::string cluster = "e";
    for (int i = 0; i < 5000; ++i)
        cluster += "\xCC\x81";  // combining acute accents
    // The text with NUL bytes needs its explicit length, or the string would end at the first one.
    // The right-to-left override is a literal of its own because the "a" after it would otherwise
    // be read as part of the hex escape.
    const std::string files[] = {big_line,
                                 empty_lines,
                                 std::string("a\0b\0", 4),
                                 "\xE2\x80\xAE"
                                 "abc\n",
                                 "a\rb\rc\r",
                                 cluster};
    for (const std::string& f : files) {
        load(f, "/w/hostile.txt");
        // Scrolling to the end first makes the editor deal with the last rows, and PageDown then
        // has to cope with having nowhere further to scroll.
        editor->set_top_line(editor->max_top_line());
        editor->on_key_down(key(Key::PageDown));
        EXPECT_EQ(text(), f);
        // Every entry is valid UTF-8, NULs and lone carriage returns included, so nothing may be
        // counted as undecoded.
        EXPECT_EQ(editor->undecoded_count(), 0u);
    }
}

}  // namespace
}  // namespace quarn::app::ui::editor
