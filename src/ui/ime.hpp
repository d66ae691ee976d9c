#pragma once
// Process-wide IME state: the uncommitted (preedit) text of the composing window and the caret of
// the focused text field. The platform view reports preedit changes and asks where the candidate
// window goes; each window's paint draws the preedit over its content, so composition shows in
// widgets that draw their own text.

#include <cstdint>
#include <string>

#include "ui/types.hpp"
#include "ui/window_id.hpp"

namespace quarn::ui {

class DrawContext;

struct ImeState {
    std::string preedit;  // empty when not composing
    WindowId owner;       // window of the composing view
    std::int32_t caret_x = 0;
    std::int32_t caret_y = 0;  // bottom of the caret line, window content coordinates
    std::int32_t caret_height = 0;
};

// A copy of the locked state.
ImeState ime_state();

// Text fields report their caret while focused: x, the bottom of the caret line and its height
// (stored as at least 1).
void set_focused_ime_insertion_point(std::int32_t x, std::int32_t y, std::int32_t height);

// The caret as last reported on this thread (the view reads it without locking).
struct ImeCaret {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t height = 0;
    friend constexpr bool operator==(const ImeCaret&, const ImeCaret&) = default;
};
ImeCaret focused_ime_caret();
// (x, y − height, 1, height) of this thread's caret, in window content coordinates: where the
// platform opens the candidate window.
Rect ime_caret_rect();

// The view's marked-text updates.
void set_ime_preedit(std::string text, WindowId owner);
// Composition committed or cancelled; the owner and caret stay.
void clear_ime_preedit();

// Draws the preedit of `window` at the caret: a dark box with white text and an underline.
// Nothing when not composing or another window composes.
void draw_ime_preedit_overlay(DrawContext& ctx, WindowId window);

}  // namespace quarn::ui
