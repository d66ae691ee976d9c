#pragma once
// A viewer's input as it travels in INPUT packets: records back to back, each a tag byte and its
// little-endian fields, no padding and no length prefix. The transport passes the bytes on untouched;
// the injectors decode them here.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarn::screen::common {

enum class MouseButton : std::uint8_t { Left = 0, Right = 1, Middle = 2 };
enum class TouchAction : std::uint8_t { Down = 0, Up = 1, Move = 2 };

std::string_view to_string(MouseButton button);
std::string_view to_string(TouchAction action);

namespace input {

struct MouseMove {
    std::int32_t x = 0, y = 0;
    bool operator==(const MouseMove&) const = default;
};
struct MouseMoveRelative {
    std::int32_t dx = 0, dy = 0;
    bool operator==(const MouseMoveRelative&) const = default;
};
// 0..32767 spans the streamed frame.
struct MouseMoveNormalized {
    std::uint16_t x = 0, y = 0;
    bool operator==(const MouseMoveNormalized&) const = default;
};
struct MouseButton {
    common::MouseButton button = common::MouseButton::Left;
    bool pressed = false;
    std::int32_t x = 0, y = 0;
    bool operator==(const MouseButton&) const = default;
};
struct MouseButtonHere {
    common::MouseButton button = common::MouseButton::Left;
    bool pressed = false;
    bool operator==(const MouseButtonHere&) const = default;
};
struct MouseScroll {
    std::int16_t dx = 0, dy = 0;
    bool operator==(const MouseScroll&) const = default;
};
// A USB HID keyboard usage (page 7).
struct KeyHid {
    std::uint32_t usage = 0;
    bool pressed = false;
    bool operator==(const KeyHid&) const = default;
};
struct CompleteKeyState {
    std::vector<std::uint32_t> usages;
    bool operator==(const CompleteKeyState&) const = default;
};
struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
};
struct Touch {
    TouchAction action = TouchAction::Down;
    std::uint32_t pointer = 0;
    std::uint16_t x = 0, y = 0;
    bool operator==(const Touch&) const = default;
};
struct MobileKey {
    std::uint32_t code = 0;
    bool pressed = false;
    bool operator==(const MobileKey&) const = default;
};
struct MobileButton {
    std::uint8_t button = 0;
    bool pressed = false;
    bool operator==(const MobileButton&) const = default;
};
struct Rotate {
    bool landscape = false;
    bool operator==(const Rotate&) const = default;
};

}  // namespace input

using InputVariant =
    std::variant<input::MouseMove, input::MouseMoveRelative, input::MouseMoveNormalized, input::MouseButton,
                 input::MouseButtonHere, input::MouseScroll, input::KeyHid, input::CompleteKeyState,
                 input::Text, input::Touch, input::MobileKey, input::MobileButton, input::Rotate>;

struct InputEvent {
    InputVariant value;

    // Decodes records from the start and stops at the first malformed one (unknown tag, too few
    // bytes, a value out of range, invalid UTF-8), returning what came before it. Never fails.
    static std::vector<InputEvent> decode_all(std::span<const std::uint8_t> bytes);
    // Appends the native encoding.
    void encode(std::vector<std::uint8_t>& out) const;
    bool operator==(const InputEvent&) const = default;
};

}  // namespace quarn::screen::common
