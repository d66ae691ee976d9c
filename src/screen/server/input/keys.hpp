#pragma once
// Keyboard usages (USB HID page 7) as viewers send them, and what they become on this host: the
// Linux evdev code (the X keycode is that plus 8) and the desktop virtual-key code that the mobile
// back-ends use. Both tables map the same 111 usages; a usage without a mapping is not a key.

#include <cstdint>
#include <optional>
#include <string>

namespace quarn::screen::server::input {

std::optional<std::uint16_t> hid_to_vk(std::uint32_t usage);
std::optional<std::uint16_t> hid_to_evdev(std::uint32_t usage);

// The X keycode of a usage under the evdev keycodes every X server on Linux uses.
inline std::optional<std::uint8_t> hid_to_x_keycode(std::uint32_t usage) {
    const auto code = hid_to_evdev(usage);
    if (!code || *code + 8 > 255) return std::nullopt;
    return static_cast<std::uint8_t>(*code + 8);
}

// "0x" and the usage in upper-case hexadecimal, at least two digits.
std::string hid_text(std::uint32_t usage);

}  // namespace quarn::screen::server::input
