#pragma once
// Helpers every remote-screen window shares: letterboxing the stream into a component, turning window
// points into frame pixels or normalised touch coordinates, the pointer-move throttle, local keys as
// remote input, the stream's cursor key, drawing the newest frame.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state/app_state.hpp"
#include "app/app_state/state/screen_stream/cursor_shapes.hpp"
#include "screen/common/input.hpp"
#include "ui/draw_context.hpp"
#include "ui/types.hpp"

namespace quarn::app::ui::debug::remote {

using quarn::screen::common::InputEvent;
using Rect = quarn::ui::Rect;

// The largest rectangle of the frame's aspect inside `area`, centred; empty for a zero frame size or
// an area narrower or lower than one pixel.
Rect fit_rect(Rect area, std::uint32_t frame_w, std::uint32_t frame_h);

// The frame pixel under a window point; points outside the video are pinned to its border pixels.
// (0, 0) for an empty video rectangle or frame.
std::pair<std::uint32_t, std::uint32_t> to_frame_coords(std::int32_t x, std::int32_t y, Rect video,
                                                        std::uint32_t frame_w, std::uint32_t frame_h);

// 0..32767 across the video rectangle on each axis (its far edge included); 0 on an empty axis.
std::pair<std::uint16_t, std::uint16_t> to_normalized_coords(std::int32_t x, std::int32_t y, Rect video);

// Lets a pointer move through at most once per 16 ms.
struct MouseThrottle {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> last;

    bool allow() { return allow(Clock::now()); }
    // A refused call leaves the 16 ms running from the last allowed one.
    bool allow(Clock::time_point now);
};

struct TouchState {
    std::uint32_t id = 0;
    bool touching = false;

    // A touch move to the point while a touch is down; none otherwise.
    std::optional<InputEvent> drag(std::int32_t x, std::int32_t y, Rect video) const;
};

// The unshifted key of a shifted US-layout symbol ('!' -> '1', '{' -> '['); none for other characters.
std::optional<char32_t> unshift_symbol(char32_t c);

// A local key as remote input: a plain printable press becomes Text; anything else the key's HID usage.
// Zero or one event.
std::vector<InputEvent> key_input_events(const quarn::ui::KeyEvent& key, bool pressed);

using app_state::screen::cursor_shape_key;

// Draws the stream's newest picture letterboxed into `area`; where it went, or none when the stream
// has no picture yet.
std::optional<Rect> paint_screen_frame(quarn::ui::DrawContext& dc, Rect area,
                                       const app_state::screen::ScreenDrawState& state);
// The same for a source, read from the application's model.
std::optional<Rect> paint_screen_frame(quarn::ui::DrawContext& dc, Rect area, const std::string& source);

}  // namespace quarn::app::ui::debug::remote
