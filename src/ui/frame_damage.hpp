#pragma once
// What changed between two recorded frames of one window, so that the renderer redraws and presents
// only that part. Lists of one length are compared command by command; otherwise they are matched by
// their common beginning and end, and the commands between count by the area they can paint. A change
// whose reach the commands do not bound (a font, colour or clip change, text placed at a baseline)
// damages the whole frame.

#include <cstdint>
#include <optional>
#include <vector>

#include "ui/draw_command.hpp"

namespace quarn::ui {

struct FrameDamage {
    enum class Kind : std::uint8_t { None, Partial, Full };
    Kind kind = Kind::Full;
    Rect rect;  // window points; set for Partial only
    friend bool operator==(const FrameDamage&, const FrameDamage&) = default;
};

// The area a drawing command can paint, in window points with a margin for anti-aliasing; nullopt for
// state commands and for draws whose reach the command does not bound.
std::optional<Rect> command_bounds(const DrawCommand& c);

// Whether two commands paint the same pixels; shared payloads are compared by content. A video frame
// never counts as the same: its picture can change under one key.
bool same_command(const DrawCommand& a, const DrawCommand& b);

FrameDamage frame_damage(const std::vector<DrawCommand>& before, const std::vector<DrawCommand>& after);

}  // namespace quarn::ui
