#pragma once
// Staging folders of drag-outs: <per-user temp>/quarn-drag/<uuid>, filled by a drag-out download and
// removed in the background once no drag needs them.

#include <filesystem>

namespace quarn::app::app_state {

// <per-user temp>/quarn-drag
std::filesystem::path drag_staging_root();
// Creates the per-user temporary folder and the staging root when missing, both 0700.
void make_drag_staging_root();
// A fresh staging folder's path (not created: the download's first file creates it).
std::filesystem::path new_drag_staging_dir();
// Whether the path is <drag_staging_root()>/<uuid>; nothing on disk is read.
bool is_drag_staging_dir(const std::filesystem::path& path);
// Deletes a staging folder on a thread of its own: up to 20 attempts, 30 s apart. Other folders are
// refused (logged).
void schedule_staging_cleanup(const std::filesystem::path& path);

}  // namespace quarn::app::app_state
