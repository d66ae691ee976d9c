#pragma once
// Folders that hold logs and the control socket: created with their missing parents, each new one
// owner-only (0700). Existing folders keep their mode.

#include <filesystem>

namespace quarn::screen::server {

// False, with errno's value in `error`, when a folder cannot be created or the path is no folder.
bool make_private_dirs(const std::filesystem::path& folder, int& error);

}  // namespace quarn::screen::server
