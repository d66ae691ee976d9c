#pragma once
// TerminalSize: a terminal's rows and columns. JSON: {"rows":R,"cols":C}; reading also takes [R,C].

#include <cstdint>

#include "core/json/rules.hpp"

namespace quarn::core {

struct TerminalSize {
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    bool operator==(const TerminalSize&) const = default;
};
QUARN_DESCRIBE(TerminalSize, (rows, cols))

}  // namespace quarn::core
