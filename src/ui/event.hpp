#pragma once
// Native window events: what the platform view hands to a window's event callback.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ui/types.hpp"

namespace quarn::ui {

// Drag-in payload from other applications: member 0 is text, member 1 a list of paths.
struct DndData {
    using Files = std::vector<std::string>;
    std::variant<std::string, Files> content;

    static DndData text(std::string t) { return DndData{std::move(t)}; }
    static DndData files(Files f) { return DndData{std::move(f)}; }
    bool is_text() const { return content.index() == 0; }
    bool is_files() const { return content.index() == 1; }
    // First path of a Files payload; none for text or an empty list.
    std::optional<std::string> first_file() const;
    friend bool operator==(const DndData&, const DndData&) = default;
};

struct DndInfo {
    DndData content;
    std::int32_t x = 0;  // drag position in the view, rounded
    std::int32_t y = 0;
    friend bool operator==(const DndInfo&, const DndInfo&) = default;
};

// One struct per member so the variant index equals the member number below.
namespace window_event {
struct MouseDown {
    MouseEvent event;
};  // 0
struct MouseDoubleClick {
    MouseEvent event;
};  // 1: left button, click count > 1
struct MouseUp {
    MouseEvent event;
};  // 2
struct MouseMove {
    MouseEvent event;
};                     // 3: moves and drags of every button
struct MouseEnter {};  // 4
struct MouseLeave {};  // 5
struct Wheel {
    WheelEvent event;
};  // 6
struct KeyDown {
    KeyEvent event;
};  // 7
struct KeyUp {
    KeyEvent event;
};  // 8
struct Compose {
    ComposeEvent event;
};  // 9
struct Resize {
    std::int32_t width = 0;
    std::int32_t height = 0;
};                         // 10, points
struct CloseRequested {};  // 11
struct FocusGained {};     // 12: window became key
struct FocusLost {};       // 13
struct Ignored {};         // 14
struct DroppedPath {
    std::string path;
};  // 15
struct DndEnter {
    DndInfo info;
};  // 16
struct DndMove {
    DndInfo info;
};  // 17
struct DndDrop {
    DndInfo info;
};                   // 18
struct DndLeave {};  // 19
}  // namespace window_event

using WindowEvent = std::variant<
    window_event::MouseDown, window_event::MouseDoubleClick, window_event::MouseUp, window_event::MouseMove,
    window_event::MouseEnter, window_event::MouseLeave, window_event::Wheel, window_event::KeyDown,
    window_event::KeyUp, window_event::Compose, window_event::Resize, window_event::CloseRequested,
    window_event::FocusGained, window_event::FocusLost, window_event::Ignored, window_event::DroppedPath,
    window_event::DndEnter, window_event::DndMove, window_event::DndDrop, window_event::DndLeave>;

// "MouseDown", "Resize", ...: for logs.
const char* window_event_name(const WindowEvent& e);

}  // namespace quarn::ui
