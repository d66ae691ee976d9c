// The multi-line input without a window: wrapping, completion and word rules as tables, and the input
// driven by keys, clicks, drops and the clipboard, measured with the fixed-advance measurer (6 pixels
// a character), so that a 100-pixel box wraps at ten characters.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// The widget test support says `ui::` inside quarn::app: read it before quarn::app::ui exists.
// clang-format off
#include "app_widgets/support/fixed_measurer.hpp"
#include "app_widgets/support/ui_root.hpp"
#include "ui/utf8.hpp"
#include "app/widgets/clipboard.hpp"
#include "app/ui/chat_area/chat_area.hpp"
// clang-format on

namespace quarn::app::ui::chat_area {
namespace {

using fw::Key;
using fw::Modifiers;
using ::quarn::ui::testing::mouse_at;

// Checks the text rules as plain functions first, then drives a ChatArea by handing it key, mouse
// and drop events and reading back its value, caret and selection. The fixture replaces the
// clipboard with its own member and counts text-change callbacks, so tests can tell an edit from a
// mere caret move. Offsets are bytes in UTF-8 text throughout, which is why several cases use the
// two-byte é. The area must be registered, arranged and focused before events are sent, and SetUp
// does this in that order.
constexpr std::uint8_t kShift = Modifiers::kLeftShift, kCtrl = Modifiers::kLeftCtrl,
                       kAlt = Modifiers::kLeftAlt, kSuper = Modifiers::kLeftMeta;

// ---- rules -------------------------------------------------------------------------------------------

TEST(ChatAreaRules, WrapsAtTheLastSpaceAndBreaksWordsTooLong) {
    // With 6 pixels for any character, the 30-pixel width used below holds exactly five.
    const CharWidth six = [](char32_t) { return 6.0f; };
    // char_wrap breaks at the last character that fits instead of going back to a space. The
    // expected lines are byte ranges with the end excluded.
    struct Case {
        const char* text;
        float width;
        bool char_wrap;
        std::vector<WrappedLine> lines;
    };
    // "ab cde" is one character too long, so it breaks after the space into 0-3 and 3-6, or with
    // char_wrap into 0-5 and 5-6. A newline belongs to neither neighbouring range: "ab\n" gives
    // 0-2 and an empty 3-3. Empty text and a width of 0 still give one empty line, so there is a
    // line for the caret to stand on.
    const std::vector<Case> cases = {
        {"", 30, false, {{0, 0}}},
        {"ab cd", 30, false, {{0, 5}}},
        {"ab cde", 30, false, {{0, 3}, {3, 6}}},
        {"abcdefgh", 30, false, {{0, 5}, {5, 8}}},
        {"ab cde", 30, true, {{0, 5}, {5, 6}}},
        {"ab\n", 30, false, {{0, 2}, {3, 3}}},
        {"a\n\nb", 30, false, {{0, 1}, {2, 2}, {3, 4}}},
        {"abc", 0, false, {{0, 0}}},
        // A two-byte character is never split.
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 30, false, {{0, 10}, {10, 12}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(wrap_text(c.text, c.width, c.char_wrap, six), c.lines);
    }
}

// The text from the start of the logical line to the cursor is the prefix. Candidates that begin
// with it and go on further are compared, and the part they have in common after it is offered.
TEST(ChatAreaRules, CompletionTailIsWhatEveryCandidateShares) {
    const std::vector<std::string> source = {"git status", "git stash", "ls -la", "ls"};
    struct Case {
        std::string text;
        std::size_t cursor;
        bool selection;
        std::optional<std::string> tail;
    };
    // For "git st" the candidates go on with "atus" and "ash", which share just "a". A selection,
    // a cursor inside the line or an empty line offers nothing.
    const std::vector<Case> cases = {
        {"git st", 6, false, "a"},  // two candidates agree on one more character
        {"ls -", 4, false, "la"},   // one candidate: the rest of it
        {"ls", 2, false, " -la"},   // "ls" itself offers nothing, "ls -la" does
        {"ls -la", 6, false, std::nullopt}, {"x\ngit st", 8, false, "a"},  // the cursor's logical line
        {"git st\nx", 6, false, "a"},                                      // the end of a logical line
        {"git st", 3, false, std::nullopt}, {"git st", 6, true, std::nullopt},
        {"", 0, false, std::nullopt},       {"x\n", 2, false, std::nullopt},  // an empty line
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " @" + std::to_string(c.cursor));
        EXPECT_EQ(completion_tail(c.text, c.cursor, c.selection, source), c.tail);
    }
    // With "c" and "d" as the next characters, nothing is shared; the result must be nullopt and
    // not an empty string, so that a caller does not offer an empty completion.
    EXPECT_FALSE(completion_tail("ab", 2, false, {"abc", "abd"})) << "candidates agreeing on nothing more";
}

TEST(ChatAreaRules, WordRunsAndTrimmedEdges) {
    // Word characters, spaces and punctuation form separate runs: foo_bar is 0-7, the two spaces
    // 7-9, baz 9-12, the dot 12-13 and qux 13-16. The underscore counts as a word character, and a
    // move goes to the edge of one run.
    const std::string_view t = "foo_bar  baz.qux";
    EXPECT_EQ(word_left(t, t.size()), 13u);
    EXPECT_EQ(word_left(t, 13), 12u);
    EXPECT_EQ(word_left(t, 9), 7u) << "a run of spaces is a run";
    EXPECT_EQ(word_left(t, 0), 0u);
    EXPECT_EQ(word_right(t, 0), 7u);
    EXPECT_EQ(word_right(t, 7), 9u);
    EXPECT_EQ(word_right(t, t.size()), t.size());
    // The é takes two bytes, so the word "aéb" ends at 1 + 2 + 1 = 4.
    EXPECT_EQ(word_right("a\u00e9b c", 0), 4u) << "letters beyond ASCII are word characters";
    // The x is at byte 4, and the trimmed end is the offset after it, 5. Newlines count as blanks.
    EXPECT_EQ(trimmed_start("  \n x "), 4u);
    EXPECT_EQ(trimmed_end("  \n x "), 5u);
    // For text that is all blank the start is the length and the end is 0. The two then do not
    // form a valid range, so a caller must not subtract one from the other unchecked.
    EXPECT_EQ(trimmed_start(" \n"), 2u);
    EXPECT_EQ(trimmed_end(" \n"), 0u);
}

// ---- the input ---------------------------------------------------------------------------------------

class ChatAreaTest : public widgets::testing::FixedMeasurerTest {
protected:
    // The base class sets up first, so the fixed measurer is in place before the area is arranged
    // and measures its text.
    void SetUp() override {
        FixedMeasurerTest::SetUp();
        // Reading and writing the clipboard go to clip, so a test can preset what is pasted and
        // check what was copied without touching the desktop's clipboard.
        widgets::set_clipboard_backend(
            {[this] { return clip; }, [this](std::string_view t) { clip = std::string(t); }});
        area.register_children();
        area.arrange(Rect{0, 0, 100, 200});  // text 60 pixels wide: ten characters a line
        area.set_focused(true);
        // Set last, so that preparing the area is not counted as a change.
        area.on_text_change = [this] { ++changes; };
    }
    void TearDown() override {
        // The backend's functions hold a pointer to this fixture, which is destroyed after the
        // test; leaving them installed would let a later test call into a dead object.
        widgets::set_clipboard_backend({});
        FixedMeasurerTest::TearDown();
    }

    // Sends a named key without text and returns whether the area took it. Consume means the key
    // is used up, Bubble that it goes on to the host.
    EventResult key(Key k, std::uint8_t mods = 0) {
        fw::KeyEvent e;
        e.key.key = k;
        e.modifiers.bits = mods;
        return area.on_key_down(e);
    }
    // Sends a character key with modifiers but no text, as a shortcut; type below is the helper
    // that carries text.
    EventResult chord(char32_t c, std::uint8_t mods) {
        fw::KeyEvent e;
        e.key = fw::KeyCode::character(c);
        e.modifiers.bits = mods;
        return area.on_key_down(e);
    }
    // One key event per character, carrying it as text.
    void type(std::string_view text) {
        // next_code_point moves p past one whole character, which is why the loop has no step of
        // its own.
        for (std::size_t p = 0; p < text.size();) {
            const std::size_t start = p;
            const char32_t c = fw::next_code_point(text, p);
            fw::KeyEvent e;
            e.key = fw::KeyCode::character(c);
            // The slice from start to p holds all bytes of the character, so é arrives as one
            // event with two bytes of text.
            e.text = std::string(text.substr(start, p - start));
            EXPECT_EQ(area.on_key_down(e), EventResult::Consume);
        }
    }
    // A press at offset `column` of visual line `line` (6 pixels a character, 18 a line).
    fw::MouseEvent at(std::size_t line, std::size_t column) {
        return mouse_at(8 + static_cast<std::int32_t>(column) * 6 + 1,
                        4 + static_cast<std::int32_t>(line) * 18 + 9);
    }

    ChatArea area;
    // nullopt stands for a clipboard without text.
    std::optional<std::string> clip;
    // Counts on_text_change calls. set_value does not raise it, as the translation test relies on.
    int changes = 0;
};

TEST_F(ChatAreaTest, HeightGrowsWithTheLinesBetweenTheHostsBounds) {
    // The first two numbers are the least and the greatest height: 26 to 80 here, and 48 to 138
    // for the chat input.
    ChatArea commit(ChatAreaOptions{26, 80, true, "git.commit_placeholder", true});
    ChatArea chat(ChatAreaOptions{48, 138, false, "chat.input_placeholder", false});
    for (ChatArea* a : {&commit, &chat}) {
        a->register_children();
        // Plays the host's part: when the wanted height changes, the area is arranged again at
        // that height. The loop pointer is captured by value, so each callback keeps its own area.
        a->on_height_change = [a] { a->arrange(Rect{0, 0, 100, a->height()}); };
        a->arrange(Rect{0, 0, 100, a->height()});
    }
    EXPECT_EQ(commit.height(), 26);
    EXPECT_EQ(chat.height(), 48);
    EXPECT_EQ(commit.visual_line_count(), 1u);

    commit.set_value("Fix it");
    // One line leaves the commit box at its least height, where the translate button is not shown;
    // two lines give it the room.
    EXPECT_FALSE(commit.is_translate_btn_visible_for_frame(commit.height()));
    commit.set_value("Fix it\nBody");
    // Two lines take 36 pixels, and the box adds 20 around them.
    EXPECT_EQ(commit.height(), 56);
    EXPECT_TRUE(commit.is_translate_btn_visible_for_frame(commit.height()));
    // A line holds ten characters, so the break comes after "A line " and "that wraps" fills the
    // second line exactly.
    commit.set_value("A line that wraps");  // one logical line, two visual ones
    EXPECT_EQ(commit.visual_line_count(), 2u);
    EXPECT_EQ(commit.height(), 56);

    chat.set_value("1\n2\n3\n4");
    // Four lines of 18 pixels and 8 around them make 80, still below the limit, so there is
    // nothing to scroll.
    EXPECT_EQ(chat.height(), 80);
    EXPECT_FALSE(chat.is_scrollbar_visible());
    chat.set_value("1\n2\n3\n4\n5\n6\n7\n8");
    // Eight lines would need 8 * 18 + 8 = 152 pixels; the height stops at 138 and the rest becomes
    // scrolling.
    EXPECT_EQ(chat.height(), 138);
    EXPECT_TRUE(chat.is_scrollbar_visible());
    EXPECT_EQ(chat.scroll_offset_y(), chat.max_scroll_y()) << "the caret at the end is kept in view";
    EXPECT_FALSE(chat.is_translate_btn_visible_for_frame(chat.height()));

    // A trailing newline: an empty last line, the caret at its start.
    chat.set_value("ab\n");
    EXPECT_EQ(chat.visual_lines(), (std::vector<WrappedLine>{{0, 2}, {3, 3}}));
    // The caret is at the left inset, 8, and one line of 18 pixels down.
    EXPECT_EQ(chat.cursor_screen_pos(), (std::pair<std::int32_t, std::int32_t>{8, 18}));
}

TEST_F(ChatAreaTest, TypingMovingAndDeletingKeepCharactersWhole) {
    type("a\u00e9");
    EXPECT_EQ(area.value(), "a\u00e9");
    // One change for each character, not for each byte: the text is three bytes long.
    EXPECT_EQ(changes, 2);
    key(Key::Left);
    EXPECT_EQ(area.cursor(), 1u) << "Left steps over both bytes";
    key(Key::Right);
    key(Key::Backspace);
    EXPECT_EQ(area.value(), "a");

    // Shift+Right then Shift+Left leave an empty selection, which Backspace treats as none.
    area.set_value("abc");
    area.move_cursor_to_byte(2, false);
    key(Key::Right, kShift);
    EXPECT_EQ(area.selected_text(), "c");
    key(Key::Left, kShift);
    EXPECT_FALSE(area.selected_text());
    // The anchor and the caret are both at 2 now. If this counted as a selection, Backspace would
    // delete an empty range; instead it must remove the b.
    key(Key::Backspace);
    EXPECT_EQ(area.value(), "ac");
    key(Key::Delete);
    EXPECT_EQ(area.value(), "a");
    key(Key::Enter, kShift);
    EXPECT_EQ(area.value(), "a\n");
    // Control characters are not typed.
    fw::KeyEvent bell;
    bell.key = fw::KeyCode::character(U'\a');
    bell.text = "\a";
    // The event carries text, but a control character must not enter the value, and the key is
    // left to the host.
    EXPECT_EQ(area.on_key_down(bell), EventResult::Bubble);
    EXPECT_EQ(area.value(), "a\n");
}

TEST_F(ChatAreaTest, UpAndDownKeepTheColumnAcrossAShortLine) {
    // The lines start at bytes 0, 9 and 12 and fit the width without wrapping, so byte 18 is 12 +
    // 6.
    area.set_value("abcdefgh\nab\nabcdefgh");
    area.move_cursor_to_byte(18, false);  // column 6 of the last line
    key(Key::Up);
    EXPECT_EQ(area.cursor(), 11u) << "the short line's end";
    // The wanted column must outlive the stop at byte 11, which is column 2; taking the column
    // from the caret would lead to byte 2 here.
    key(Key::Up);
    EXPECT_EQ(area.cursor(), 6u) << "back at column 6";
    key(Key::Down);
    key(Key::Down);
    EXPECT_EQ(area.cursor(), 18u);
    key(Key::Down);
    EXPECT_EQ(area.cursor(), 20u) << "Down on the last line goes to the end";
    area.move_cursor_to_byte(3, false);
    key(Key::Up, kShift);
    EXPECT_EQ(area.cursor(), 0u) << "Up on the first line goes to 0";
    EXPECT_EQ(area.selected_text(), "abc");
}

TEST_F(ChatAreaTest, ModifiersPickTheMove) {
    // One key press from a fixed start, with the result, the caret and the selection it must
    // leave.
    struct Case {
        const char* name;
        Key key;
        std::uint8_t mods;
        EventResult result;
        std::size_t cursor;
        std::optional<std::string> selected;
    };
    // "ab  cd\n  ef  " with the caret after "cd".
    const std::vector<Case> cases = {
        {"Control+Shift+Left: word left, extending", Key::Left, kCtrl | kShift, EventResult::Consume, 4,
         "cd"},
        {"Option+Left: word left", Key::Left, kAlt, EventResult::Consume, 4, std::nullopt},
        {"Option+Right: word right, over the newline and spaces", Key::Right, kAlt, EventResult::Consume, 9,
         std::nullopt},
        {"Command+Left: first non-blank of the line", Key::Left, kSuper, EventResult::Consume, 0,
         std::nullopt},
        {"Command+Down: after the text's last non-blank", Key::Down, kSuper, EventResult::Consume, 11,
         std::nullopt},
        {"Control+Shift+Down: the end", Key::Down, kCtrl | kShift, EventResult::Consume, 13, "\n  ef  "},
        {"Command+Home: the start", Key::Home, kSuper, EventResult::Consume, 0, std::nullopt},
        {"Command+Control+Right: word right", Key::Right, kSuper | kCtrl, EventResult::Consume, 9,
         std::nullopt},
        {"Home: the visual line's start", Key::Home, 0, EventResult::Consume, 0, std::nullopt},
        {"Command+Shift+K bubbles", Key::Char, kSuper | kShift, EventResult::Bubble, 6, std::nullopt},
        {"Tab bubbles", Key::Tab, 0, EventResult::Bubble, 6, std::nullopt},
        {"PageDown bubbles", Key::PageDown, 0, EventResult::Bubble, 6, std::nullopt},
        {"Control+Enter is the host's", Key::Enter, kCtrl, EventResult::Bubble, 6, std::nullopt},
    };
    // Text and caret are set again for each case, because a move would otherwise start where the
    // last one ended. The caret starts at 6, after "cd"; the e is at 9, the blank after "ef" at 11
    // and the end at 13.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        area.set_value("ab  cd\n  ef  ");
        area.move_cursor_to_byte(6, false);
        fw::KeyEvent e;
        e.key.key = c.key;
        // A Char key needs its letter as payload; the named keys have none.
        if (c.key == Key::Char) e.key.payload = U'k';
        e.modifiers.bits = c.mods;
        EXPECT_EQ(area.on_key_down(e), c.result);
        EXPECT_EQ(area.cursor(), c.cursor);
        EXPECT_EQ(area.selected_text(), c.selected);
        // None of these keys may alter the text, whether it was taken or passed on.
        EXPECT_EQ(area.value(), "ab  cd\n  ef  ");
    }
    // The host sees a key first and may take it.
    int sent = 0;
    // Bubble from the handler means that the area goes on with the key itself; Consume ends it
    // there.
    area.key_down_handler = [&](const fw::KeyEvent& e) {
        if (e.key.key != Key::Enter || !e.modifiers.ctrl()) return EventResult::Bubble;
        ++sent;
        return EventResult::Consume;
    };
    EXPECT_EQ(key(Key::Enter, kCtrl), EventResult::Consume);
    // The handler declines plain Enter, so the area inserts a newline at byte 6, where the last
    // case of the loop left the caret.
    key(Key::Enter);
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(area.value(), "ab  cd\n\n  ef  ");
}

TEST_F(ChatAreaTest, UndoTakesBackOneEditAtATime) {
    type("abc");
    EXPECT_EQ(chord(U'z', kCtrl), EventResult::Consume);
    EXPECT_EQ(area.value(), "ab");
    // The letter's case does not matter, and Command undoes as Control does.
    chord(U'Z', kSuper);
    chord(U'z', kCtrl);
    EXPECT_EQ(area.value(), "");
    EXPECT_EQ(area.undo_stack().size(), 0u);
    // Undo with nothing left is still taken, so the chord does not travel on to the host.
    EXPECT_EQ(chord(U'z', kCtrl), EventResult::Consume);
    EXPECT_EQ(area.value(), "");

    // A replaced selection comes back whole, caret where it was.
    area.set_value("one two");
    area.move_cursor_to_byte(4, false);
    // Extends from 4 to 7, which selects "two"; typing over it is a single edit, so one undo is
    // enough to bring it back.
    area.move_cursor_to_byte(7, true);
    type("X");
    EXPECT_EQ(area.value(), "one X");
    chord(U'z', kCtrl);
    EXPECT_EQ(area.value(), "one two");
    EXPECT_EQ(area.cursor(), 7u);
    // An entry older than set_value still gives valid text.
    type("\u00e9");
    // The é went in at byte 7, past the end of the one-byte text set here, so undoing it must not
    // reach outside the new value.
    area.set_value("x");
    chord(U'z', kCtrl);
    EXPECT_EQ(area.value(), "x");
}

TEST_F(ChatAreaTest, ClipboardKeysAndPasteWithoutCarriageReturns) {
    clip = "one\r\ntwo\r\n";
    EXPECT_EQ(chord(U'v', kCtrl), EventResult::Consume);
    // The carriage returns are dropped and the newlines stay, including the last one.
    EXPECT_EQ(area.value(), "one\ntwo\n");
    chord(U'a', kSuper);
    EXPECT_EQ(area.selected_text(), "one\ntwo\n");
    EXPECT_EQ(chord(U'c', kCtrl | kShift), EventResult::Bubble) << "Control+Shift+C is the terminal's";
    // Cut works on the selection made by Command+A. Undo then restores the text, while the
    // clipboard keeps its copy.
    chord(U'x', kCtrl);
    EXPECT_EQ(clip, "one\ntwo\n");
    EXPECT_EQ(area.value(), "");
    chord(U'z', kCtrl);
    EXPECT_EQ(area.value(), "one\ntwo\n");
    clip.reset();
    chord(U'v', kCtrl);
    EXPECT_EQ(area.value(), "one\ntwo\n") << "an empty clipboard pastes nothing";
}

TEST_F(ChatAreaTest, DoubleClickSelectsAWordASpaceOrANewline) {
    // The first line is bytes 0-9, the second is empty at 10 and the x is at 11.
    area.set_value("foo_ba cd\n\nx");
    struct Case {
        std::size_t line, column;
        std::string selected;
    };
    // A double click takes the run under it. On the empty line there is no character, so the
    // newline at byte 10 is selected.
    for (const auto& c : std::vector<Case>{{0, 2, "foo_ba"}, {0, 6, " "}, {1, 0, "\n"}, {0, 8, "cd"}}) {
        SCOPED_TRACE(c.selected);
        auto e = at(c.line, c.column);
        e.is_double_click = true;
        EXPECT_EQ(area.on_mouse_down(e), EventResult::Consume);
        area.on_mouse_up(e);
        EXPECT_EQ(area.selected_text(), c.selected);
    }
    // A press and a drag select; a plain click leaves no selection.
    area.on_mouse_down(at(0, 1));
    area.on_mouse_move(at(0, 5));
    area.on_mouse_up(at(0, 5));
    // The drag runs from byte 1 to byte 5, with the end excluded.
    EXPECT_EQ(area.selected_text(), "oo_b");
    area.on_mouse_down(at(2, 1));
    area.on_mouse_up(at(2, 1));
    EXPECT_FALSE(area.selection());
    EXPECT_EQ(area.cursor(), 12u);
}

TEST_F(ChatAreaTest, DroppedFilesArriveQuotedAtTheDropPoint) {
    area.set_value("12");
    const auto press = at(0, 1);
    // The paths cover a space, a quote that has to be escaped and an empty name, which is expected
    // to leave no trace in the text.
    fw::DndInfo drop{fw::DndData::files({"/a b", "/q\"x", ""}), press.x, press.y};
    EXPECT_EQ(area.on_dnd_move(drop), EventResult::Consume);
    // Moving the drag marks byte 1 as the insertion point without changing the text; the drop
    // inserts there and clears the mark.
    EXPECT_EQ(area.drop_cursor(), 1u);
    EXPECT_EQ(area.on_dnd_drop(drop), EventResult::Consume);
    EXPECT_EQ(area.value(), "1\"/a b\" \"/q\\\"x\"2");
    EXPECT_FALSE(area.drop_cursor());
    // A drag with nothing to insert is passed on.
    EXPECT_EQ(area.on_dnd_move(fw::DndInfo{fw::DndData::text(""), press.x, press.y}), EventResult::Bubble);
}

TEST_F(ChatAreaTest, TheTranslationIsReadOnlyButCopies) {
    area.set_value("Hola");
    // The event carries the area's id as its target, so the result reaches this area.
    app_state::handle_model_event(area,
                                  model_event::TranslationResult{"x", "Hello", std::nullopt, area.id()});
    ASSERT_TRUE(area.is_translation_snapshot_visible());
    EXPECT_EQ(area.display_text(), "Hello");
    clip = "pasted";
    // type expects each key to be consumed, so the read-only view has to swallow typing and not
    // pass it on.
    type("typed");
    key(Key::Backspace);
    key(Key::Enter);
    chord(U'v', kCtrl);
    chord(U'z', kCtrl);
    chord(U'a', kCtrl);
    chord(U'x', kCtrl);
    const auto press = at(0, 1);
    // Unlike the keys, a drop is handed back to the host.
    EXPECT_EQ(area.on_dnd_drop(fw::DndInfo{fw::DndData::text("dropped"), press.x, press.y}),
              EventResult::Bubble);
    EXPECT_EQ(area.display_text(), "Hello");
    EXPECT_EQ(area.value(), "Hola");
    EXPECT_EQ(changes, 0);
    // Cut neither removes nor copies here, so the earlier clipboard text survives; the copy below
    // takes the selection that Control+A left on the translation.
    EXPECT_EQ(clip, "pasted") << "cut on the translation";
    chord(U'c', kCtrl);
    EXPECT_EQ(clip, "Hello");
    key(Key::Left);
    EXPECT_EQ(area.cursor(), 4u) << "moves work on the translation";
}

TEST_F(ChatAreaTest, AGeneratedMessageIsTypedOutThreeCharactersAStep) {
    using namespace std::chrono_literals;
    area.set_value("old");
    // Starting empties the input and marks it busy; the message arrives later through type_out.
    area.start_ai_generation();
    EXPECT_EQ(area.ai_status(), AiButtonStatus::Busy);
    EXPECT_EQ(area.value(), "");
    // The test supplies its own time, so the steps do not depend on how fast it runs.
    auto now = TypingAnimation::Clock::time_point{} + 1s;
    area.type_out(std::string(30, 'm'), now);
    int steps = 0;
    // The limit of 100 ends the test with a failure, not a hang, if the animation never finishes.
    for (int i = 0; i < 100 && area.ai_generating(); ++i) {
        now += 8ms;
        // tick tells whether characters were added at that time, so steps counts real progress and
        // not calls.
        if (area.tick(now)) {
            ++steps;
            EXPECT_EQ(area.value().size(), std::min<std::size_t>(3u * steps, 30u));
        }
    }
    // 30 characters at three a step take ten steps.
    EXPECT_EQ(steps, 10);
    EXPECT_EQ(area.value(), std::string(30, 'm'));
    EXPECT_EQ(area.ai_status(), AiButtonStatus::Idle);
    // The timer behind the animation must stop with it, or it would go on waking an idle input.
    EXPECT_FALSE(area.typing_wake_running());
}

}  // namespace
}  // namespace quarn::app::ui::chat_area
