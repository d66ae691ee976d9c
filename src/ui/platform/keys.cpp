/*
 * Turns SDL scancodes, keycodes and modifier masks into the view's key codes, modifier bits and
 * text. Three routes exist: by key name (view_key_code), by the layout's character (straight_key,
 * straight_text) and by position on a US keyboard (raw_key_code); the first is also the fallback
 * of straight_key and raw_key_code. goes_straight decides whether a key-down skips text input. The
 * functions keep no state, so results depend on the arguments alone.
 */
#include "ui/platform/keys.hpp"

#include "core/utf8.hpp"

namespace quarn::ui::platform {

using quarn::ui::Key;
using quarn::ui::KeyCode;
using quarn::ui::Modifiers;

// SDL's combined masks cover the left and right key, so either side sets the whole pair. Lock
// states such as Caps Lock and Num Lock are not carried over.
Modifiers modifiers_from_sdl(std::uint16_t mod) {
    std::uint8_t bits = 0;
    if (mod & KMOD_SHIFT) bits |= Modifiers::kShift;
    if (mod & KMOD_CTRL) bits |= Modifiers::kCtrl;
    if (mod & KMOD_ALT) bits |= Modifiers::kAlt;
    if (mod & KMOD_GUI) bits |= Modifiers::kMeta;
    return Modifiers{bits};
}

Modifiers side_modifiers_from_sdl(std::uint16_t mod) {
    std::uint8_t bits = 0;
    if (mod & KMOD_LCTRL) bits |= Modifiers::kLeftCtrl;
    if (mod & KMOD_RCTRL) bits |= Modifiers::kRightCtrl;
    if (mod & KMOD_LSHIFT) bits |= Modifiers::kLeftShift;
    if (mod & KMOD_RSHIFT) bits |= Modifiers::kRightShift;
    if (mod & KMOD_LALT) bits |= Modifiers::kLeftAlt;
    if (mod & KMOD_RALT) bits |= Modifiers::kRightAlt;
    if (mod & KMOD_LGUI) bits |= Modifiers::kLeftMeta;
    if (mod & KMOD_RGUI) bits |= Modifiers::kRightMeta;
    return Modifiers{bits};
}

KeyCode view_key_code(SDL_Scancode sc) {
    if (sc >= SDL_SCANCODE_F1 && sc <= SDL_SCANCODE_F12) return KeyCode::function(sc - SDL_SCANCODE_F1 + 1);
    // SDL numbers F13 to F24 in a run apart from F1 to F12, hence the second range. F13 gives 13
    // and F20 gives 20; F21 to F24 become unidentified.
    if (sc >= SDL_SCANCODE_F13 && sc <= SDL_SCANCODE_F24) {
        const int n = sc - SDL_SCANCODE_F13 + 13;
        return n <= 20 ? KeyCode::function(n) : KeyCode::unidentified(sc);
    }
    switch (sc) {
        case SDL_SCANCODE_RETURN:
            return KeyCode::of(Key::Enter);
        case SDL_SCANCODE_TAB:
            return KeyCode::of(Key::Tab);
        case SDL_SCANCODE_SPACE:
            return KeyCode::of(Key::Space);
        case SDL_SCANCODE_BACKSPACE:
            return KeyCode::of(Key::Backspace);
        case SDL_SCANCODE_ESCAPE:
            return KeyCode::of(Key::Escape);
        case SDL_SCANCODE_DELETE:
            return KeyCode::of(Key::Delete);
        case SDL_SCANCODE_HOME:
            return KeyCode::of(Key::Home);
        case SDL_SCANCODE_END:
            return KeyCode::of(Key::End);
        case SDL_SCANCODE_PAGEUP:
            return KeyCode::of(Key::PageUp);
        case SDL_SCANCODE_PAGEDOWN:
            return KeyCode::of(Key::PageDown);
        case SDL_SCANCODE_INSERT:
            return KeyCode::of(Key::Insert);
        case SDL_SCANCODE_LEFT:
            return KeyCode::of(Key::Left);
        case SDL_SCANCODE_RIGHT:
            return KeyCode::of(Key::Right);
        case SDL_SCANCODE_UP:
            return KeyCode::of(Key::Up);
        case SDL_SCANCODE_DOWN:
            return KeyCode::of(Key::Down);
        case SDL_SCANCODE_KP_ENTER:
            return KeyCode::of(Key::NumpadEnter);
        case SDL_SCANCODE_LSHIFT:
            return KeyCode::of(Key::LeftShift);
        case SDL_SCANCODE_RSHIFT:
            return KeyCode::of(Key::RightShift);
        case SDL_SCANCODE_LCTRL:
            return KeyCode::of(Key::LeftCtrl);
        case SDL_SCANCODE_RCTRL:
            return KeyCode::of(Key::RightCtrl);
        case SDL_SCANCODE_LALT:
            return KeyCode::of(Key::LeftAlt);
        case SDL_SCANCODE_RALT:
            return KeyCode::of(Key::RightAlt);
        case SDL_SCANCODE_LGUI:
            return KeyCode::of(Key::LeftMeta);
        case SDL_SCANCODE_RGUI:
            return KeyCode::of(Key::RightMeta);
        default:
            // Letters, digits and punctuation end here as well, so callers that want their
            // character must look for it before calling.
            return KeyCode::unidentified(static_cast<std::uint32_t>(sc));
    }
}

namespace {

// The layout's character of a key when it is one printable character.
bool printable(SDL_Keycode sym) {
    // SDL sets this bit in keycodes built from a scancode, such as arrows and function keys, which
    // stand for no character.
    if (sym & SDLK_SCANCODE_MASK) return false;
    // Control characters are refused, so Return, Tab, Escape, Backspace and Delete (0x7f) do not
    // count as printable, nor does SDLK_UNKNOWN, which is 0.
    if (sym < 0x20 || (sym >= 0x7f && sym <= 0x9f) || sym > 0x10ffff) return false;
    // Code points of this part of Unicode's private use area count as no character.
    if (sym >= 0xF700 && sym <= 0xF8FF) return false;
    return true;
}

// The keys that bypass text input even without a modifier, as long as nothing is being composed.
// Space is absent because it types a character.
bool is_straight_key(SDL_Scancode sc) {
    if (sc >= SDL_SCANCODE_F1 && sc <= SDL_SCANCODE_F12) return true;
    if (sc >= SDL_SCANCODE_F13 && sc <= SDL_SCANCODE_F20) return true;
    switch (sc) {
        case SDL_SCANCODE_HOME:
        case SDL_SCANCODE_PAGEUP:
        case SDL_SCANCODE_DELETE:
        case SDL_SCANCODE_END:
        case SDL_SCANCODE_PAGEDOWN:
        case SDL_SCANCODE_LEFT:
        case SDL_SCANCODE_RIGHT:
        case SDL_SCANCODE_UP:
        case SDL_SCANCODE_DOWN:
        case SDL_SCANCODE_RETURN:
        case SDL_SCANCODE_TAB:
        case SDL_SCANCODE_BACKSPACE:
        case SDL_SCANCODE_ESCAPE:
        case SDL_SCANCODE_KP_ENTER:
            return true;
        default:
            return false;
    }
}

}  // namespace

KeyCode straight_key(const SDL_Keysym& sym) {
    // Space is printable but has a named key, so it is sent on to view_key_code. The scancode test
    // keeps named keys named even if a layout gives them a character.
    if (printable(sym.sym) && !is_straight_key(sym.scancode) && sym.scancode != SDL_SCANCODE_SPACE) {
        char32_t c = static_cast<char32_t>(sym.sym);
        // Letters are lowered first so that Shift alone decides the case: 'A' without Shift gives
        // 'a', with Shift it comes back as 'A'. Caps Lock plays no part.
        if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
        // Shift applies to letters, so Control+Shift+a is "A" as terminal key protocols expect.
        if ((sym.mod & KMOD_SHIFT) && c >= 'a' && c <= 'z') c = c - 'a' + 'A';
        return KeyCode::character(c);
    }
    return view_key_code(sym.scancode);
}

bool goes_straight(const SDL_Keysym& sym, bool composing) {
    const std::uint8_t mods = modifiers_from_sdl(sym.mod).bits;
    // The mask is 0x03 | 0x30 | 0xC0 and leaves out Shift's 0x0C: Shift+a stays with text input,
    // while Control+Shift+a goes straight.
    if (mods & 0xF3) return true;  // Control, Alt or Super
    // During composition Enter, arrows and the like stay with text input, which may need them for
    // the text being composed.
    return !composing && is_straight_key(sym.scancode);
}

// Editing keys are matched by scancode before the layout is asked, because their keycodes are
// control characters that printable() refuses. Keypad Enter gives another byte than Return, which
// keeps the two apart. Keys without a character, such as arrows, give an empty string.
std::string straight_text(const SDL_Keysym& sym) {
    switch (sym.scancode) {
        case SDL_SCANCODE_RETURN:
            return "\r";
        case SDL_SCANCODE_KP_ENTER:
            return "\x03";
        case SDL_SCANCODE_TAB:
            return "\t";
        case SDL_SCANCODE_BACKSPACE:
            return "\x7f";
        case SDL_SCANCODE_ESCAPE:
            return "\x1b";
        default:
            break;
    }
    if (!printable(sym.sym)) return {};
    char32_t c = static_cast<char32_t>(sym.sym);
    // Shift changes a to z and nothing else; other keys keep the layout's character.
    if ((sym.mod & KMOD_SHIFT) && c >= 'a' && c <= 'z') c = c - 'a' + 'A';
    std::string s;
    core::append_utf8(s, c);
    return s;
}

// Works from the position, not the layout: the key right of Tab gives 'q' even where the layout
// prints 'a' on it.
KeyCode raw_key_code(SDL_Scancode sc) {
    // SDL's letter scancodes are consecutive, so SDL_SCANCODE_C gives 'a' + 2 = 'c'.
    if (sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_Z) return KeyCode::character(U'a' + (sc - SDL_SCANCODE_A));
    if (sc >= SDL_SCANCODE_1 && sc <= SDL_SCANCODE_9) return KeyCode::character(U'1' + (sc - SDL_SCANCODE_1));
    switch (sc) {
        // The scancode of 0 follows that of 9, unlike the character order, so the digit range
        // above cannot cover it; the keypad's 0 is apart for the same reason.
        case SDL_SCANCODE_0:
            return KeyCode::character(U'0');
        case SDL_SCANCODE_MINUS:
            return KeyCode::character(U'-');
        case SDL_SCANCODE_EQUALS:
            return KeyCode::character(U'=');
        case SDL_SCANCODE_LEFTBRACKET:
            return KeyCode::character(U'[');
        case SDL_SCANCODE_RIGHTBRACKET:
            return KeyCode::character(U']');
        case SDL_SCANCODE_BACKSLASH:
            return KeyCode::character(U'\\');
        case SDL_SCANCODE_SEMICOLON:
            return KeyCode::character(U';');
        case SDL_SCANCODE_APOSTROPHE:
            return KeyCode::character(U'\'');
        case SDL_SCANCODE_GRAVE:
            return KeyCode::character(U'`');
        case SDL_SCANCODE_COMMA:
            return KeyCode::character(U',');
        case SDL_SCANCODE_PERIOD:
            return KeyCode::character(U'.');
        case SDL_SCANCODE_SLASH:
            return KeyCode::character(U'/');
        case SDL_SCANCODE_CAPSLOCK:
            return KeyCode::of(Key::CapsLock);
        case SDL_SCANCODE_KP_PERIOD:
            return KeyCode::of(Key::NumpadDecimal);
        case SDL_SCANCODE_KP_MULTIPLY:
            return KeyCode::of(Key::NumpadMultiply);
        case SDL_SCANCODE_KP_PLUS:
            return KeyCode::of(Key::NumpadAdd);
        case SDL_SCANCODE_KP_DIVIDE:
            return KeyCode::of(Key::NumpadDivide);
        case SDL_SCANCODE_KP_ENTER:
            return KeyCode::of(Key::NumpadEnter);
        case SDL_SCANCODE_KP_MINUS:
            return KeyCode::of(Key::NumpadSubtract);
        case SDL_SCANCODE_KP_0:
            return KeyCode::of(Key::Numpad0);
        default:
            break;
    }
    if (sc >= SDL_SCANCODE_KP_1 && sc <= SDL_SCANCODE_KP_9) {
        // Relies on Numpad1 to Numpad9 being consecutive in Key: keypad 4 becomes Numpad1 + 3.
        // Reordering those members would break this.
        return KeyCode::of(
            static_cast<Key>(static_cast<std::uint32_t>(Key::Numpad1) + (sc - SDL_SCANCODE_KP_1)));
    }
    return view_key_code(sc);
}

}  // namespace quarn::ui::platform
