#pragma once
// Records of a terminal session's stream.

#include <cstdint>

#include "core/json/rules.hpp"

namespace quarn::core {

// A cursor position counted from the end of a terminal's text.
struct CursorFromEnd {
    std::uint32_t lines_from_end = 0;
    std::uint16_t column = 0;
    bool operator==(const CursorFromEnd&) const = default;
};
QUARN_DESCRIBE(CursorFromEnd, (lines_from_end, column))

}  // namespace quarn::core
