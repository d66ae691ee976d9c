// Text taken from the screen: the whole shown screen and the logical line at the cursor.

#include <algorithm>

#include "emulator/terminal.hpp"
#include "emulator/wide_cells.hpp"

namespace quarn::emulator {

void Terminal::append_text(std::string& out, std::span<const Cell> cells) const {
    // Four bytes cover any one character; from the first cluster on, the rest goes the general way.
    std::size_t i = 0;
    const std::size_t old = out.size();
    out.resize_and_overwrite(old + cells.size() * 4, [&](char* data, std::size_t) {
        char* p = data + old;
        for (; i < cells.size(); ++i) {
            const Cell& cell = cells[i];
            if (cell.is_continuation()) continue;
            const auto ch = static_cast<std::uint32_t>(cell.ch);
            if (is_cluster_char(ch)) break;
            if (ch < 0x80) {
                *p++ = static_cast<char>(ch);
            } else if (ch < 0x800) {
                *p++ = static_cast<char>(0xC0 | (ch >> 6));
                *p++ = static_cast<char>(0x80 | (ch & 0x3F));
            } else if (ch < 0x10000) {
                *p++ = static_cast<char>(0xE0 | (ch >> 12));
                *p++ = static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
                *p++ = static_cast<char>(0x80 | (ch & 0x3F));
            } else {
                *p++ = static_cast<char>(0xF0 | (ch >> 18));
                *p++ = static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
                *p++ = static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
                *p++ = static_cast<char>(0x80 | (ch & 0x3F));
            }
        }
        return static_cast<std::size_t>(p - data);
    });
    for (; i < cells.size(); ++i)
        if (!cells[i].is_continuation()) clusters_.append_utf8(out, cells[i].ch);
}

void Terminal::append_scrollback_text(std::string& out, std::size_t i, std::vector<Cell>& scratch,
                                      bool padded) const {
    const auto chars = scrollback_.narrow_chars(i);
    if (!chars) {
        scratch.resize(cols_);
        scrollback_.read(i, scratch);
        const std::size_t n = padded ? scratch.size() : std::min(scrollback_.stored_len(i), scratch.size());
        append_text(out, std::span<const Cell>(scratch).first(n));
        return;
    }
    // A row stored wider than the screen (after a resize) reads cut to the width.
    const std::size_t n = std::min<std::size_t>(chars->size(), cols_);
    const std::size_t old = out.size();
    out.resize_and_overwrite(old + n * 2 + (padded ? cols_ - n : 0), [&](char* data, std::size_t) {
        char* p = data + old;
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint8_t c = (*chars)[k];
            if (c < 0x80) {
                *p++ = static_cast<char>(c);
            } else {
                *p++ = static_cast<char>(0xC0 | (c >> 6));
                *p++ = static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        if (padded) p = std::fill_n(p, cols_ - n, ' ');
        return static_cast<std::size_t>(p - data);
    });
}

std::string Terminal::grid_to_string() const {
    std::string out;
    out.reserve(std::size_t{rows_} * (cols_ + 1));
    for (std::size_t r = 0; r < rows_; ++r) {
        append_text(out, screen_row(r));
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
        append_text(out, cells);
    }
    return out;
}

}  // namespace quarn::emulator
