#pragma once
// Small helpers shared by the emulator tests.

#include <string>

#include "emulator/encoding.hpp"
#include "emulator/wide_cells.hpp"
#include "emulator/terminal.hpp"

namespace quarn::emulator::testing {

// Every test checks the packed-row fast path against the cells it stands for.
inline const bool verify_plain_rows_enabled = (Terminal::verify_plain_rows = true, true);

// Text of one row of the shown screen without trailing spaces.
inline std::string row_text(const Terminal& t, std::size_t row) {
    std::string out;
    t.append_text(out, t.screen_row(row));
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// Text of an absolute line without trailing spaces.
inline std::string line_text(const Terminal& t, std::size_t index) {
    auto cells = t.line_at(index);
    std::string out;
    if (cells) t.append_text(out, *cells);
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

inline std::string utf8(char32_t c) {
    std::string s;
    append_utf8(s, c);
    return s;
}

}  // namespace quarn::emulator::testing
