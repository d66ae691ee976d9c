#pragma once
// When a key event happened, for timing taps.

#include <chrono>
#include <cstdint>
#include <optional>

namespace quarn::ui {

// The display server stamps each key with its own clock (milliseconds, wrapping at 2^32) when the user
// presses it, so two keys handled together after a stall still keep their distance; the handling time
// stands in for keys without a stamp (synthetic events, tests).
struct KeyTime {
    std::chrono::steady_clock::time_point handled{};
    std::optional<std::uint32_t> server_ms;

    // Time from `earlier` to this key: on the server's clock when both carry its stamp.
    std::chrono::steady_clock::duration since(const KeyTime& earlier) const {
        if (server_ms && earlier.server_ms)  // unsigned difference: right across the wrap
            return std::chrono::milliseconds(static_cast<std::uint32_t>(*server_ms - *earlier.server_ms));
        return handled - earlier.handled;
    }
};

}  // namespace quarn::ui
