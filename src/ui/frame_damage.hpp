#pragma once
// What changed between two recorded frames of one window, so that the renderer redraws and presents
// only those parts. Lists of one length are compared command by command; otherwise they are matched by
// their common beginning and end, and the commands between count by the area they can paint. Each draw
// is compared together with the state it is drawn in (the clips around it and, for text, the font and
// colour), so a state change damages the draws it reaches rather than the whole frame. Only a changed
// draw whose reach the command does not bound (text placed at a baseline) damages the whole frame.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ui/draw_command.hpp"

namespace quarn::ui {

// More separate areas than this are drawn as the one rectangle around them.
inline constexpr std::size_t kMaxDamageRects = 4;

struct FrameDamage {
    enum class Kind : std::uint8_t { None, Partial, Full };
    Kind kind = Kind::Full;
    // Window points; set for Partial only: at most kMaxDamageRects, none overlapping another.
    std::vector<Rect> rects;
    friend bool operator==(const FrameDamage&, const FrameDamage&) = default;
};

// The area a drawing command can paint, in window points with a margin for anti-aliasing; nullopt for
// state commands and for draws whose reach the command does not bound.
std::optional<Rect> command_bounds(const DrawCommand& c);

// Whether two commands paint the same pixels; shared payloads are compared by content. A video frame
// never counts as the same: its picture can change under one key.
bool same_command(const DrawCommand& a, const DrawCommand& b);

// Overlapping rectangles united, then the closest pairs until at most `limit` remain.
std::vector<Rect> merge_damage(std::vector<Rect> rects, std::size_t limit = kMaxDamageRects);

FrameDamage frame_damage(const std::vector<DrawCommand>& before, const std::vector<DrawCommand>& after);

}  // namespace quarn::ui
