// Text taken from the screen: the whole shown screen and the logical line at the cursor.

#include "emulator/helpers.hpp"
#include "emulator/terminal.hpp"

namespace quarn::emulator {

std::string Terminal::grid_to_string() const {
    std::string out;
    out.reserve(std::size_t{rows_} * (cols_ + 1));
    for (std::size_t r = 0; r < rows_; ++r) {
        append_line_text(out, screen_row(r));
        out.push_back('\n');
    }
    return out;
}

std::string Terminal::current_line_text() const {
    std::size_t cursor = cursor_row_ + (alt_screen_ ? 0 : scrollback_.size());
    if (cursor >= line_count()) return {};
    std::size_t start = cursor;
    while (start > 0 && line_wrapped(start - 1))
        --start;
    std::string out;
    std::vector<Cell> cells;
    for (std::size_t i = start; i <= cursor; ++i) {
        read_line(i, cells);
        append_line_text(out, cells);
    }
    return out;
}

}  // namespace quarn::emulator
