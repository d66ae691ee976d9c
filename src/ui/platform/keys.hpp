#pragma once
// Keyboard translation from SDL key events: the view's key codes and the positional table of raw key
// capture.

#include <SDL_keyboard.h>

#include <cstdint>
#include <string>

#include "ui/key_code.hpp"
#include "ui/types.hpp"

namespace quarn::ui::platform {

// Both bits of a pair for each held modifier: Shift 0x0C, Control 0x03, Alt 0x30, Super 0xC0.
quarn::ui::Modifiers modifiers_from_sdl(std::uint16_t mod);

// Per-side bits: left Control 0x01, right Control 0x02, ..., right Super 0x80.
quarn::ui::Modifiers side_modifiers_from_sdl(std::uint16_t mod);

// The view's key code of a key: named keys get their member, modifier keys their side, the rest
// Unidentified with the scancode.
quarn::ui::KeyCode view_key_code(SDL_Scancode scancode);

// The key of a straight (shortcut) key-down or a key-up: the printable character of the layout when
// there is one (letters upper-cased exactly when Shift is held), else the view's key code.
quarn::ui::KeyCode straight_key(const SDL_Keysym& sym);

// Whether a key-down goes straight to the application instead of through text input: any of
// Control, Alt or Super held, or (when not composing) a function, navigation or editing key.
bool goes_straight(const SDL_Keysym& sym, bool composing);

// The characters a straight key-down stands for: "\r", "\t", "\x7f", "\x1b" for the editing keys,
// else the layout's character (shifted letters upper-cased; never Control's control byte: the
// terminal's key encoder makes that).
std::string straight_text(const SDL_Keysym& sym);

// Raw key capture: keys in the positions of the US layout give their unshifted character, Caps Lock
// and the keypad their members, everything else the view's translation.
quarn::ui::KeyCode raw_key_code(SDL_Scancode scancode);

}  // namespace quarn::ui::platform
