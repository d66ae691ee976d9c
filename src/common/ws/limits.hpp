#pragma once

#include <cstddef>

namespace quarn::common::ws {

// Largest WebSocket message either way.
inline constexpr std::size_t kMaxFrameBytes = 10'485'760;

// Received messages up to this size are handed to a waiting consumer on the reader's own thread.
inline constexpr std::size_t kHandOverBytes = 1024;

}  // namespace quarn::common::ws
