#pragma once
// Dragging server files out of a window onto the desktop or a file manager. Preferred: a drag of file
// promises, each fetched by an ordinary download once the receiver dropped it. Else the files are
// staged first by a drag-out download, and the main loop hands them to a drag of local files while the
// button is still held, or names their folder in the status line.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/content_panel/content_panel.hpp"
#include "core/records/session_id.hpp"
#include "ui/platform/drag_out.hpp"
#include "ui/window_id.hpp"

namespace quarn::app::ui::drag_out {

// A dragged item: its remote path and whether it is a folder.
using DragItem = std::pair<std::string, bool>;

// The type offered for an item: "public.folder" for a folder, else by the name's extension.
std::string promise_file_type(std::string_view name, bool is_dir);

// Begins a promise drag of the items in the window; false when it did not begin (the caller stages).
bool begin_file_promise_drag(::quarn::ui::WindowId window, const core::SessionId& session,
                             const std::vector<DragItem>& items);

// The promise writer (any thread): a folder item's destination is created first; then the UI thread is
// asked to download the item's remote path into the destination's parent, and `done` hears the
// download's result once it arrives.
void write_promise(::quarn::ui::WindowId window, const core::SessionId& session,
                   const ::quarn::ui::platform::FilePromiseItem& item, const std::string& dest,
                   ::quarn::ui::platform::PromiseCompletion done);

// Downloads the items into a fresh staging folder, to be handed over when they have arrived.
void start_staged_download(::quarn::ui::WindowId window, const core::SessionId& session,
                           const std::vector<DragItem>& items);

// Main loop, once a staged download finished: hands its files to a drag of local files in the focused
// window while the primary button is held, else names their folder in the status line (the folder
// stays; the next start removes it).
void hand_over_staged(std::vector<std::string> paths, ::quarn::ui::WindowId focused);

// The content panel's seams onto the functions above.
content_panel::DragOutHooks content_panel_hooks();

}  // namespace quarn::app::ui::drag_out
