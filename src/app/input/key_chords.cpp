/*
 * Matches key events and menu entries to the application's actions. find_chord walks a binding
 * table in order and returns the first entry whose character and modifiers fit;
 * terminal_menu_action maps a menu id to the same Action values. The tables are constants, so the
 * references and pointers handed out stay valid. Nothing here runs an action or looks at
 * needs_session: both are left to the caller.
 */
#include "app/input/key_chords.hpp"

#include <array>

#include "app/input/key_encoding.hpp"

namespace quarn::app::input {

namespace {

using ui::Modifiers;

constexpr std::uint8_t kControlShift = Modifiers::kCtrl | Modifiers::kShift;

constexpr std::array kTerminalViewChords{
    ChordBinding{{U't', kControlShift, 0}, Action::NewTerminal, false},
    ChordBinding{{U'm', kControlShift, 0}, Action::ToggleMouseInput, true},
    ChordBinding{{U'c', kControlShift, 0}, Action::Copy, true},
    ChordBinding{{U'v', kControlShift, 0}, Action::Paste, true},
    ChordBinding{{U'c', Modifiers::kMeta, Modifiers::kShift}, Action::Copy, true},
    ChordBinding{{U'v', Modifiers::kMeta, Modifiers::kShift}, Action::Paste, true},
    ChordBinding{{U'x', Modifiers::kMeta, Modifiers::kShift}, Action::Cut, true},
};

constexpr DoubleTapBinding kWindowDoubleTap{ui::Key::LeftCtrl, ui::Key::RightCtrl,
                                            std::chrono::milliseconds(300), Action::ToggleVoiceInput};

// Every pair named in `pairs` has a bit set in `bits`.
constexpr bool all_held(std::uint8_t bits, std::uint8_t pairs) {
    // One bit of a pair is enough: the left Control key alone satisfies kCtrl. Comparing (bits &
    // pairs) with pairs would demand both Control keys.
    for (const std::uint8_t pair : {Modifiers::kCtrl, Modifiers::kShift, Modifiers::kAlt, Modifiers::kMeta})
        if ((pairs & pair) != 0 && (bits & pair) == 0) return false;
    return true;
}

}  // namespace

std::string_view action_name(Action action) {
    switch (action) {
        case Action::NewTerminal:
            return "new_terminal";
        case Action::ToggleMouseInput:
            return "toggle_mouse_input";
        case Action::Copy:
            return "copy";
        case Action::Paste:
            return "paste";
        case Action::Cut:
            return "cut";
        case Action::ToggleVoiceInput:
            return "toggle_voice_input";
    }
    // Reached for a number outside the enum; without a default label the compiler can warn when a
    // new action has no case.
    return "unknown";
}

std::span<const ChordBinding> terminal_view_chords() {
    return kTerminalViewChords;
}

const ChordBinding* find_chord(std::span<const ChordBinding> chords, const ui::KeyEvent& event) {
    // The payload is read as a character below, which holds for character keys.
    if (event.key.key != ui::Key::Char) return nullptr;
    // With Shift held the key may arrive as 'C'; lower-casing it lets it match the table, whose
    // characters must therefore be lower case.
    const char32_t key = unshifted_codepoint(static_cast<char32_t>(event.key.payload));
    const std::uint8_t bits = event.modifiers.bits;
    for (const auto& binding : chords) {
        const Chord& c = binding.chord;
        if (c.key == key && all_held(bits, c.required) && (bits & c.forbidden) == 0) return &binding;
    }
    return nullptr;
}

const DoubleTapBinding& window_double_tap() {
    return kWindowDoubleTap;
}

std::optional<Action> terminal_menu_action(std::string_view item_id) {
    if (item_id == "paste") return Action::Paste;
    if (item_id == "toggle_mouse_input") return Action::ToggleMouseInput;
    return std::nullopt;
}

}  // namespace quarn::app::input
