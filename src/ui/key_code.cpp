/*
 * Translates keys into USB HID keyboard usages, modifier bits and readable names. A key pairs a
 * Key value with a payload, which is read here for Char, as a code point, and for Unidentified, as
 * a raw number. The function-key and numpad arithmetic and the name table depend on the numeric
 * order of Key, so reordering that enum affects them all. The conversions keep no state and can be
 * called in any order.
 */
#include "ui/key_code.hpp"

#include <fmt/format.h>

#include <array>
#include <ostream>
#include <string_view>

namespace quarn::ui {

namespace {

// Indexed by the numeric value of Key, so the entries must stay in the enum's order. With fewer
// names than the stated size, the remaining entries would be empty strings without a compile
// error.
constexpr std::array<std::string_view, 67> kKeyNames = {
    "Char",
    "Enter",
    "Tab",
    "Backspace",
    "Delete",
    "Escape",
    "Space",
    "Home",
    "End",
    "PageUp",
    "PageDown",
    "Insert",
    "Left",
    "Up",
    "Right",
    "Down",
    "F1",
    "F2",
    "F3",
    "F4",
    "F5",
    "F6",
    "F7",
    "F8",
    "F9",
    "F10",
    "F11",
    "F12",
    "F13",
    "F14",
    "F15",
    "F16",
    "F17",
    "F18",
    "F19",
    "F20",
    "CapsLock",
    "NumLock",
    "PrintScreen",
    "ScrollLock",
    "Pause",
    "Numpad0",
    "Numpad1",
    "Numpad2",
    "Numpad3",
    "Numpad4",
    "Numpad5",
    "Numpad6",
    "Numpad7",
    "Numpad8",
    "Numpad9",
    "NumpadEnter",
    "NumpadDivide",
    "NumpadMultiply",
    "NumpadSubtract",
    "NumpadAdd",
    "NumpadDecimal",
    "LeftShift",
    "RightShift",
    "LeftCtrl",
    "RightCtrl",
    "LeftAlt",
    "RightAlt",
    "LeftMeta",
    "RightMeta",
    "Unidentified",
    "TextInput",
};

// Maps a character to the key that carries it on a US layout. Both cases of a letter give the same
// usage, since a usage names a key and not a character: 'c' and 'C' both give 0x04 + 2 = 0x06.
// Shifted symbols such as '!' have no entry and yield nullopt.
std::optional<std::uint8_t> char_usage(std::uint32_t c) {
    if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(0x04 + (c - 'a'));
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint8_t>(0x04 + (c - 'A'));
    if (c >= '1' && c <= '9') return static_cast<std::uint8_t>(0x1E + (c - '1'));
    // HID puts 0 after 9, so '1' to '9' take 0x1E to 0x26 and '0' takes 0x27, outside the range
    // arithmetic above.
    switch (c) {
        case '0':
            return 0x27;
        case '-':
            return 0x2D;
        case '=':
            return 0x2E;
        case '[':
            return 0x2F;
        case ']':
            return 0x30;
        case '\\':
            return 0x31;
        case ';':
            return 0x33;
        case '\'':
            return 0x34;
        case '`':
            return 0x35;
        case ',':
            return 0x36;
        case '.':
            return 0x37;
        case '/':
            return 0x38;
        default:
            return std::nullopt;
    }
}

}  // namespace

KeyCode KeyCode::function(int n) {
    // Out-of-range numbers survive as the payload of an unidentified key; a negative one wraps, so
    // -1 becomes 4294967295.
    if (n < 1 || n > 20) return unidentified(static_cast<std::uint32_t>(n));
    // Relies on F1 to F20 being consecutive in Key: n = 5 gives F1 + 4, which is F5.
    return of(static_cast<Key>(static_cast<std::uint32_t>(Key::F1) + static_cast<std::uint32_t>(n - 1)));
}

// Consecutive runs are computed first and the switch handles the rest. Nullopt means that the key
// has no usage here, so callers must check before using the value.
std::optional<std::uint8_t> KeyCode::to_hid() const {
    const auto k = static_cast<std::uint32_t>(key);
    // HID splits the function keys into two blocks: F1 to F12 are 0x3A to 0x45, and F13 to F20 are
    // 0x68 to 0x6F. F5, for example, is 0x3A + 4 = 0x3E.
    if (key >= Key::F1 && key <= Key::F12)
        return static_cast<std::uint8_t>(0x3A + (k - std::uint32_t(Key::F1)));
    if (key >= Key::F13 && key <= Key::F20)
        return static_cast<std::uint8_t>(0x68 + (k - std::uint32_t(Key::F13)));
    // Numpad 1 to 9 are 0x59 to 0x61. Numpad0 follows them at 0x62, so it has its own case below.
    if (key >= Key::Numpad1 && key <= Key::Numpad9)
        return static_cast<std::uint8_t>(0x59 + (k - std::uint32_t(Key::Numpad1)));
    switch (key) {
        case Key::Char:
            // The one case that depends on the payload; it can also yield nullopt, for example for
            // 'é'.
            return char_usage(payload);
        case Key::Enter:
            return 0x28;
        case Key::Escape:
            return 0x29;
        case Key::Backspace:
            return 0x2A;
        case Key::Tab:
            return 0x2B;
        case Key::Space:
            return 0x2C;
        case Key::CapsLock:
            return 0x39;
        case Key::PrintScreen:
            return 0x46;
        case Key::ScrollLock:
            return 0x47;
        case Key::Pause:
            return 0x48;
        case Key::Insert:
            return 0x49;
        case Key::Home:
            return 0x4A;
        case Key::PageUp:
            return 0x4B;
        case Key::Delete:
            return 0x4C;
        case Key::End:
            return 0x4D;
        case Key::PageDown:
            return 0x4E;
        case Key::Right:
            return 0x4F;
        case Key::Left:
            return 0x50;
        case Key::Down:
            return 0x51;
        case Key::Up:
            return 0x52;
        case Key::NumLock:
            return 0x53;
        case Key::NumpadDivide:
            return 0x54;
        case Key::NumpadMultiply:
            return 0x55;
        case Key::NumpadSubtract:
            return 0x56;
        case Key::NumpadAdd:
            return 0x57;
        case Key::NumpadEnter:
            return 0x58;
        case Key::Numpad0:
            return 0x62;
        case Key::NumpadDecimal:
            return 0x63;
        // Modifiers occupy 0xE0 to 0xE7, the four left keys before the four right ones.
        case Key::LeftCtrl:
            return 0xE0;
        case Key::LeftShift:
            return 0xE1;
        case Key::LeftAlt:
            return 0xE2;
        case Key::LeftMeta:
            return 0xE3;
        case Key::RightCtrl:
            return 0xE4;
        case Key::RightShift:
            return 0xE5;
        case Key::RightAlt:
            return 0xE6;
        case Key::RightMeta:
            return 0xE7;
        // Unidentified and TextInput end up here, as they stand for no particular key.
        default:
            return std::nullopt;
    }
}

// Gives each modifier its own bit, so several held keys can be combined with OR. Left and right of
// a kind are neighbours here, unlike in the usages: LeftShift is usage 0xE1 but bit 0x04, so the
// bit cannot be computed by shifting by usage - 0xE0.
std::uint8_t KeyCode::modifier_bit() const {
    switch (key) {
        case Key::LeftShift:
            return 0x04;
        case Key::RightShift:
            return 0x08;
        case Key::LeftCtrl:
            return 0x01;
        case Key::RightCtrl:
            return 0x02;
        case Key::LeftAlt:
            return 0x10;
        case Key::RightAlt:
            return 0x20;
        case Key::LeftMeta:
            return 0x40;
        case Key::RightMeta:
            return 0x80;
        default:
            return 0;
    }
}

std::string debug_string(KeyCode k) {
    const auto index = static_cast<std::uint32_t>(k.key);
    // A value beyond the table prints as "?" instead of reading out of bounds.
    const std::string_view name = index < kKeyNames.size() ? kKeyNames[index] : std::string_view("?");
    if (k.key == Key::Char) {
        // Printable ASCII is shown as itself, which also keeps the cast to char lossless. Other
        // code points are written in hex with at least four digits: 0xE9 gives Char(U+00E9).
        if (k.payload >= 0x20 && k.payload < 0x7F)
            return fmt::format("Char('{}')", static_cast<char>(k.payload));
        return fmt::format("Char(U+{:04X})", k.payload);
    }
    if (k.key == Key::Unidentified) return fmt::format("Unidentified({})", k.payload);
    return std::string(name);
}

std::ostream& operator<<(std::ostream& os, KeyCode k) {
    return os << debug_string(k);
}

}  // namespace quarn::ui
