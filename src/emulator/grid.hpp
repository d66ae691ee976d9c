#pragma once
// One screen's rows: a contiguous block of cells plus, per row, the slot it lives in, its revision,
// its wrapped mark and whether it may hold hyperlinked cells. Scrolling rotates the small per-row
// records; cells never move, so a scrolled-out slot is recycled for the new blank row.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "emulator/types.hpp"

namespace quarn::emulator {

struct RowMeta {
    std::uint64_t revision = 0;
    std::uint32_t slot = 0;
    bool wrapped = false;
    bool has_links = false;  // conservative: set when a linked cell is written, cleared on blanking
};

class Grid {
public:
    Grid() = default;
    Grid(std::size_t rows, std::size_t cols) { reset(rows, cols); }

    void reset(std::size_t rows, std::size_t cols) {
        rows_ = rows;
        cols_ = cols;
        cells_.assign(rows * cols, Cell{});
        meta_.assign(rows, RowMeta{});
        for (std::size_t r = 0; r < rows; ++r)
            meta_[r].slot = static_cast<std::uint32_t>(r);
    }

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }

    Cell* row_ptr(std::size_t r) { return cells_.data() + std::size_t{meta_[r].slot} * cols_; }
    const Cell* row_ptr(std::size_t r) const { return cells_.data() + std::size_t{meta_[r].slot} * cols_; }
    std::span<Cell> row(std::size_t r) { return {row_ptr(r), cols_}; }
    std::span<const Cell> row(std::size_t r) const { return {row_ptr(r), cols_}; }
    RowMeta& meta(std::size_t r) { return meta_[r]; }
    const RowMeta& meta(std::size_t r) const { return meta_[r]; }

    void blank_row(std::size_t r) {
        std::fill_n(row_ptr(r), cols_, Cell{});
        meta_[r].wrapped = false;
        meta_[r].has_links = false;
    }

    // Rows top..bottom (inclusive) move up by k; the k rows that fall off re-enter at the bottom.
    void rotate_up(std::size_t top, std::size_t bottom, std::size_t k) {
        std::rotate(meta_.begin() + top, meta_.begin() + top + k, meta_.begin() + bottom + 1);
    }
    void rotate_down(std::size_t top, std::size_t bottom, std::size_t k) {
        std::rotate(meta_.begin() + top, meta_.begin() + bottom + 1 - k, meta_.begin() + bottom + 1);
    }

private:
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    std::vector<Cell> cells_;
    std::vector<RowMeta> meta_;
};

}  // namespace quarn::emulator
