#pragma once

#include <cstddef>

namespace quarn::common::ws {

// Largest WebSocket message either way.
inline constexpr std::size_t kMaxFrameBytes = 10'485'760;

}  // namespace quarn::common::ws
