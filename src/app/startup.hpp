#pragma once
// The start-up of the desktop application: folders and logging, the start-up path and launch
// forwarding, settings, the model, the instance socket, the local server, the first window, then the
// main loop. Everything runs on the main thread, which becomes the UI thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/client_config.hpp"

namespace quarn::app {

// The arguments (argument 0 skipped) that do not begin with "-": the folders or files to open (a file
// manager may pass several).
std::vector<std::string> startup_arguments(int argc, const char* const* argv);

struct StartupPath {
    std::filesystem::path folder;               // absolute, symbolic links kept
    std::optional<std::filesystem::path> file;  // absolute, to open in the editor
    bool operator==(const StartupPath&) const = default;
};

// An existing folder, or an existing file and its folder; anything else gives nothing (with a warning).
std::optional<StartupPath> resolve_startup_path(std::string_view argument);

// Where files fetched for a drag out of a window are staged: per_user_temp_dir() / "quarn-drag".
// Start-up removes it with everything in it.
std::filesystem::path drag_staging_folder();

// Repairs loaded settings in place; true when something changed and the file should be rewritten.
// Server entries are never removed; a selection outside the list becomes -1 (the local server).
bool normalize_client_config(ClientConfig& config);
// client.json as start-up uses it: loaded, repaired and written back when the repair changed it. A
// failed write-back is logged and the repaired values are used.
ClientConfig load_startup_settings();

// The whole start-up and the main loop; ends the process.
[[noreturn]] void run(int argc, char** argv);

}  // namespace quarn::app
