/*
 * Runs key codes through to_hid and compares the results with tables of keyboard HID usages, then
 * pins the numeric values of Key members and the bits of the modifier keys. Keys without a usage
 * are expected to give an empty optional, so the tables cover both sides of the mapping. The tests
 * share no state and need no order.
 */
#include "ui/key_code.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace quarn::ui {
namespace {

using Hid = std::optional<std::uint8_t>;

TEST(KeyCode, CharactersToHidUsages) {
    for (char c = 'a'; c <= 'z'; ++c) {
        // Usages follow the alphabet from 0x04: 'c' gives 0x04 + 2 = 0x06. The upper-case letter
        // must give the same usage, since both come from one physical key.
        const Hid usage = static_cast<std::uint8_t>(0x04 + (c - 'a'));
        EXPECT_EQ(KeyCode::character(c).to_hid(), usage) << c;
        EXPECT_EQ(KeyCode::character(c - 'a' + 'A').to_hid(), usage) << c;
    }
    const struct {
        char32_t c;
        Hid usage;
    } cases[] = {
        {'1', 0x1E},
        {'9', 0x26},
        {'0', 0x27},
        {'-', 0x2D},
        {'=', 0x2E},
        {'[', 0x2F},
        {']', 0x30},
        {'\\', 0x31},
        {';', 0x33},
        {'\'', 0x34},
        {'`', 0x35},
        {',', 0x36},
        {'.', 0x37},
        {'/', 0x38},
        // Shifted symbols, space and non-ASCII characters have no usage of their own.
        {'!', std::nullopt},
        {' ', std::nullopt},
        {U'é', std::nullopt},
        {U'中', std::nullopt},
        {'Q', 0x14},
    };
    // The cast prints the code point as a number on failure; since C++20 a char32_t cannot be
    // streamed to a narrow stream.
    for (const auto& c : cases)
        EXPECT_EQ(KeyCode::character(c.c).to_hid(), c.usage) << static_cast<std::uint32_t>(c.c);
}

TEST(KeyCode, NamedKeysToHidUsages) {
    const struct {
        Key key;
        Hid usage;
    } cases[] = {
        {Key::Enter, 0x28},
        {Key::Escape, 0x29},
        {Key::Backspace, 0x2A},
        {Key::Tab, 0x2B},
        {Key::Space, 0x2C},
        {Key::CapsLock, 0x39},
        {Key::F1, 0x3A},
        {Key::F12, 0x45},
        {Key::PrintScreen, 0x46},
        {Key::ScrollLock, 0x47},
        {Key::Pause, 0x48},
        {Key::Insert, 0x49},
        {Key::Home, 0x4A},
        {Key::PageUp, 0x4B},
        {Key::Delete, 0x4C},
        {Key::End, 0x4D},
        {Key::PageDown, 0x4E},
        {Key::Right, 0x4F},
        {Key::Left, 0x50},
        {Key::Down, 0x51},
        {Key::Up, 0x52},
        {Key::NumLock, 0x53},
        {Key::NumpadDivide, 0x54},
        {Key::NumpadMultiply, 0x55},
        {Key::NumpadSubtract, 0x56},
        {Key::NumpadAdd, 0x57},
        {Key::NumpadEnter, 0x58},
        {Key::Numpad1, 0x59},
        {Key::Numpad9, 0x61},
        {Key::Numpad0, 0x62},
        {Key::NumpadDecimal, 0x63},
        {Key::F13, 0x68},
        {Key::F20, 0x6F},
        {Key::LeftCtrl, 0xE0},
        {Key::LeftShift, 0xE1},
        {Key::LeftAlt, 0xE2},
        {Key::LeftMeta, 0xE3},
        {Key::RightCtrl, 0xE4},
        {Key::RightShift, 0xE5},
        {Key::RightAlt, 0xE6},
        {Key::RightMeta, 0xE7},
        {Key::TextInput, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KeyCode::of(c.key).to_hid(), c.usage) << KeyCode::of(c.key);
    // An unidentified number must not pass through as a usage: 57 is 0x39, the usage of CapsLock
    // above, and still gives none.
    for (std::uint32_t n : {0u, 57u, 0xFFFFFFFFu})
        EXPECT_EQ(KeyCode::unidentified(n).to_hid(), std::nullopt);
}

TEST(KeyCode, MemberNumbersAndModifierBits) {
    // These values pin the order of the enum: F1 to F20 are contiguous, 16 + 19 = 35. A member
    // inserted in between shifts the later ones and fails here.
    EXPECT_EQ(static_cast<int>(Key::F1), 16);
    EXPECT_EQ(static_cast<int>(Key::F20), 35);
    EXPECT_EQ(static_cast<int>(Key::Numpad9), 50);
    EXPECT_EQ(static_cast<int>(Key::RightMeta), 64);
    EXPECT_EQ(KeyCode::function(5), KeyCode::of(Key::F5));
    // 21 is past the last function key, F20, and gives Unidentified instead of the member that
    // follows it.
    EXPECT_EQ(KeyCode::function(21).key, Key::Unidentified);
    const std::uint8_t bits[] = {0x04, 0x08, 0x01, 0x02, 0x10, 0x20, 0x40, 0x80};  // LeftShift..RightMeta
    // The cast relies on the eight modifiers being contiguous from 57 to 64. Their bits do not
    // follow the usages: LeftShift is usage 0xE1 but has bit 0x04, not 1 << 1.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(KeyCode::of(static_cast<Key>(57 + i)).modifier_bit(), bits[i]);
    }
    EXPECT_EQ(KeyCode::character('a').modifier_bit(), 0);
    EXPECT_EQ(debug_string(KeyCode::character('a')), "Char('a')");
    EXPECT_EQ(debug_string(KeyCode::unidentified(57)), "Unidentified(57)");
}

}  // namespace
}  // namespace quarn::ui
