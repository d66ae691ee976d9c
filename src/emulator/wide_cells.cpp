#include "emulator/wide_cells.hpp"

#include <algorithm>

#include "emulator/encoding.hpp"

namespace quarn::emulator {

std::vector<Cell> create_grid(std::size_t rows, std::size_t cols) {
    return std::vector<Cell>(rows * cols);
}

void clear_wide_cell_at_with(std::span<Cell> row, std::size_t col, const Cell& blank) {
    if (col >= row.size()) return;
    if (row[col].is_continuation()) {
        row[col] = blank;
        if (col > 0) row[col - 1] = blank;
        return;
    }
    std::size_t end = std::min(row.size(), col + static_cast<std::size_t>(row[col].display_width()));
    row[col] = blank;
    for (std::size_t k = col + 1; k < end && row[k].is_continuation(); ++k)
        row[k] = blank;
}

void write_cell(std::span<Cell> row, std::size_t col, const Cell& cell) {
    if (col >= row.size()) return;
    std::size_t w = std::min<std::size_t>(static_cast<std::size_t>(cell.display_width()), row.size() - col);
    clear_wide_cell_at(row, col);
    if (w >= 2) clear_wide_cell_at(row, col + w - 1);
    if (cell.display_width() >= 2 && w < 2) {
        row[col] = Cell{};
        return;
    }
    row[col] = cell;
    for (std::size_t k = 1; k < w; ++k) {
        Cell cont = cell;
        cont.ch = U' ';
        cont.flags = cell.flags | cell_flags::wide_continuation;
        row[col + k] = cont;
    }
}

void insert_blank_cells_with(std::span<Cell> row, std::size_t col, std::size_t n, const Cell& blank) {
    if (col >= row.size()) return;
    std::size_t k = std::min(n, row.size() - col);
    std::copy_backward(row.begin() + static_cast<std::ptrdiff_t>(col),
                       row.end() - static_cast<std::ptrdiff_t>(k), row.end());
    std::fill_n(row.begin() + static_cast<std::ptrdiff_t>(col), k, blank);
    normalize_line_wide_cells(row);
}

void clear_cell_range_with(std::span<Cell> row, std::size_t from, std::size_t to, const Cell& blank) {
    to = std::min(to, row.size());
    if (from >= to) {
        normalize_line_wide_cells(row);
        return;
    }
    bool left_half = row[from].is_continuation();
    bool right_half = !row[to - 1].is_continuation() && row[to - 1].display_width() >= 2;
    std::fill(row.begin() + static_cast<std::ptrdiff_t>(from), row.begin() + static_cast<std::ptrdiff_t>(to),
              blank);
    if (left_half && from > 0) row[from - 1] = blank;
    if (right_half && to < row.size() && row[to].is_continuation()) row[to] = blank;
    normalize_line_wide_cells(row);
}

void normalize_line_wide_cells(std::span<Cell> row) {
    for (std::size_t c = 0; c < row.size(); ++c) {
        const Cell& cell = row[c];
        if (cell.is_continuation()) {
            if (c == 0 || row[c - 1].display_width() != 2) row[c] = Cell{};
        } else if (cell.ch >= 0x1100 && cell.display_width() == 2) {
            if (c + 1 >= row.size() || !row[c + 1].is_continuation()) clear_wide_cell_at(row, c);
        }
    }
}

std::size_t occupied_len(std::span<const Cell> row) {
    std::size_t len = row.size();
    while (len > 0) {
        const Cell& c = row[len - 1];
        if (c.ch != U' ' || c.fg != Color{} || c.bg != Color{} || c.flags != 0) break;
        --len;
    }
    return len;
}

}  // namespace quarn::emulator
