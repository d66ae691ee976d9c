#pragma once
// xterm mouse reports: what the pointer did, as the bytes a program that switched mouse reporting on
// reads. Pure functions; the terminal view decides whether a report is due.

#include <cstdint>
#include <optional>
#include <string>

namespace quarn::app::input {

enum class MouseEncoding { Default, Utf8, Sgr };
enum class MouseEventKind { Press, Release, Motion, Wheel };
enum class MouseButton { Left, Middle, Right, NoButton };  // not "None": X11 defines it
enum class WheelDirection { Up, Down };

struct MouseReportEvent {
    MouseEventKind kind = MouseEventKind::Press;
    MouseButton button = MouseButton::NoButton;
    WheelDirection wheel = WheelDirection::Up;
};

// Left 0, middle 1, right 2; none has no number.
std::optional<int> button_code(MouseButton button);

// The report for a pointer event over the cell at `column`, `row` (from 1), or none when the event
// cannot be reported in `encoding`.
std::optional<std::string> encode_mouse_report(MouseEncoding encoding, const MouseReportEvent& event,
                                               std::int64_t column, std::int64_t row, bool shift,
                                               bool control, bool alt);

}  // namespace quarn::app::input
