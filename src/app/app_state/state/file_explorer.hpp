#pragma once
// Path comparisons of the explorer, for servers with Unix paths or with Windows paths.

#include <chrono>
#include <functional>
#include <string_view>

namespace quarn::app::app_state {

// Equal once normalised: byte for byte with Unix paths, ignoring ASCII case with Windows paths.
bool explorer_paths_equal(std::string_view a, std::string_view b, bool windows_paths);
// `path` is `folder` or lies below it ("/ab" is not below "/a").
bool explorer_path_is_same_or_descendant(std::string_view path, std::string_view folder, bool windows_paths);

// When set, the debounced searches hand their send to this timer instead of sleeping on the runtime, so
// that a test's own clock decides when the delay has passed; empty restores the runtime. UI thread only.
using DebounceTimer = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
void set_search_debounce_timer(DebounceTimer timer);

}  // namespace quarn::app::app_state
