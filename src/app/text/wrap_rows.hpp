#pragma once
// The soft-wrapped rows of a document's lines, kept in blocks of whole lines with counts over the blocks,
// so that finding a line's rows or a row's line, and replacing the rows of the lines an edit touched,
// cost what those lines and a walk down the counts cost, not the number of lines after them.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarn::app::text {

// One row: bytes start .. end of its line.
struct WrapRow {
    std::size_t line = 0;
    std::size_t start = 0;
    std::size_t end = 0;
    friend bool operator==(const WrapRow&, const WrapRow&) = default;
};

// The rows of one line, each its byte range; a line has at least one row.
struct WrapSpan {
    std::size_t start = 0;
    std::size_t end = 0;
    friend bool operator==(const WrapSpan&, const WrapSpan&) = default;
};
using LineRows = std::vector<WrapSpan>;

class WrapRows {
public:
    std::size_t row_count() const { return rows_; }
    std::size_t line_count() const { return lines_; }

    // Appends the next line (an empty `rows` counts as one empty row).
    void push_line(const LineRows& rows);
    // Lines first .. first + removed become `lines`; first <= line_count().
    void replace_lines(std::size_t first, std::size_t removed, const std::vector<LineRows>& lines);

    // Row r < row_count().
    WrapRow row(std::size_t r) const;
    // The first row of `line`; row_count() past the last line.
    std::size_t first_row(std::size_t line) const;
    // The number of rows of `line` < line_count().
    std::size_t rows_of(std::size_t line) const;

    // Lines per block: kept between these once a block splits.
    static constexpr std::size_t kBlockLines = 512;
    static constexpr std::size_t kBlockMax = 1024;

private:
    struct Block {
        std::vector<WrapSpan> spans;      // the rows of its lines in order
        std::vector<std::uint32_t> ends;  // per line: the rows up to and including it
    };
    struct Where {
        std::size_t block = 0;
        std::size_t first_line = 0;
        std::size_t first_row = 0;
    };
    // The block that holds line `line` (the last one for line_count()), or row `row`.
    Where block_of_line(std::size_t line) const;
    Where block_of_row(std::size_t row) const;
    std::size_t prefix(const std::vector<std::size_t>& tree, std::size_t blocks) const;
    std::size_t find(const std::vector<std::size_t>& tree, std::size_t value) const;
    void add(std::vector<std::size_t>& tree, std::size_t block, std::ptrdiff_t delta);
    void rebuild_counts();
    void split_if_large(std::size_t block);

    std::vector<Block> blocks_;
    // Fenwick trees over the blocks' line and row counts.
    std::vector<std::size_t> line_tree_;
    std::vector<std::size_t> row_tree_;
    std::size_t lines_ = 0;
    std::size_t rows_ = 0;
    // The block found last: a paint asks for neighbouring rows.
    mutable Where last_{};
    mutable bool last_valid_ = false;
};

}  // namespace quarn::app::text
