#pragma once
// One screen's rows: a contiguous block of cells plus, per row, the slot it lives in, its revision,
// its wrapped mark and whether it may hold hyperlinked cells. The per-row records form a ring, so a
// full-screen scroll only advances its start; a region scroll rotates the few records it covers.
// Cells never move: a scrolled-out slot is recycled for the new blank row.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "emulator/cell_bits.hpp"
#include "emulator/types.hpp"

namespace quarn::emulator {

struct RowMeta {
    std::uint64_t revision = 0;
    std::uint32_t slot = 0;
    bool wrapped = false;
    bool has_links = false;  // conservative: set when a linked cell is written, cleared on blanking
    // A plain row holds, in columns 0..plain_len-1, ASCII characters that all share one attribute set
    // (`plain_style`, the cell words without the character) and default blanks after that; its
    // characters are mirrored in the grid's text bytes, so it packs into the scrollback with one copy.
    // Any write other than the ASCII print path clears the mark.
    bool plain = true;
    // While input is being parsed, blanking a row may leave its cells as they were: those from the
    // row's content end (plain_len for plain rows, else extent) up to stale_end are leftovers, filled
    // before anyone outside the parse looks (Grid::materialize) or a write needs them.
    bool stale = false;
    std::uint16_t stale_end = 0;
    std::uint16_t plain_len = 0;
    // Columns past `extent` hold default blanks (an upper bound; packing starts its trim there).
    std::uint16_t extent = 0;
    std::uint64_t plain_style0 = 0;
    std::uint64_t plain_style1 = 0;
};

class Grid {
public:
    Grid() = default;
    Grid(std::size_t rows, std::size_t cols) { reset(rows, cols); }

    void reset(std::size_t rows, std::size_t cols) {
        rows_ = rows;
        cols_ = cols;
        cells_.assign(rows * cols, Cell{});
        text_.assign(rows * cols, ' ');
        meta_.assign(rows, RowMeta{});
        for (std::size_t r = 0; r < rows; ++r)
            meta_[r].slot = static_cast<std::uint32_t>(r);
    }

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }

    // Mutable access gives up the row's plain mark: the caller may write anything.
    Cell* row_ptr(std::size_t r) {
        RowMeta& m = meta(r);
        materialize(m);
        m.plain = false;
        m.extent = static_cast<std::uint16_t>(cols_);
        return cells_.data() + std::size_t{m.slot} * cols_;
    }
    // Mutable access for the text print path, which keeps `extent` up to date itself.
    Cell* row_ptr_for_text(std::size_t r) {
        RowMeta& m = meta(r);
        materialize(m);
        m.plain = false;
        return cells_.data() + std::size_t{m.slot} * cols_;
    }
    // Mutable access for the text print path writing from the row's content end onwards, every cell
    // it passes written: leftovers of a lazy blanking past that point may stay. Only when
    // `can_write_lazily` holds.
    Cell* row_ptr_for_text_lazy(std::size_t r) {
        RowMeta& m = meta(r);
        m.plain = false;
        return cells_.data() + std::size_t{m.slot} * cols_;
    }
    // Whether a text run starting at `col` may go through row_ptr_for_text_lazy.
    static bool can_write_lazily(const RowMeta& m, std::size_t col) {
        return m.stale && col == m.extent && (!m.plain || m.plain_len == m.extent);
    }
    // Fills the cells a lazy blanking left behind.
    void materialize(RowMeta& m) {
        if (!m.stale) return;
        const std::size_t from = m.plain ? m.plain_len : m.extent;
        if (from < m.stale_end)
            detail::fill_cells(cells_.data() + std::size_t{m.slot} * cols_ + from, m.stale_end - from,
                               Cell{});
        m.stale = false;
    }
    void materialize_all() {
        for (RowMeta& m : meta_)
            materialize(m);
    }
    // Lazy blanking is allowed only between the start and the end of one parse.
    void set_lazy(bool lazy) { lazy_ = lazy; }
    void fill_blank(std::size_t r, std::size_t from, std::size_t to) {
        detail::fill_cells(cells_.data() + std::size_t{meta(r).slot} * cols_ + from, to - from, Cell{});
    }
    const Cell* row_ptr(std::size_t r) const { return cells_.data() + std::size_t{meta(r).slot} * cols_; }
    // Mutable access for the ASCII print path, which keeps the plain mark up to date itself.
    Cell* row_ptr_keep_plain(std::size_t r) { return cells_.data() + std::size_t{meta(r).slot} * cols_; }
    std::uint8_t* text_ptr(std::size_t r) { return text_.data() + std::size_t{meta(r).slot} * cols_; }
    const std::uint8_t* text_ptr(std::size_t r) const {
        return text_.data() + std::size_t{meta(r).slot} * cols_;
    }
    std::span<Cell> row(std::size_t r) { return {row_ptr(r), cols_}; }
    std::span<const Cell> row(std::size_t r) const { return {row_ptr(r), cols_}; }
    RowMeta& meta(std::size_t r) { return meta_[physical(r)]; }
    const RowMeta& meta(std::size_t r) const { return meta_[physical(r)]; }

    void blank_row(std::size_t r) {
        RowMeta& m = meta(r);
        // Past its text (plain rows) or its extent the row is blank already, but for the leftovers of
        // an earlier lazy blanking.
        std::size_t used = m.plain ? m.plain_len : m.extent;
        if (m.stale) used = std::max<std::size_t>(used, m.stale_end);
        if (lazy_) {
            // The cells are filled at the end of the parse, if still needed.
            m.stale = used > 0;
            m.stale_end = static_cast<std::uint16_t>(used);
        } else {
            detail::fill_cells(cells_.data() + std::size_t{m.slot} * cols_, used, Cell{});
            m.stale = false;
        }
        m.wrapped = false;
        m.has_links = false;
        m.plain = true;
        m.plain_len = 0;
        m.extent = 0;
    }

    // Rows top..bottom (inclusive) move up by k; the k rows that fall off re-enter at the bottom.
    void rotate_up(std::size_t top, std::size_t bottom, std::size_t k) {
        if (top == 0 && bottom + 1 == rows_) {
            base_ += k;  // k never exceeds the row count
            if (base_ >= rows_) base_ -= rows_;
            return;
        }
        rotate_region(top, bottom, k);
    }
    void rotate_down(std::size_t top, std::size_t bottom, std::size_t k) {
        std::size_t height = bottom + 1 - top;
        if (top == 0 && bottom + 1 == rows_) {
            base_ += rows_ - k;
            if (base_ >= rows_) base_ -= rows_;
            return;
        }
        rotate_region(top, bottom, height - k % height);
    }

private:
    std::size_t physical(std::size_t r) const {
        std::size_t p = r + base_;
        return p >= rows_ ? p - rows_ : p;
    }
    // Rows top..bottom move up by k, through the ring mapping.
    void rotate_region(std::size_t top, std::size_t bottom, std::size_t k) {
        std::size_t height = bottom + 1 - top;
        k %= height;
        if (k == 0) return;
        scratch_.resize(height);
        for (std::size_t i = 0; i < height; ++i)
            scratch_[i] = meta_[physical(top + (i + k) % height)];
        for (std::size_t i = 0; i < height; ++i)
            meta_[physical(top + i)] = scratch_[i];
    }

    std::size_t base_ = 0;
    bool lazy_ = false;
    std::vector<RowMeta> scratch_;
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    std::vector<Cell> cells_;
    std::vector<std::uint8_t> text_;  // characters of plain rows, by slot
    std::vector<RowMeta> meta_;
};

}  // namespace quarn::emulator
