// The wrapped rows against a plain list of rows: random replacements of line ranges, inside a block and
// across several, growing blocks past their split size and emptying them, must leave every row, every
// line's first row and the counts as the list gives them.

#include "app/text/wrap_rows.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace text = quarn::app::text;

namespace {

// A line's rows: `count` spans whose bytes name the line's tag, so that rows of different lines differ.
text::LineRows rows_for(std::size_t tag, std::size_t count) {
    text::LineRows rows;
    for (std::size_t i = 0; i < count; ++i)
        rows.push_back(text::WrapSpan{tag * 10 + i, tag * 10 + i + 1});
    return rows;
}

void expect_same(const text::WrapRows& rows, const std::vector<text::LineRows>& model) {
    ASSERT_EQ(rows.line_count(), model.size());
    std::size_t r = 0;
    for (std::size_t line = 0; line < model.size(); ++line) {
        ASSERT_EQ(rows.first_row(line), r) << "line " << line;
        ASSERT_EQ(rows.rows_of(line), model[line].size()) << "line " << line;
        for (const text::WrapSpan& span : model[line]) {
            ASSERT_EQ(rows.row(r), (text::WrapRow{line, span.start, span.end})) << "row " << r;
            ++r;
        }
    }
    EXPECT_EQ(rows.row_count(), r);
    EXPECT_EQ(rows.first_row(model.size()), r);
}

}  // namespace

TEST(WrapRows, ReplacementsKeepEveryRowAndLine) {
    std::mt19937 rng(11);
    std::vector<text::LineRows> model;
    text::WrapRows rows;
    std::size_t tag = 0;
    for (std::size_t l = 0; l < 3000; ++l) {
        model.push_back(rows_for(++tag, 1 + rng() % 3));
        rows.push_line(model.back());
    }
    expect_same(rows, model);

    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        const std::size_t first = rng() % (model.size() + 1);
        // Mostly a line or two (a keystroke, Enter, a join), sometimes a range across blocks, and
        // sometimes many lines inserted into one block, past its split size.
        std::size_t removed = rng() % 3;
        std::size_t added = rng() % 3;
        if (round % 37 == 0) removed = rng() % 1500;
        if (round % 53 == 0) added = 1200 + rng() % 400;
        removed = std::min(removed, model.size() - first);
        std::vector<text::LineRows> lines;
        for (std::size_t i = 0; i < added; ++i)
            lines.push_back(rows_for(++tag, 1 + rng() % 3));
        rows.replace_lines(first, removed, lines);
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(first),
                    model.begin() + static_cast<std::ptrdiff_t>(first + removed));
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(first), lines.begin(), lines.end());
        expect_same(rows, model);
        if (testing::Test::HasFatalFailure()) return;
    }

    // Everything removed, then lines again.
    rows.replace_lines(0, model.size(), {});
    model.clear();
    expect_same(rows, model);
    rows.replace_lines(0, 0, {rows_for(1, 2), {}});
    model = {rows_for(1, 2), {text::WrapSpan{}}};
    expect_same(rows, model);
}
