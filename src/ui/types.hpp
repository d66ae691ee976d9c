#pragma once
// Plain value types of the UI framework: geometry, colours, handler results and input records.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "ui/key_code.hpp"

namespace quarn::ui {

struct Size {
    std::int32_t w = 0;
    std::int32_t h = 0;
    friend constexpr bool operator==(Size, Size) = default;
};

// Window points, origin top-left, y down. Half-open: covers x <= px < x + w, y <= py < y + h.
struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t w = 0;
    std::int32_t h = 0;

    constexpr bool contains(std::int32_t px, std::int32_t py) const {
        // 64-bit sums: frames near the i32 limits must not wrap.
        return std::int64_t{px} >= x && std::int64_t{px} < std::int64_t{x} + w && std::int64_t{py} >= y &&
               std::int64_t{py} < std::int64_t{y} + h;
    }
    constexpr std::int32_t right() const { return x + w; }
    constexpr std::int32_t bottom() const { return y + h; }
    constexpr bool is_empty() const { return w <= 0 || h <= 0; }

    // Bounding box of both; empty rectangles are not skipped (a zero rectangle at the origin pulls the
    // result to the origin).
    Rect union_with(const Rect& o) const;
    // Overlap of both, or the all-zero rectangle when they do not overlap (touching edges included).
    Rect intersection(const Rect& o) const;

    friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

// "Rect { x: 1, y: 2, w: 3, h: 4 }"
std::string debug_string(const Rect& r);
std::ostream& operator<<(std::ostream& os, const Rect& r);

// Packed RGBA: red in the lowest byte, alpha in the highest (0xff333333 is an opaque dark grey).
struct Color {
    std::uint32_t value = 0;

    static constexpr Color rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
        return Color{std::uint32_t{r} | std::uint32_t{g} << 8 | std::uint32_t{b} << 16 |
                     std::uint32_t{a} << 24};
    }
    constexpr std::uint8_t r() const { return static_cast<std::uint8_t>(value); }
    constexpr std::uint8_t g() const { return static_cast<std::uint8_t>(value >> 8); }
    constexpr std::uint8_t b() const { return static_cast<std::uint8_t>(value >> 16); }
    constexpr std::uint8_t a() const { return static_cast<std::uint8_t>(value >> 24); }
    friend constexpr bool operator==(Color, Color) = default;
};
std::ostream& operator<<(std::ostream& os, Color c);

// Only Consume stops routing; Handled means "acted on, keep going".
enum class EventResult : std::uint8_t { Consume = 0, Handled = 1, Bubble = 2 };
std::string_view name(EventResult r);
std::ostream& operator<<(std::ostream& os, EventResult r);

struct MouseButton {
    // NoButton marks plain moves. Middle stands for every button other than left and right; Other
    // carries a raw button number. (Not "None": X11's headers define that as a macro.)
    enum class Kind : std::uint8_t { NoButton, Left, Middle, Right, Other };
    Kind kind = Kind::NoButton;
    std::uint32_t number = 0;  // only meaningful for Other

    static constexpr MouseButton none() { return {Kind::NoButton, 0}; }
    static constexpr MouseButton left() { return {Kind::Left, 0}; }
    static constexpr MouseButton middle() { return {Kind::Middle, 0}; }
    static constexpr MouseButton right() { return {Kind::Right, 0}; }
    static constexpr MouseButton other(std::uint32_t n) { return {Kind::Other, n}; }

    friend constexpr bool operator==(MouseButton a, MouseButton b) {
        return a.kind == b.kind && (a.kind != Kind::Other || a.number == b.number);
    }
};

// The Command key is not part of a mouse event.
struct MouseEvent {
    MouseButton button;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t screen_x = 0;
    std::int32_t screen_y = 0;
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool is_double_click = false;
    friend constexpr bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

struct WheelEvent {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t delta_x = 0;  // whole lines, platform sign convention
    std::int32_t delta_y = 0;
    float precise_x = 0.0f;  // pixel deltas of precise (trackpad) scrolling; 0 for line wheels
    float precise_y = 0.0f;

    // Whole lines to scroll. `remainder` is the widget's own fractional carry for precise scrolling;
    // a change of direction drops it.
    std::int32_t vertical_lines(float line_height, std::int32_t lines_per_notch, float& remainder) const;
    // Pixels to scroll: line wheels move delta_y lines, precise deltas round half away from zero.
    std::int32_t wheel_pixels(float line_height) const;

    friend constexpr bool operator==(const WheelEvent&, const WheelEvent&) = default;
};

// Left and right keys in separate bits. Platform modifier flags set both bits of a pair; a single
// bit comes only from the key-up of that modifier key.
struct Modifiers {
    static constexpr std::uint8_t kLeftCtrl = 0x01;
    static constexpr std::uint8_t kRightCtrl = 0x02;
    static constexpr std::uint8_t kLeftShift = 0x04;
    static constexpr std::uint8_t kRightShift = 0x08;
    static constexpr std::uint8_t kLeftAlt = 0x10;
    static constexpr std::uint8_t kRightAlt = 0x20;
    static constexpr std::uint8_t kLeftMeta = 0x40;
    static constexpr std::uint8_t kRightMeta = 0x80;
    static constexpr std::uint8_t kCtrl = kLeftCtrl | kRightCtrl;
    static constexpr std::uint8_t kShift = kLeftShift | kRightShift;
    static constexpr std::uint8_t kAlt = kLeftAlt | kRightAlt;
    static constexpr std::uint8_t kMeta = kLeftMeta | kRightMeta;

    std::uint8_t bits = 0;

    constexpr bool ctrl() const { return bits & kCtrl; }
    constexpr bool shift() const { return bits & kShift; }
    constexpr bool alt() const { return bits & kAlt; }
    constexpr bool meta() const { return bits & kMeta; }
    friend constexpr bool operator==(Modifiers, Modifiers) = default;
};

struct KeyEvent {
    std::string text;  // characters the key produced, or committed IME text; may be empty
    KeyCode key;
    Modifiers modifiers;
    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// IME preedit update: `replaced` characters of the previous preedit give way to `text` (empty when
// composition ends).
struct ComposeEvent {
    std::uint32_t replaced = 0;
    std::string text;
    friend bool operator==(const ComposeEvent&, const ComposeEvent&) = default;
};

}  // namespace quarn::ui
