// The terminal view's chord table: each chord resolves to its action, in either letter case and
// whichever of the pair's keys holds a modifier; lookalikes (a modifier missing, a forbidden one added,
// another key) resolve to nothing and go on to the key encoder.
#include "app/input/key_chords.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace quarn::app::input;
using quarn::ui::Key;
using quarn::ui::KeyCode;
using quarn::ui::KeyEvent;
using quarn::ui::Modifiers;

constexpr std::uint8_t S = Modifiers::kShift;
constexpr std::uint8_t A = Modifiers::kAlt;
constexpr std::uint8_t C = Modifiers::kCtrl;
constexpr std::uint8_t M = Modifiers::kMeta;  // Command

struct ChordRow {
    const char* name;
    KeyCode key;
    std::uint8_t mods;
    std::optional<Action> expected;
};

KeyCode ch(char32_t c) {
    return KeyCode::character(c);
}

TEST(KeyChords, EachChordResolvesToItsActionAndLookalikesToNothing) {
    const ChordRow rows[] = {
        // The chords.
        {"ctrl+shift+t", ch(U'T'), C | S, Action::NewTerminal},
        {"ctrl+shift+m", ch(U'M'), C | S, Action::ToggleMouseInput},
        {"ctrl+shift+c", ch(U'C'), C | S, Action::Copy},
        {"ctrl+shift+v", ch(U'V'), C | S, Action::Paste},
        {"cmd+c", ch(U'c'), M, Action::Copy},
        {"cmd+v", ch(U'v'), M, Action::Paste},
        {"cmd+x", ch(U'x'), M, Action::Cut},
        // Letter case does not matter, nor which of a pair's keys is held.
        {"ctrl+shift+lower c", ch(U'c'), C | S, Action::Copy},
        {"cmd+upper C", ch(U'C'), M, Action::Copy},
        {"left ctrl+right shift+v", ch(U'V'), Modifiers::kLeftCtrl | Modifiers::kRightShift, Action::Paste},
        {"right cmd+x", ch(U'x'), Modifiers::kRightMeta, Action::Cut},
        // Control+Shift rows hold whether or not Command is held; Command rows whatever Control does.
        {"cmd+ctrl+shift+c", ch(U'C'), M | C | S, Action::Copy},
        {"cmd+ctrl+shift+t", ch(U'T'), M | C | S, Action::NewTerminal},
        {"cmd+ctrl+v", ch(U'v'), M | C, Action::Paste},
        // A modifier missing.
        {"ctrl+t", ch(U't'), C, std::nullopt},
        {"shift+t", ch(U'T'), S, std::nullopt},
        {"ctrl+m", ch(U'm'), C, std::nullopt},
        {"ctrl+c", ch(U'c'), C, std::nullopt},
        {"ctrl+v", ch(U'v'), C, std::nullopt},
        {"shift+c", ch(U'C'), S, std::nullopt},
        {"plain c", ch(U'c'), 0, std::nullopt},
        {"plain v", ch(U'v'), 0, std::nullopt},
        {"plain x", ch(U'x'), 0, std::nullopt},
        // A forbidden modifier added: Shift turns the Command rows into keys for the encoder.
        {"cmd+shift+c", ch(U'C'), M | S, std::nullopt},
        {"cmd+shift+v", ch(U'V'), M | S, std::nullopt},
        {"cmd+shift+x", ch(U'X'), M | S, std::nullopt},
        // Control+Shift has no X, and Command no T or M.
        {"ctrl+shift+x", ch(U'X'), C | S, std::nullopt},
        {"cmd+ctrl+shift+x", ch(U'X'), M | C | S, std::nullopt},
        {"cmd+t", ch(U't'), M, std::nullopt},
        {"cmd+m", ch(U'm'), M, std::nullopt},
        {"alt+c", ch(U'c'), A, std::nullopt},
        // Neighbouring letters and keys that are no characters.
        {"ctrl+shift+b", ch(U'B'), C | S, std::nullopt},
        {"cmd+b", ch(U'b'), M, std::nullopt},
        {"ctrl+shift+enter", KeyCode::of(Key::Enter), C | S, std::nullopt},
        {"cmd+f13", KeyCode::of(Key::F13), M, std::nullopt},
        {"cmd+unidentified 'c'", KeyCode::unidentified(U'c'), M, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto* found = find_terminal_view_chord(KeyEvent{"", row.key, Modifiers{row.mods}});
        if (!row.expected) {
            EXPECT_EQ(found, nullptr) << "resolved to " << action_name(found->action);
            continue;
        }
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(action_name(found->action), action_name(*row.expected));
        // Only a new terminal is opened without a session.
        EXPECT_EQ(found->needs_session, *row.expected != Action::NewTerminal);
    }
}

TEST(KeyChords, MenuEntriesThatAChordAlsoRunsNameTheChordsAction) {
    EXPECT_EQ(terminal_menu_action("paste"), Action::Paste);
    EXPECT_EQ(terminal_menu_action("toggle_mouse_input"), Action::ToggleMouseInput);
    // Entries of their own, and near misses.
    for (const char* id : {"paste_image", "copy_all_text", "copy_terminal_id", "close_terminal", "Paste", ""})
        EXPECT_EQ(terminal_menu_action(id), std::nullopt) << id;
    // Every action a menu entry names is one a chord runs.
    for (const char* id : {"paste", "toggle_mouse_input"}) {
        bool bound = false;
        for (const auto& b : terminal_view_chords())
            bound = bound || b.action == terminal_menu_action(id);
        EXPECT_TRUE(bound) << id;
    }
}

}  // namespace
