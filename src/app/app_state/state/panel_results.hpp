#pragma once
// Answers for the panels of a tab (debug console, quick commands, AI conversations) and for single
// widgets (translations, voice transcriptions and polishing), and what those widgets receive.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quarn::app::app_state {

// The debug console keeps this many entries; older ones leave from the front.
inline constexpr std::size_t kDebugOutputLimit = 2000;

}  // namespace quarn::app::app_state
