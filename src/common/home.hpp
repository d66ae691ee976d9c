#pragma once
// The user's home folder.

#include <filesystem>
#include <optional>

namespace quarn::common {

// $HOME when set and not empty, else the password database's entry for this user.
std::optional<std::filesystem::path> home_folder();

}  // namespace quarn::common
