#pragma once
// The application's own key chords as one table of chords to actions. The terminal view looks a
// key-down up here before it encodes it for the session; menu entries that do what a chord does name
// the same action, so both run one code path. Pure data and lookups.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ui/types.hpp"

namespace quarn::app::input {

// What a chord, a gesture or a menu entry asks for.
enum class Action : std::uint8_t {
    NewTerminal,       // a session of the default profile in the view's window
    ToggleMouseInput,  // the session's mouse-input switch
    Copy,              // the selection to the clipboard
    Paste,             // the clipboard's text into the session
    Cut,               // copy, then drop the selection
    ToggleVoiceInput,  // the window's voice dialog (Control tapped twice)
};

// "new_terminal", "toggle_mouse_input", ...: for logs and test names.
std::string_view action_name(Action action);

// A character key with the modifiers that must be held and those that must not; the others may be
// held or not. A modifier counts as held when either of its two bits is set.
struct Chord {
    char32_t key = 0;            // compared with the key's lower-case character
    std::uint8_t required = 0;   // `Modifiers` pairs (kCtrl, kShift, kAlt, kMeta) that must be held
    std::uint8_t forbidden = 0;  // pairs that must not be held
};

struct ChordBinding {
    Chord chord;
    Action action;
    bool needs_session;  // without a session the key goes on as if it were no chord
};

// The terminal view's chords, in the order they are tried: Control+Shift with T, M, C, V (Command
// may be held too), then Command with C, V, X while Shift is not held.
std::span<const ChordBinding> terminal_view_chords();

// The first binding of `chords` that `event` (a key-down) matches, or none: only character keys
// are chords.
const ChordBinding* find_chord(std::span<const ChordBinding> chords, const ::quarn::ui::KeyEvent& event);
inline const ChordBinding* find_terminal_view_chord(const ::quarn::ui::KeyEvent& event) {
    return find_chord(terminal_view_chords(), event);
}

// The window's own key binding is no chord but a gesture: either of two keys pressed and released
// twice, the second release within `within` of the first, with no other key, no text and neither
// Shift nor Option in between.
struct DoubleTapBinding {
    ::quarn::ui::Key left;
    ::quarn::ui::Key right;
    std::chrono::milliseconds within;
    Action action;
};
// Control tapped twice within 300 ms toggles the voice dialog.
const DoubleTapBinding& window_double_tap();

// The action of a terminal context-menu entry that a chord also runs ("paste",
// "toggle_mouse_input"); none for entries of their own.
std::optional<Action> terminal_menu_action(std::string_view item_id);

}  // namespace quarn::app::input
