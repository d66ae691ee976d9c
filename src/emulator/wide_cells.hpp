#pragma once
// Row operations that keep the double-width invariant: a double-width character is always followed
// by its continuation cell, and overwriting either half blanks the other. Rows are spans of cells;
// positions past the end are ignored.

#include <span>
#include <string>
#include <vector>

#include "emulator/types.hpp"

namespace quarn::emulator {

std::vector<Cell> create_grid(std::size_t rows, std::size_t cols);

// Blanks the character under `col` entirely: both halves when it is double-width.
void clear_wide_cell_at_with(std::span<Cell> row, std::size_t col, const Cell& blank);
inline void clear_wide_cell_at(std::span<Cell> row, std::size_t col) {
    clear_wide_cell_at_with(row, col, Cell{});
}
// Stores `cell` at `col`, adding its continuation cell when it is double-width. A double-width
// character that does not fit stores a default blank instead.
void write_cell(std::span<Cell> row, std::size_t col, const Cell& cell);
// Shifts the cells from `col` right by n (the last fall off) and fills the gap with `blank`.
void insert_blank_cells_with(std::span<Cell> row, std::size_t col, std::size_t n, const Cell& blank);
// Blanks the characters in [from, to), including the far halves of double-width characters.
void clear_cell_range_with(std::span<Cell> row, std::size_t from, std::size_t to, const Cell& blank);
// Repairs orphaned halves: a continuation without its double-width character, or the reverse.
void normalize_line_wide_cells(std::span<Cell> row);
// Length without trailing spaces that have default colours and no flags (the link is not looked at).
std::size_t occupied_len(std::span<const Cell> row);

}  // namespace quarn::emulator
