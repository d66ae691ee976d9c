#pragma once
// Per-window focus and pointer-capture tables of the UI thread. They hold non-owning pointers;
// a component removes itself from both when it is destroyed.

#include <cstdint>

#include "ui/window_id.hpp"

namespace quarn::ui {

class UIComponent;

UIComponent* focused_component(WindowId window);
// A component stores or replaces the window's entry; nullptr removes it.
void set_focused_component(WindowId window, UIComponent* component);

UIComponent* dragging_component(WindowId window);
void set_dragging_component(WindowId window, UIComponent* component);
// Removes the window's dragging entry only when it is `component`.
void clear_dragging_component_if(WindowId window, const UIComponent* component);

// Removes every focus and dragging entry that names `component`.
void forget_component(const UIComponent* component);

// Press bookkeeping: each new press in a window gets a new number, so a release can tell whether
// a component's `pressed` flag comes from the press that is ending or from an older one.
std::uint64_t begin_mouse_press(WindowId window);
std::uint64_t current_mouse_press(WindowId window);

}  // namespace quarn::ui
