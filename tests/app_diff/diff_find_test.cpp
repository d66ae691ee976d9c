// Find over the rows' displayed texts, go-to by line number, and stepping through change blocks.

#include "app/ui/git/diff_view/diff_find.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dv = quarn::app::ui::git::diff_view;
using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

namespace {

TEST(DiffFind, HitsPerRow) {
    // Rows: "Éé" (context), "-aaaa" (removed), "+x aa" (added).
    const auto rows =
        dv::parse_side_by_side_diff("@@ -1,2 +1,2 @@\n \xc3\x89\xc3\xa9\n-aaaa\n+x aa\n", "f.txt").rows;
    dv::DiffMatches m = dv::find_matches(rows, true, "\xc3\xa9");
    EXPECT_EQ(m.rows, (std::vector<std::size_t>{0}));
    EXPECT_EQ(m.ranges[0], (Ranges{{0, 2}, {2, 4}}));  // both cases, byte ranges
    EXPECT_EQ(dv::match_counter(0, m.rows.size()), (std::pair<std::size_t, std::size_t>{1, 1}));

    m = dv::find_matches(rows, true, "AA");
    EXPECT_EQ(m.rows, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(m.ranges[1], (Ranges{{0, 2}, {2, 4}}));  // never overlapping
    EXPECT_EQ(m.ranges[2], (Ranges{{2, 4}}));

    EXPECT_TRUE(dv::find_matches(rows, true, "").rows.empty());
    EXPECT_EQ(dv::match_counter(0, 0), (std::pair<std::size_t, std::size_t>{0, 0}));
    EXPECT_EQ(dv::match_counter(2, 2), (std::pair<std::size_t, std::size_t>{1, 2}));  // wraps
}

TEST(DiffFind, GoToLineNumber) {
    // Rows: 1/1 a, old 2 removed, old 3 removed, new 2 added, 4/3 d.
    const auto rows = dv::parse_side_by_side_diff("@@ -1,4 +1,3 @@\n a\n-b\n-c\n+B\n d\n", "f.txt").rows;
    EXPECT_EQ(dv::row_for_line_number(rows, 2), 1u);  // the removed row with old line 2 comes first
    EXPECT_EQ(dv::row_for_line_number(rows, 3), 2u);  // only an old-side row carries 3 before "d"
    EXPECT_EQ(dv::row_for_line_number(rows, 4), 4u);
    EXPECT_FALSE(dv::row_for_line_number(rows, 9));
}

TEST(DiffFind, ChangeSteps) {
    const std::vector<std::size_t> starts = {3, 10};
    EXPECT_EQ(dv::next_change_index(starts, std::nullopt, 0), 0u);
    EXPECT_EQ(dv::next_change_index(starts, std::nullopt, 5), 1u);
    EXPECT_EQ(dv::next_change_index(starts, std::nullopt, 12), 0u);  // scrolled to the end: wraps
    EXPECT_EQ(dv::next_change_index(starts, 1u, 0), 0u);             // from the remembered block
    EXPECT_EQ(dv::previous_change_index(starts, std::nullopt, 12), 1u);
    EXPECT_EQ(dv::previous_change_index(starts, std::nullopt, 3), 1u);  // none above: the last
    EXPECT_EQ(dv::previous_change_index(starts, 0u, 12), 1u);
    EXPECT_EQ(dv::previous_change_index(starts, 1u, 0), 0u);
    EXPECT_FALSE(dv::next_change_index({}, std::nullopt, 0));
}

}  // namespace
