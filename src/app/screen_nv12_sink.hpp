#pragma once
// The remote-screen streams' view of the renderer: its NV12 frame cache, the cursor registry and the
// local display size.

#include <memory>
#include <optional>
#include <utility>

#include "app/app_state/state/screen_stream/cursor_shapes.hpp"
#include "app/app_state/state/screen_stream/screen_stream.hpp"

namespace quarn::app {

std::shared_ptr<app_state::screen::Nv12Sink> make_render_nv12_sink();
std::shared_ptr<app_state::screen::CursorSink> make_registry_cursor_sink();
// The first display's size in pixels and a scale of 1 (X11 reports pixels).
std::optional<std::pair<std::pair<double, double>, double>> local_display_size();

}  // namespace quarn::app
