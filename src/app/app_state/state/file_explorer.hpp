#pragma once
// Path comparisons of the explorer, for servers with Unix paths or with Windows paths.

#include <string_view>

namespace quarn::app::app_state {

// Equal once normalised: byte for byte with Unix paths, ignoring ASCII case with Windows paths.
bool explorer_paths_equal(std::string_view a, std::string_view b, bool windows_paths);
// `path` is `folder` or lies below it ("/ab" is not below "/a").
bool explorer_path_is_same_or_descendant(std::string_view path, std::string_view folder, bool windows_paths);

}  // namespace quarn::app::app_state
