/*
 * Implements rectangle arithmetic, debug text and wheel-to-scroll conversion for the UI value
 * types. Results that could exceed 32 bits are computed in a wider type and clamped, so extreme
 * coordinates and deltas saturate instead of wrapping.
 */
#include "ui/types.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>

namespace quarn::ui {

namespace {

std::int32_t saturate(double v) {
    // NaN has to be caught first: std::clamp would pass it through, and converting it to an
    // integer is undefined.
    if (std::isnan(v)) return 0;
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(v, lo, hi));
}

std::int32_t clamp_i64(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

Rect Rect::union_with(const Rect& o) const {
    const std::int64_t left = std::min(x, o.x);
    const std::int64_t top = std::min(y, o.y);
    // Far edges are summed in 64 bits. Rectangles at x -2000000000 and 2000000000, both 10 wide,
    // span 4000000010, which is clamped to 2147483647.
    const std::int64_t right = std::max(std::int64_t{x} + w, std::int64_t{o.x} + o.w);
    const std::int64_t bottom = std::max(std::int64_t{y} + h, std::int64_t{o.y} + o.h);
    return Rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), clamp_i64(right - left),
                clamp_i64(bottom - top)};
}

Rect Rect::intersection(const Rect& o) const {
    const std::int64_t left = std::max(x, o.x);
    const std::int64_t top = std::max(y, o.y);
    const std::int64_t right = std::min(std::int64_t{x} + w, std::int64_t{o.x} + o.w);
    const std::int64_t bottom = std::min(std::int64_t{y} + h, std::int64_t{o.y} + o.h);
    // Spans 0 to 10 and 5 to 20 overlap from 5 with width 5; spans 0 to 10 and 10 to 20 give left
    // == right and count as no overlap.
    if (left < right && top < bottom) {
        return Rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), clamp_i64(right - left),
                    clamp_i64(bottom - top)};
    }
    return Rect{};
}

std::string debug_string(const Rect& r) {
    return fmt::format("Rect {{ x: {}, y: {}, w: {}, h: {} }}", r.x, r.y, r.w, r.h);
}
std::ostream& operator<<(std::ostream& os, const Rect& r) {
    return os << debug_string(r);
}
std::ostream& operator<<(std::ostream& os, Color c) {
    return os << fmt::format("Color(0x{:08x})", c.value);
}

std::string_view name(EventResult r) {
    switch (r) {
        case EventResult::Consume:
            return "Consume";
        case EventResult::Handled:
            return "Handled";
        case EventResult::Bubble:
            return "Bubble";
    }
    // Reached only by a value outside the enumerators, for example one made by a cast.
    return "?";
}
std::ostream& operator<<(std::ostream& os, EventResult r) {
    return os << name(r);
}

std::int32_t WheelEvent::vertical_lines(float line_height, std::int32_t lines_per_notch,
                                        float& remainder) const {
    if (precise_y == 0.0f) {
        // A line wheel has no fraction to carry, so the one left from precise scrolling is
        // dropped.
        remainder = 0.0f;
        return saturate(static_cast<double>(delta_y) * lines_per_notch);
    }
    // Returns before the remainder is touched, so one infinite or NaN delta does not spoil the
    // carry.
    if (!std::isfinite(precise_y)) return 0;
    // A reversal of direction drops the old fraction so the first notch back is not swallowed.
    const bool keep =
        std::isfinite(remainder) && (remainder == 0.0f || (remainder > 0.0f) == (precise_y > 0.0f));
    const float carry = keep ? remainder : 0.0f;
    const float height = line_height >= 1.0f ? line_height : 1.0f;  // NaN falls back to 1 as well
    // With a line height of 20, a delta of 30 gives 1.5: one line, 0.5 carried. The next 30 gives
    // 2.0: two lines, nothing carried.
    const float v = precise_y / height + carry;
    // Truncating towards zero gives the remainder the sign of the movement, which the direction
    // test above relies on.
    const float lines = std::trunc(v);
    remainder = v - lines;
    return saturate(lines);
}

std::int32_t WheelEvent::wheel_pixels(float line_height) const {
    // Three lines of height 16.5 make 49.5, which rounds to 50 pixels.
    if (precise_y == 0.0f) return saturate(std::round(static_cast<double>(delta_y) * line_height));
    if (!std::isfinite(precise_y)) return 0;
    return saturate(std::round(static_cast<double>(precise_y)));  // std::round: halves away from zero
}

}  // namespace quarn::ui
