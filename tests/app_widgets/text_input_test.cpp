// TextInput's model and its key, mouse and drop handling, headless: a fixed-advance measurer makes
// every narrow character 6 pixels wide at 12 points, and a clipboard of the test's own stands in for
// the platform's.

#include "app/widgets/text_input/text_input.hpp"

#include "app/widgets/clipboard.hpp"
#include "app/widgets/theme/draw_utils.hpp"
#include "app_widgets/support/fixed_measurer.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::widgets {
namespace {

using ui::EventResult;
using ui::Key;
using ui::KeyCode;
using ui::KeyEvent;
using ui::Modifiers;

// The paint tests compare recorded colours with this palette, so they hold while the widget paints
// in the same mode and accent.
const ThemeColors kColors = ThemeColors::for_mode(ThemeModeConfig::Light, WindowThemeConfig::Amber);

// Carries no text, so a widget given this event can act on nothing but the key code and the
// modifiers.
KeyEvent key(Key k, std::uint8_t mods = 0) {
    return KeyEvent{"", KeyCode::of(k), Modifiers{mods}};
}
// With Ctrl the event also carries the control character a keyboard would send: 'a' gives 1, 'z'
// gives 26. The arithmetic holds for lowercase ASCII letters. Without Ctrl the text stays empty.
KeyEvent chord(char32_t c, std::uint8_t mods) {
    std::string text;
    if (mods & Modifiers::kCtrl) text = std::string(1, static_cast<char>(c - U'a' + 1));
    return KeyEvent{text, KeyCode::character(c), Modifiers{mods}};
}
// The text may hold several characters, or control characters, which lets the tests feed both
// through the same path.
KeyEvent typed(std::string text) {
    return KeyEvent{std::move(text), KeyCode::of(Key::TextInput), Modifiers{}};
}

// Also used for releases and, with the button changed, for moves. The inputs are arranged at (0,
// 0), so x and y count from the widget's own corner.
ui::MouseEvent press(std::int32_t x, std::int32_t y, bool double_click = false,
                     ui::MouseButton button = ui::MouseButton::left()) {
    ui::MouseEvent e;
    e.button = button;
    e.x = x;
    e.y = y;
    e.is_double_click = double_click;
    return e;
}

constexpr std::uint8_t kCmd = Modifiers::kMeta;
constexpr std::uint8_t kCtrl = Modifiers::kCtrl;
constexpr std::uint8_t kShift = Modifiers::kShift;
constexpr std::uint8_t kAlt = Modifiers::kAlt;

class TextInputTest : public testing::FixedMeasurerTest {
protected:
    // The base fixture is set up first and taken down last, so the clipboard backend lives
    // entirely inside its lifetime.
    void SetUp() override {
        FixedMeasurerTest::SetUp();
        // Both callbacks capture this fixture, so the backend must be replaced before the fixture
        // is destroyed.
        set_clipboard_backend(
            {[this] { return clipboard; }, [this](std::string_view t) { clipboard = std::string(t); }});
    }
    void TearDown() override {
        // Drops the callbacks that point into this fixture; left in place, a later clipboard call
        // would reach a dead object.
        set_clipboard_backend({});
        FixedMeasurerTest::TearDown();
    }

    // A focused single-line input 200 wide: its text starts at x = 8 (padding), 6 pixels a character.
    std::unique_ptr<TextInput> input(std::string_view text = "", bool multiline = false,
                                     std::int32_t width = 200) {
        // The last two steps matter to the tests: an unfocused input bubbles its keys, and
        // set_value keeps the old caret where it can instead of moving it to the end.
        auto t = std::make_unique<TextInput>();
        t->set_font_size(12);
        if (multiline) t->set_multiline();
        t->arrange(ui::Rect{0, 0, width, multiline ? 100 : 24});
        t->set_value(text);
        t->take_focus();
        t->move_cursor_to_end(false);
        return t;
    }

    // Empty until something is copied, which lets a test tell a refused copy from a copy of "".
    // GoogleTest builds a new fixture for each test, so nothing carries over.
    std::optional<std::string> clipboard;
};

// In "foo bar" the stops are 7, 4, 3 and 0: the end, the start of "bar", the start of the space,
// the start of "foo".
TEST_F(TextInputTest, WordMovesStopAtEveryChangeOfCharacterClass) {
    auto t = input("foo bar");
    t->move_cursor_word_left(false);
    EXPECT_EQ(t->cursor(), 4u);
    t->move_cursor_word_left(false);
    EXPECT_EQ(t->cursor(), 3u) << "a run of spaces is a stop of its own";
    t->move_cursor_word_left(false);
    EXPECT_EQ(t->cursor(), 0u);
    // Passing true keeps the anchor at 0 while the caret goes to 3, so the selection is bytes 0 to
    // 3.
    t->move_cursor_word_right(true);
    EXPECT_EQ(t->cursor(), 3u);
    EXPECT_EQ(t->selected_text(), "foo");
    // Alt moves by words, Ctrl+Shift extends by words, plain Ctrl moves one character.
    t->move_cursor_to_end(false);
    EXPECT_EQ(t->on_key_down(key(Key::Left, kAlt)), EventResult::Consume);
    EXPECT_EQ(t->cursor(), 4u);
    t->on_key_down(key(Key::Left, kCtrl));
    EXPECT_EQ(t->cursor(), 3u);
    t->on_key_down(key(Key::Left, kCtrl | kShift));
    EXPECT_EQ(t->selected_text(), "foo");
}

// A CR LF pair counts as one break and a lone CR as another. A single-line input drops them, a
// multi-line one turns each into a single "\n".
TEST_F(TextInputTest, PastedLineBreaksFitTheKindOfInput) {
    clipboard = "a\r\nb\rc";
    auto single = input();
    single->paste_from_clipboard();
    EXPECT_EQ(single->value(), "abc");
    auto multi = input("", true);
    multi->paste_from_clipboard();
    EXPECT_EQ(multi->value(), "a\nb\nc");
    // Once the break is dropped the paste is empty, and an empty paste must not add an undo step:
    // the history keeps the one record of the first paste.
    clipboard = "\r\n";
    single->paste_from_clipboard();
    EXPECT_EQ(single->value(), "abc") << "nothing is left to insert";
    EXPECT_EQ(single->undo_history().size(), 1u);
}

// Two insertions in a row stay two records, so the first undo removes just "b".
TEST_F(TextInputTest, UndoRevertsEditsNewestFirst) {
    auto t = input();
    t->insert_text("a");
    t->insert_text("b");
    t->undo();
    EXPECT_EQ(t->value(), "a");
    t->undo();
    EXPECT_EQ(t->value(), "");
    t->undo();  // empty history: nothing
    EXPECT_EQ(t->value(), "");

    // Replacing a selection and deleting are undone with the caret restored.
    t->set_value("hello world");
    // Anchor at 6, then extend to 11: the selection is "world", which the insertion replaces in a
    // single edit.
    t->move_cursor_to_byte(6, false);
    t->move_cursor_to_byte(11, true);
    t->insert_text("there");
    EXPECT_EQ(t->value(), "hello there");
    // The record opens with the removed text and the offset where it stood; 5 is the byte length
    // of "there" and 11 the caret's offset.
    EXPECT_EQ(t->undo_history().back(), (EditRecord{"world", 6, 5, 11}));
    t->delete_backward();
    EXPECT_EQ(t->value(), "hello ther");
    // The first undo puts back the deleted "e", the second swaps "there" for "world". The caret
    // returns to 11, but the selection that was replaced does not come back.
    t->undo();
    t->undo();
    EXPECT_EQ(t->value(), "hello world");
    EXPECT_EQ(t->cursor(), 11u);
    EXPECT_FALSE(t->selection().has_value());
}

// The text is 1 + 2 + 3 bytes long. Backspace must remove 3 bytes and then 2, since removing one
// byte at a time would leave broken UTF-8.
TEST_F(TextInputTest, DeletionAtTheEdgesAndAcrossSelections) {
    auto t = input("aé中");
    t->delete_backward();
    EXPECT_EQ(t->value(), "aé");
    t->delete_backward();
    EXPECT_EQ(t->value(), "a") << "whole characters go";
    t->move_cursor_to_start(false);
    EXPECT_EQ(t->on_key_down(key(Key::Backspace)), EventResult::Consume) << "consumed at the start too";
    EXPECT_EQ(t->value(), "a");
    t->delete_forward();
    EXPECT_EQ(t->value(), "");
    EXPECT_EQ(t->on_key_down(key(Key::Delete)), EventResult::Consume);
    t->set_value("abcdef");
    t->move_cursor_to_byte(1, false);
    t->move_cursor_to_byte(4, true);
    // With bytes 1 to 4 selected, deletion removes "bcd" and nothing after it, and the caret lands
    // where the selection began.
    t->delete_forward();
    EXPECT_EQ(t->value(), "aef");
    EXPECT_EQ(t->cursor(), 1u);
}

// Offset 2 would fall inside the three bytes of "中", so the caret drops back to 0. An offset past
// the end is clamped instead: 6 becomes 2 for "ab".
TEST_F(TextInputTest, SetValueKeepsTheCaretOnACharacterBoundary) {
    auto t = input("abc");
    t->move_cursor_to_byte(2, false);
    t->set_value("中");
    EXPECT_EQ(t->cursor(), 0u);
    t->set_value("abcdef");
    t->move_cursor_to_end(false);
    t->set_value("ab");
    EXPECT_EQ(t->cursor(), 2u);
    EXPECT_TRUE(t->undo_history().empty()) << "setters leave the history alone";
}

// The value "é" has two bytes and its bullet has three, so caret offsets in the value cannot be
// used directly in the displayed text.
TEST_F(TextInputTest, ObscuredSecretShowsOneBulletPerCharacter) {
    auto t = input();
    t->set_secret(true);
    t->set_value("é");
    t->move_cursor_to_end(false);
    EXPECT_EQ(t->display_text(), "\u2022");
    // Kept to compare with "a": one character must put the caret at the same x whether it takes
    // one byte or two.
    const auto after_e_acute = t->cursor_pixel_x();
    t->set_value("a");
    t->move_cursor_to_end(false);
    EXPECT_EQ(t->cursor_pixel_x(), after_e_acute);
    // Copy is refused while obscured, cut always for a secret; shown, copy works.
    t->set_value("pw");
    t->select_all();
    t->copy_selection_to_clipboard();
    t->cut_selection_to_clipboard();
    EXPECT_FALSE(clipboard.has_value());
    // A refused cut must also leave the text in place, or the secret would be lost without
    // reaching the clipboard.
    EXPECT_EQ(t->value(), "pw");
    t->toggle_obscure();
    t->copy_selection_to_clipboard();
    EXPECT_EQ(clipboard, "pw");
    EXPECT_EQ(t->display_text(), "pw");
}

TEST_F(TextInputTest, CompletionOffersTheRestOfTheFirstMatchingCandidate) {
    auto t = input();
    t->set_autocomplete_candidates({"Alpha", "beta", "origin/main"});
    // Matching ignores case, but the tail keeps the candidate's own spelling: "AL" gives "pha". A
    // fully typed candidate has no tail left, and "ma" finds nothing while no separator is set.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"AL", "pha"},       {"alpha", std::nullopt}, {"b", "eta"},
        {"x", std::nullopt}, {"ori", "gin/main"},     {"ma", std::nullopt},
    };
    for (const auto& [text, tail] : cases) {
        t->set_value(text);
        t->move_cursor_to_end(false);
        EXPECT_EQ(t->autocomplete_tail(), tail) << text;
    }
    // With a separator, the parts after it complete too, unless the text holds the separator.
    t->set_autocomplete_separator(U'/');
    // "ma" now matches "main", the part of "origin/main" after the slash, which leaves "in".
    t->set_value("ma");
    t->move_cursor_to_end(false);
    EXPECT_EQ(t->autocomplete_tail(), "in");
    // This text holds the separator, so it is compared with whole candidates, and none starts with
    // "x/ma".
    t->set_value("x/ma");
    t->move_cursor_to_end(false);
    EXPECT_FALSE(t->autocomplete_tail().has_value());
    // Right at the end accepts it.
    t->set_value("AL");
    t->move_cursor_to_end(false);
    // Accepting appends the tail and leaves the typed letters alone, hence "ALpha" and not
    // "Alpha".
    t->on_key_down(key(Key::Right));
    EXPECT_EQ(t->value(), "ALpha");
    // Not with the caret elsewhere, not with a selection.
    t->set_value("AL");
    t->move_cursor_to_byte(1, false);
    EXPECT_FALSE(t->autocomplete_tail().has_value());
    t->select_all();
    EXPECT_FALSE(t->autocomplete_tail().has_value());
}

TEST_F(TextInputTest, SoftWrapBreaksAfterSpacesOrBeforeTheOverflowingCharacter) {
    // Inner width 30: five characters.
    auto t = input("", true, 46);
    // Ranges are half-open byte offsets. In "foo bar" five characters would fit, but the line ends
    // after the space, at 4. A newline belongs to no range, so an empty line is {2, 2}, and empty
    // text still has one line. Each wide character takes 12 pixels, so two fit and the break comes
    // at byte 6.
    const std::pair<const char*, std::vector<LineRange>> cases[] = {
        {"foo bar", {{0, 4}, {4, 7}}},        {"abcdefgh", {{0, 5}, {5, 8}}},
        {"a\n\nb", {{0, 1}, {2, 2}, {3, 4}}}, {"", {{0, 0}}},
        {"中文中文", {{0, 6}, {6, 12}}},
    };
    for (const auto& [text, lines] : cases) {
        t->set_value(text);
        EXPECT_EQ(*t->visual_line_ranges(t->inner_rect().w), lines) << text;
    }
    // Spaces no longer matter: the cut comes after the fifth character, giving "foo b" and "ar".
    t->set_wrap_anywhere(true);
    t->set_value("foo bar");
    EXPECT_EQ(*t->visual_line_ranges(30), (std::vector<LineRange>{{0, 5}, {5, 7}}));
}

// Offsets in "ab\ncd": the newline is byte 2, the second line starts at 3 and the text ends at 5.
// Without soft wrap the newline is the sole line break.
TEST_F(TextInputTest, CaretLinesAndVerticalMoves) {
    auto t = input("ab\ncd", true);
    t->set_soft_wrap(false);
    t->move_cursor_to_byte(2, false);
    EXPECT_EQ(t->current_line_range(), (LineRange{0, 2})) << "the end of a line before a newline stays on it";
    // The column is kept: column 2 of the first line becomes 3 + 2 = 5, and Up brings it back to
    // 2.
    t->on_key_down(key(Key::Down));
    EXPECT_EQ(t->cursor(), 5u);
    t->on_key_down(key(Key::Up));
    EXPECT_EQ(t->cursor(), 2u);
    t->on_key_down(key(Key::Up));
    EXPECT_EQ(t->cursor(), 0u) << "on the first line Up goes to the start";
    // The first press extends from 0 to the start of the second line; on the last line Down goes
    // to the end, so the second press takes in the rest.
    t->on_key_down(key(Key::Down, kShift));
    t->on_key_down(key(Key::Down, kShift));
    EXPECT_EQ(t->selected_text(), "ab\ncd");
    t->on_key_down(key(Key::Home));
    EXPECT_EQ(t->cursor(), 3u);
    t->on_key_down(key(Key::Home, kCmd));
    EXPECT_EQ(t->cursor(), 0u);
    t->on_key_down(key(Key::End, kCmd));
    EXPECT_EQ(t->cursor(), 5u);
}

TEST_F(TextInputTest, PointsMapToTheNearestCharacterEdge) {
    auto t = input("abcd");
    // Here x counts from the start of the text, not from the frame. A character's midpoint already
    // belongs to its right edge: 2 gives 0 and 3 gives 1, 8 gives 1 and 9 gives 2. Points outside
    // the text clamp to 0 or 4.
    const std::pair<std::int32_t, std::size_t> cases[] = {{-5, 0}, {2, 0},  {3, 1},  {8, 1},
                                                          {9, 2},  {23, 4}, {500, 4}};
    for (const auto& [x, offset] : cases)
        EXPECT_EQ(t->pixel_to_byte_at(x, 0), offset) << x;
    auto wide = input("中a");
    // "中" is 12 pixels wide, so its midpoint is 6; from there the offset jumps by its three bytes.
    EXPECT_EQ(wide->pixel_to_byte_at(5, 0), 0u);
    EXPECT_EQ(wide->pixel_to_byte_at(6, 0), 3u);
    // Multi-line picks the visual line from y, clamped to the lines that exist.
    auto m = input("ab\ncd", true);
    EXPECT_EQ(m->pixel_to_byte_at(6, 0), 1u);
    // Lines are 17 pixels high, so y = 17 is the first row of the second line, and one character
    // into it is byte 3 + 1 = 4.
    EXPECT_EQ(m->pixel_to_byte_at(6, 17), 4u);
    EXPECT_EQ(m->pixel_to_byte_at(6, 400), 4u);
    auto empty = input();
    EXPECT_EQ(empty->pixel_to_byte_at(50, 0), 0u);
}

TEST_F(TextInputTest, KeyTable) {
    auto t = input("abc");
    bool submitted = false;
    t->on_submit = [&] { submitted = true; };
    // Keys that bubble to the owner.
    for (const KeyEvent& e : {chord(U'y', kCmd), chord(U'z', kCmd | kShift), key(Key::PageDown),
                              key(Key::Tab), key(Key::Up), key(Key::Down), key(Key::Enter, kCmd),
                              typed("\x01"), KeyEvent{"x", KeyCode::character(U'x'), Modifiers{kAlt}}}) {
        // Bubbling leaves these keys for the owner's own shortcuts and navigation, so none of them
        // may have touched the text on the way.
        EXPECT_EQ(t->on_key_down(e), EventResult::Bubble) << debug_string(e.key);
    }
    EXPECT_EQ(t->value(), "abc");
    // Ctrl (and Super) with A, C, V, X, Z act on the clipboard and the history.
    EXPECT_EQ(t->on_key_down(chord(U'a', kCtrl)), EventResult::Consume);
    EXPECT_EQ(t->selected_text(), "abc");
    t->on_key_down(chord(U'c', kCmd));
    EXPECT_EQ(clipboard, "abc");
    t->on_key_down(chord(U'x', kCtrl));
    EXPECT_EQ(t->value(), "");
    // Each paste is its own undo step, so the single undo below removes one "abc" and keeps the
    // other.
    t->on_key_down(chord(U'v', kCtrl));
    t->on_key_down(chord(U'v', kCtrl));
    EXPECT_EQ(t->value(), "abcabc");
    t->on_key_down(chord(U'z', kCtrl));
    EXPECT_EQ(t->value(), "abc");
    // Text arrives through text input events; Shift is allowed, control characters are not.
    EXPECT_EQ(t->on_key_down(typed("é€")), EventResult::Consume);
    EXPECT_EQ(t->on_key_down(KeyEvent{"Q", KeyCode::character(U'q'), Modifiers{kShift}}),
              EventResult::Consume);
    EXPECT_EQ(t->value(), "abcé€Q");
    EXPECT_EQ(t->on_key_down(key(Key::Enter)), EventResult::Consume);
    EXPECT_TRUE(submitted);
    EXPECT_EQ(t->on_key_down(key(Key::Escape)), EventResult::Consume);
    // Not focused: everything bubbles.
    t->release_focus();
    EXPECT_EQ(t->on_key_down(typed("z")), EventResult::Bubble);
}

TEST_F(TextInputTest, MultiLineEnterInsertsALineAndCommandEnterSubmits) {
    auto t = input("ab", true);
    int submits = 0;
    t->on_submit = [&] { ++submits; };
    t->on_key_down(key(Key::Enter));
    EXPECT_EQ(t->value(), "ab\n");
    EXPECT_EQ(t->on_key_down(typed("x\ny")), EventResult::Consume) << "newlines are text here";
    EXPECT_EQ(t->value(), "ab\nx\ny");
    // Numpad Enter submits like the main key. The count of 1 also shows that the plain Enter above
    // did not submit.
    t->on_key_down(key(Key::NumpadEnter, kCmd));
    EXPECT_EQ(submits, 1);
    // The key filter sees keys first.
    t->key_down_filter = [](const KeyEvent& e) {
        return e.key == KeyCode::of(Key::Enter) ? EventResult::Consume : EventResult::Bubble;
    };
    // The filter returns Consume, so the key stops there and no line is inserted.
    t->on_key_down(key(Key::Enter));
    EXPECT_EQ(t->value(), "ab\nx\ny");
}

TEST_F(TextInputTest, DoubleClickSelectsTheWordOrEverything) {
    auto t = input("foo  bar baz");
    // Padding, six pixels a character, and one more pixel to land in the left half, so the point
    // maps to that character's left edge: x_of(3) is 27, or 19 into the text, which rounds to 3.
    const auto x_of = [](std::size_t chars) { return static_cast<std::int32_t>(8 + 6 * chars + 1); };
    // No selection before: the word under the pointer, or the run of spaces.
    t->on_mouse_down(press(x_of(1), 10));
    t->on_mouse_up(press(x_of(1), 10));
    // A double click arrives as an ordinary press followed by a second one with the flag set, so
    // the tests send both.
    t->on_mouse_down(press(x_of(1), 10, true));
    EXPECT_EQ(t->selected_text(), "foo");
    // Without this the selected "foo" would count as an earlier selection, which changes what the
    // next double click selects.
    t->clear_selection();
    t->on_mouse_down(press(x_of(3), 10));
    t->on_mouse_up(press(x_of(3), 10));
    t->on_mouse_down(press(x_of(3), 10, true));
    EXPECT_EQ(t->selected_text(), "  ");
    // A partial selection before the double click selects everything in a single-line input...
    t->move_cursor_to_byte(0, false);
    t->move_cursor_to_byte(2, true);
    // What counts is the selection that stood before the first of the two presses, not the state
    // between them.
    t->on_mouse_down(press(x_of(6), 10));
    t->on_mouse_down(press(x_of(6), 10, true));
    EXPECT_EQ(t->selected_text(), "foo  bar baz");
    // ...but only the word in a multi-line one.
    auto m = input("foo bar", true);
    m->move_cursor_to_byte(0, false);
    m->move_cursor_to_byte(2, true);
    m->on_mouse_down(press(x_of(5), 4));
    m->on_mouse_down(press(x_of(5), 4, true));
    EXPECT_EQ(m->selected_text(), "bar");
    // This option gives a multi-line input the single-line behaviour: with a partial selection
    // standing, the double click takes the whole text.
    m->set_select_all_on_reclick(true);
    m->move_cursor_to_byte(0, false);
    m->move_cursor_to_byte(2, true);
    m->on_mouse_down(press(x_of(5), 4));
    m->on_mouse_down(press(x_of(5), 4, true));
    EXPECT_EQ(m->selected_text(), "foo bar");
}

TEST_F(TextInputTest, DragSelectsAndAClickLeavesNoSelection) {
    auto t = input("hello world");
    t->on_mouse_down(press(8 + 1, 10));
    ui::MouseEvent move = press(8 + 6 * 5 + 1, 10);
    // Moves come without a button, so the drag has to be remembered from the press rather than
    // read from the move event.
    move.button = ui::MouseButton::none();
    t->on_mouse_move(move);
    t->on_mouse_up(press(8 + 6 * 5 + 1, 10));
    EXPECT_EQ(t->selected_text(), "hello");
    // x = 51 is 43 into the text and maps to offset 7. No move follows, so the release leaves just
    // a caret there.
    t->on_mouse_down(press(8 + 6 * 7 + 1, 10));
    t->on_mouse_up(press(8 + 6 * 7 + 1, 10));
    EXPECT_FALSE(t->selection().has_value());
    EXPECT_EQ(t->cursor(), 7u);
}

TEST_F(TextInputTest, ClearButtonEmptiesTheTextAndReportsTheChange) {
    auto t = input("query");
    t->set_show_clear_button(true);
    int changes = 0;
    t->on_change = [&] { ++changes; };
    // The padding takes 16 pixels and the clear button 24, which leaves 160 for text. That area
    // ends at x = 168, so the press at 190 misses the text.
    EXPECT_EQ(t->inner_rect().w, 200 - 16 - 24);
    EXPECT_EQ(t->on_mouse_down(press(190, 10)), EventResult::Consume);
    EXPECT_EQ(t->on_mouse_up(press(190, 10)), EventResult::Consume);
    EXPECT_EQ(t->value(), "");
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(t->clear_button_visible());
}

TEST_F(TextInputTest, DroppedFilesAreQuotedAndJoined) {
    auto t = input();
    // The empty path is skipped rather than quoted, a quote inside a name gets a backslash, and
    // single spaces join the results.
    ui::DndInfo info{ui::DndData::files({"a b", "", "c", "say \"hi\""}), 10, 10};
    EXPECT_EQ(t->on_dnd_drop(info), EventResult::Consume);
    EXPECT_EQ(t->value(), R"("a b" "c" "say \"hi\"")");
    auto text = input();
    text->on_dnd_drop(ui::DndInfo{ui::DndData::text("plain"), 1, 1});
    EXPECT_EQ(text->value(), "plain");
    // A disabled input must turn down the hover as well as the drop, and its text stays as it was.
    text->set_enabled(false);
    EXPECT_EQ(text->on_dnd_move(ui::DndInfo{ui::DndData::text("x"), 1, 1}), EventResult::Bubble);
    EXPECT_EQ(text->on_dnd_drop(ui::DndInfo{ui::DndData::text("x"), 1, 1}), EventResult::Bubble);
    EXPECT_EQ(text->value(), "plain");
}

TEST_F(TextInputTest, HeightsAndScrolling) {
    auto t = input();
    EXPECT_EQ(t->preferred_height(), 3 + 3 + 17 + 2);
    auto m = input("1\n2\n3\n4\n5\n6\n7\n8", true);
    m->set_max_visible_lines(6);
    // Eight lines are capped at the six allowed, so the height is 110 rather than 144.
    EXPECT_EQ(m->preferred_height(), 3 + 3 + 17 * 6 + 2);
    // The frame is 100 high: inner 94, eight lines of 17 = 136.
    EXPECT_EQ(m->max_scroll_y(), 136 - 94);
    m->clamp_scroll_offsets();
    EXPECT_EQ(m->scroll_y(), 136 - 94) << "the caret at the end is kept visible";
    ui::WheelEvent wheel;
    wheel.x = 10;
    wheel.y = 10;
    wheel.delta_y = 1;
    // One notch towards the top covers at least the 42 pixels scrolled, and the offset stops at 0.
    // The next notch cannot move anything, so it bubbles and an outer scroller can use it.
    EXPECT_EQ(m->on_mouse_wheel(wheel), EventResult::Consume);
    EXPECT_EQ(m->scroll_y(), 0);
    EXPECT_EQ(m->on_mouse_wheel(wheel), EventResult::Bubble) << "nothing left to scroll";
    EXPECT_TRUE(m->scrollbar_hit_test(195, 50));
    EXPECT_FALSE(m->scrollbar_hit_test(180, 50));
}

TEST_F(TextInputTest, DisabledInputIgnoresTheMouseAndPaintsUnderAVeil) {
    auto t = input("abc");
    t->select_all();
    // Disabling also drops the focus and the selection, so neither is left on a widget that
    // ignores input.
    t->set_enabled(false);
    EXPECT_FALSE(t->focused());
    EXPECT_FALSE(t->selection().has_value());
    EXPECT_EQ(t->on_mouse_down(press(20, 10)), EventResult::Bubble);
    auto ctx = *ui::DrawContext::begin_recording(1.0f);
    t->paint(ctx);
    const auto& cmds = ctx.commands();
    // An assertion that ends the test, because back() on an empty list is undefined.
    ASSERT_FALSE(cmds.empty());
    // The veil has to be the last command and cover the whole frame, or some content would show at
    // full strength. Its alpha 0x99 is 153 of 255, or 60 percent.
    EXPECT_EQ(cmds.back(), ui::DrawCommand(ui::cmd::FillRect{
                               ui::Color::rgba(kColors.bg.r(), kColors.bg.g(), kColors.bg.b(), 0x99),
                               ui::Rect{0, 0, 200, 24}}));
}

TEST_F(TextInputTest, PaintShowsSelectionCaretAndPlaceholder) {
    auto t = input("abcdef");
    t->move_cursor_to_byte(1, false);
    t->move_cursor_to_byte(3, true);
    auto ctx = *ui::DrawContext::begin_recording(1.0f);
    t->paint(ctx);
    // Must use the same two colours and the same ratio as the widget, since the rectangle is found
    // by exact colour.
    const auto selection = draw_utils::blend_colors(kColors.accent_subtle, kColors.accent, 0.55f);
    bool saw_selection = false, saw_caret = false, saw_text = false;
    for (const auto& c : ctx.commands()) {
        if (const auto* f = std::get_if<ui::cmd::FillRect>(&c)) {
            if (f->color == selection) {
                saw_selection = true;
                // Bytes 1 to 3 start one character after the padding, at x = 14, and span 12
                // pixels; the height is the frame's 24 less 3 above and below.
                EXPECT_EQ(f->rect, (ui::Rect{8 + 6, 3, 12, 18}));
            }
            if (f->color == kColors.accent) saw_caret = true;
        }
        // Assigned anew for each text command, so the last text drawn has to be the value.
        if (const auto* d = std::get_if<ui::cmd::DrawText>(&c)) saw_text = d->text == "abcdef";
    }
    EXPECT_TRUE(saw_selection);
    EXPECT_FALSE(saw_caret) << "no caret while a selection shows";
    EXPECT_TRUE(saw_text);

    // This input is focused and empty, so the placeholder and the caret must appear together.
    auto empty = input();
    empty->set_placeholder("Search");
    auto ctx2 = *ui::DrawContext::begin_recording(1.0f);
    empty->paint(ctx2);
    bool placeholder = false, caret = false;
    for (const auto& c : ctx2.commands()) {
        if (const auto* d = std::get_if<ui::cmd::DrawText>(&c))
            placeholder = placeholder || d->text == "Search";
        // The width of 1 tells the caret from wider fills in the same accent colour.
        if (const auto* f = std::get_if<ui::cmd::FillRect>(&c))
            caret = caret || (f->color == kColors.accent && f->rect.w == 1);
    }
    EXPECT_TRUE(placeholder);
    EXPECT_TRUE(caret);
}

}  // namespace
}  // namespace quarn::app::widgets
