#pragma once
// Platform-neutral key names carried in every KeyEvent, with the USB HID keyboard usages that the
// remote screen viewer injects.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace quarn::ui {

// Member numbers are fixed (0..66).
enum class Key : std::uint32_t {
    Char = 0,  // payload: the character (a Unicode scalar value)
    Enter,
    Tab,
    Backspace,
    Delete,  // forward delete
    Escape,
    Space,
    Home,
    End,
    PageUp,
    PageDown,
    Insert,
    Left,
    Up,
    Right,
    Down,
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
    F13,
    F14,
    F15,
    F16,
    F17,
    F18,
    F19,
    F20,
    CapsLock,
    NumLock,
    PrintScreen,
    ScrollLock,
    Pause,
    Numpad0,
    Numpad1,
    Numpad2,
    Numpad3,
    Numpad4,
    Numpad5,
    Numpad6,
    Numpad7,
    Numpad8,
    Numpad9,
    NumpadEnter,
    NumpadDivide,
    NumpadMultiply,
    NumpadSubtract,
    NumpadAdd,
    NumpadDecimal,
    LeftShift,
    RightShift,
    LeftCtrl,
    RightCtrl,
    LeftAlt,
    RightAlt,
    LeftMeta,
    RightMeta,
    Unidentified = 65,  // payload: the platform's own key number
    TextInput = 66,     // text committed by the platform text system; the characters are in the event
};

struct KeyCode {
    Key key = Key::Unidentified;
    std::uint32_t payload = 0;  // Char: code point; Unidentified: platform key number; else 0

    static constexpr KeyCode of(Key k) { return KeyCode{k, 0}; }
    static constexpr KeyCode character(char32_t c) {
        return KeyCode{Key::Char, static_cast<std::uint32_t>(c)};
    }
    static constexpr KeyCode unidentified(std::uint32_t platform_key) {
        return KeyCode{Key::Unidentified, platform_key};
    }
    // F1..F20 from n = 1..20; Unidentified(n) otherwise.
    static KeyCode function(int n);

    // USB HID keyboard/keypad usage (page 0x07), or none for keys without one (shifted symbols,
    // non-ASCII characters, Unidentified, TextInput). Letters map case-insensitively.
    std::optional<std::uint8_t> to_hid() const;

    // The Modifiers bit of a modifier key (LeftShift 0x04, ..., RightMeta 0x80); 0 for other keys.
    std::uint8_t modifier_bit() const;
    bool is_modifier() const { return modifier_bit() != 0; }

    friend constexpr bool operator==(KeyCode a, KeyCode b) = default;
};

// "Char('a')", "Enter", "Unidentified(57)" ...
std::string debug_string(KeyCode k);
std::ostream& operator<<(std::ostream& os, KeyCode k);

}  // namespace quarn::ui
