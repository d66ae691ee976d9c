#include "app/text/wrap_rows.hpp"

#include <algorithm>
#include <iterator>

namespace quarn::app::text {

namespace {

std::size_t line_rows(const LineRows& rows) {
    return std::max<std::size_t>(rows.size(), 1);
}

void append_rows(std::vector<WrapSpan>& spans, const LineRows& rows) {
    if (rows.empty())
        spans.push_back(WrapSpan{});
    else
        spans.insert(spans.end(), rows.begin(), rows.end());
}

// Rows of the block's lines from `from` on, after its spans changed.
void recount(std::vector<std::uint32_t>& ends, std::size_t from, std::size_t first_row,
             const std::vector<std::size_t>& counts) {
    std::uint32_t at = static_cast<std::uint32_t>(first_row);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        at += static_cast<std::uint32_t>(counts[i]);
        ends[from + i] = at;
    }
}

}  // namespace

std::size_t WrapRows::prefix(const std::vector<std::size_t>& tree, std::size_t blocks) const {
    std::size_t sum = 0;
    for (std::size_t i = blocks; i > 0; i &= i - 1)
        sum += tree[i - 1];
    return sum;
}

// The first block whose end passes `value` (the blocks before it hold value or fewer), as an index.
std::size_t WrapRows::find(const std::vector<std::size_t>& tree, std::size_t value) const {
    std::size_t at = 0;
    std::size_t step = 1;
    while (step * 2 <= tree.size())
        step *= 2;
    for (; step > 0; step /= 2) {
        if (at + step <= tree.size() && tree[at + step - 1] <= value) {
            at += step;
            value -= tree[at - 1];
        }
    }
    return at;
}

void WrapRows::add(std::vector<std::size_t>& tree, std::size_t block, std::ptrdiff_t delta) {
    for (std::size_t i = block + 1; i <= tree.size(); i += i & (~i + 1))
        tree[i - 1] = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(tree[i - 1]) + delta);
}

void WrapRows::rebuild_counts() {
    const std::size_t n = blocks_.size();
    line_tree_.assign(n, 0);
    row_tree_.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        line_tree_[i] += blocks_[i].ends.size();
        row_tree_[i] += blocks_[i].spans.size();
        const std::size_t parent = (i + 1) + ((i + 1) & (~(i + 1) + 1));
        if (parent <= n) {
            line_tree_[parent - 1] += line_tree_[i];
            row_tree_[parent - 1] += row_tree_[i];
        }
    }
    last_valid_ = false;
}

WrapRows::Where WrapRows::block_of_line(std::size_t line) const {
    if (last_valid_ && line >= last_.first_line && line < last_.first_line + blocks_[last_.block].ends.size())
        return last_;
    if (blocks_.empty()) return {};
    std::size_t b = find(line_tree_, line);
    if (b >= blocks_.size()) b = blocks_.size() - 1;
    last_ = Where{b, prefix(line_tree_, b), prefix(row_tree_, b)};
    last_valid_ = true;
    return last_;
}

WrapRows::Where WrapRows::block_of_row(std::size_t row) const {
    if (last_valid_ && row >= last_.first_row && row < last_.first_row + blocks_[last_.block].spans.size())
        return last_;
    if (blocks_.empty()) return {};
    std::size_t b = find(row_tree_, row);
    if (b >= blocks_.size()) b = blocks_.size() - 1;
    last_ = Where{b, prefix(line_tree_, b), prefix(row_tree_, b)};
    last_valid_ = true;
    return last_;
}

void WrapRows::push_line(const LineRows& rows) {
    if (blocks_.empty() || blocks_.back().ends.size() >= kBlockLines) {
        blocks_.emplace_back();
        line_tree_.push_back(0);
        row_tree_.push_back(0);
        // The new slot's tree entry covers a range of earlier blocks: set it from their counts.
        const std::size_t i = blocks_.size();
        const std::size_t low = i - (i & (~i + 1));
        line_tree_.back() = prefix(line_tree_, i - 1) - prefix(line_tree_, low);
        row_tree_.back() = prefix(row_tree_, i - 1) - prefix(row_tree_, low);
    }
    Block& block = blocks_.back();
    append_rows(block.spans, rows);
    block.ends.push_back(static_cast<std::uint32_t>(block.spans.size()));
    add(line_tree_, blocks_.size() - 1, 1);
    add(row_tree_, blocks_.size() - 1, static_cast<std::ptrdiff_t>(line_rows(rows)));
    ++lines_;
    rows_ += line_rows(rows);
    last_valid_ = false;
}

void WrapRows::split_if_large(std::size_t b) {
    if (blocks_[b].ends.size() <= kBlockMax) return;
    std::vector<Block> parts;
    const Block& whole = blocks_[b];
    for (std::size_t from = 0; from < whole.ends.size(); from += kBlockLines) {
        const std::size_t to = std::min(from + kBlockLines, whole.ends.size());
        const std::uint32_t row0 = from == 0 ? 0 : whole.ends[from - 1];
        Block part;
        part.spans.assign(whole.spans.begin() + row0, whole.spans.begin() + whole.ends[to - 1]);
        part.ends.reserve(to - from);
        for (std::size_t l = from; l < to; ++l)
            part.ends.push_back(whole.ends[l] - row0);
        parts.push_back(std::move(part));
    }
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(b));
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(b), std::make_move_iterator(parts.begin()),
                   std::make_move_iterator(parts.end()));
    rebuild_counts();
}

void WrapRows::replace_lines(std::size_t first, std::size_t removed, const std::vector<LineRows>& lines) {
    first = std::min(first, lines_);
    removed = std::min(removed, lines_ - first);
    if (blocks_.empty()) {
        for (const LineRows& rows : lines)
            push_line(rows);
        return;
    }
    Where w = block_of_line(first);
    // A range past its block's end: the blocks it reaches become one first.
    const std::size_t local = first - w.first_line;
    if (local + removed > blocks_[w.block].ends.size()) {
        std::size_t last = w.block;
        std::size_t covered = blocks_[w.block].ends.size() - local;
        while (covered < removed && last + 1 < blocks_.size())
            covered += blocks_[++last].ends.size();
        Block& into = blocks_[w.block];
        for (std::size_t b = w.block + 1; b <= last; ++b) {
            const auto base = static_cast<std::uint32_t>(into.spans.size());
            for (const std::uint32_t end : blocks_[b].ends)
                into.ends.push_back(base + end);
            into.spans.insert(into.spans.end(), blocks_[b].spans.begin(), blocks_[b].spans.end());
        }
        blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(w.block + 1),
                      blocks_.begin() + static_cast<std::ptrdiff_t>(last + 1));
        rebuild_counts();
        w = block_of_line(first);
    }
    Block& block = blocks_[w.block];
    const std::uint32_t row_from = local == 0 ? 0 : block.ends[local - 1];
    const std::uint32_t row_to = removed == 0 ? row_from : block.ends[local + removed - 1];
    std::vector<WrapSpan> spans;
    std::vector<std::size_t> counts;
    counts.reserve(lines.size());
    for (const LineRows& rows : lines) {
        append_rows(spans, rows);
        counts.push_back(line_rows(rows));
    }
    const auto span_at = block.spans.begin() + row_from;
    block.spans.erase(span_at, block.spans.begin() + row_to);
    block.spans.insert(block.spans.begin() + row_from, spans.begin(), spans.end());
    const auto end_at = block.ends.begin() + static_cast<std::ptrdiff_t>(local);
    block.ends.erase(end_at, end_at + static_cast<std::ptrdiff_t>(removed));
    block.ends.insert(block.ends.begin() + static_cast<std::ptrdiff_t>(local), lines.size(), 0);
    recount(block.ends, local, row_from, counts);
    const std::ptrdiff_t row_delta =
        static_cast<std::ptrdiff_t>(spans.size()) - static_cast<std::ptrdiff_t>(row_to - row_from);
    const std::ptrdiff_t line_delta =
        static_cast<std::ptrdiff_t>(lines.size()) - static_cast<std::ptrdiff_t>(removed);
    if (row_delta != 0)
        for (std::size_t l = local + lines.size(); l < block.ends.size(); ++l)
            block.ends[l] =
                static_cast<std::uint32_t>(static_cast<std::ptrdiff_t>(block.ends[l]) + row_delta);
    if (line_delta != 0) add(line_tree_, w.block, line_delta);
    if (row_delta != 0) add(row_tree_, w.block, row_delta);
    lines_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(lines_) + line_delta);
    rows_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(rows_) + row_delta);
    // The block still starts where it did: the next lookup, near the edit, starts from it.
    last_ = w;
    last_valid_ = true;
    if (block.ends.empty() && blocks_.size() > 1) {
        blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(w.block));
        rebuild_counts();
        return;
    }
    split_if_large(w.block);
}

WrapRow WrapRows::row(std::size_t r) const {
    const Where w = block_of_row(r);
    const Block& block = blocks_[w.block];
    const std::size_t local = r - w.first_row;
    const auto line = static_cast<std::size_t>(
        std::upper_bound(block.ends.begin(), block.ends.end(), static_cast<std::uint32_t>(local)) -
        block.ends.begin());
    const WrapSpan& span = block.spans[local];
    return WrapRow{w.first_line + line, span.start, span.end};
}

std::size_t WrapRows::first_row(std::size_t line) const {
    if (line >= lines_) return rows_;
    const Where w = block_of_line(line);
    const std::size_t local = line - w.first_line;
    return w.first_row + (local == 0 ? 0 : blocks_[w.block].ends[local - 1]);
}

std::size_t WrapRows::rows_of(std::size_t line) const {
    const Where w = block_of_line(line);
    const Block& block = blocks_[w.block];
    const std::size_t local = line - w.first_line;
    return block.ends[local] - (local == 0 ? 0 : block.ends[local - 1]);
}

}  // namespace quarn::app::text
