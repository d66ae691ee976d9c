#pragma once
// Moving through a diff: case-insensitive find over the rows' displayed texts, the row a line number
// names, and stepping from one block of changes to the next.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/git/diff_view/diff_parser.hpp"

namespace quarn::app::ui::git::diff_view {

struct DiffMatches {
    std::vector<std::size_t> rows;  // rows with at least one hit, in order
    // Byte ranges of the hits in each row's displayed text; hits never overlap.
    std::map<std::size_t, std::vector<std::pair<std::size_t, std::size_t>>> ranges;
};

DiffMatches find_matches(const std::vector<SideBySideLine>& rows, bool editable, std::string_view query);
// (current, total) as the find bar counts: (current mod total + 1, total), or (0, 0).
std::pair<std::size_t, std::size_t> match_counter(std::size_t current, std::size_t total);

// The first row, in row order, whose new or old line number is `line`.
std::optional<std::size_t> row_for_line_number(const std::vector<SideBySideLine>& rows, std::uint32_t line);

// The index into `change_starts` the next (previous) change button goes to: on from the remembered
// one, wrapping; without one, the first start below (the last above) the top row, else the first (last).
std::optional<std::size_t> next_change_index(const std::vector<std::size_t>& starts,
                                             std::optional<std::size_t> cursor, std::size_t top_row);
std::optional<std::size_t> previous_change_index(const std::vector<std::size_t>& starts,
                                                 std::optional<std::size_t> cursor, std::size_t top_row);

}  // namespace quarn::app::ui::git::diff_view
