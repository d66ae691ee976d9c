#include "ui/event.hpp"

#include <array>

namespace quarn::ui {

std::optional<std::string> DndData::first_file() const {
    const auto* files = std::get_if<Files>(&content);
    if (files == nullptr || files->empty()) return std::nullopt;
    return files->front();
}

const char* window_event_name(const WindowEvent& e) {
    static constexpr std::array<const char*, std::variant_size_v<WindowEvent>> kNames = {
        "MouseDown",   "MouseDoubleClick", "MouseUp", "MouseMove",   "MouseEnter", "MouseLeave",
        "Wheel",       "KeyDown",          "KeyUp",   "Compose",     "Resize",     "CloseRequested",
        "FocusGained", "FocusLost",        "Ignored", "DroppedPath", "DndEnter",   "DndMove",
        "DndDrop",     "DndLeave",
    };
    return kNames[e.index()];
}

}  // namespace quarn::ui
