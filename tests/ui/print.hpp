#pragma once
// Readable failure output for drawing commands (found by GoogleTest through argument lookup).

#include <ostream>

#include "ui/draw_command.hpp"

namespace quarn::ui::cmd {

inline void PrintTo(const DrawCommand& c, std::ostream* os) {
    *os << debug_string(c);
}

}  // namespace quarn::ui::cmd
