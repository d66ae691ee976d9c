/*
 * Searches the rows' displayed texts and works out where to go next in the diff. The functions
 * keep no state: they read the rows or start lists passed in and return indexes, so a result goes
 * stale once the rows change. The search reports byte ranges per row, while the change steppers
 * return positions in the list of starts, not row numbers.
 */
#include "app/ui/git/diff_view/diff_find.hpp"

#include <algorithm>
#include <string>

#include "app/ui/git/diff_view/diff_selection.hpp"
#include "common/text_search.hpp"

namespace quarn::app::ui::git::diff_view {

DiffMatches find_matches(const std::vector<SideBySideLine>& rows, bool editable, std::string_view query) {
    DiffMatches out;
    const std::string needle = ::quarn::common::lowercase_for_search(query);
    if (needle.empty()) return out;
    const std::size_t needle_chars = char_count(needle);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::string_view text = row_text(rows, r, editable);
        const std::string lower = ::quarn::common::lowercase_for_search(text);
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
        // Hits are found in the lowered copy but reported in `text`, so offsets travel as
        // character columns, which relies on lowering keeping the character count. The search
        // resumes after the whole needle: "aa" in "aaaa" hits at 0 and 2, not at 1.
        for (std::size_t at = lower.find(needle); at != std::string::npos;
             at = lower.find(needle, at + std::max<std::size_t>(needle.size(), 1))) {
            const std::size_t start = char_count(std::string_view(lower).substr(0, at));
            const auto range = char_cols_to_byte_range(text, start, start + needle_chars);
            if (range.second > range.first) ranges.push_back(range);
        }
        if (ranges.empty()) continue;
        out.rows.push_back(r);
        out.ranges[r] = std::move(ranges);
    }
    return out;
}

std::pair<std::size_t, std::size_t> match_counter(std::size_t current, std::size_t total) {
    if (total == 0) return {0, 0};
    return {current % total + 1, total};
}

std::optional<std::size_t> row_for_line_number(const std::vector<SideBySideLine>& rows, std::uint32_t line) {
    for (std::size_t r = 0; r < rows.size(); ++r)
        if (rows[r].new_line == line || rows[r].old_line == line) return r;
    return std::nullopt;
}

std::optional<std::size_t> next_change_index(const std::vector<std::size_t>& starts,
                                             std::optional<std::size_t> cursor, std::size_t top_row) {
    if (starts.empty()) return std::nullopt;
    if (cursor) return *cursor + 1 < starts.size() ? *cursor + 1 : 0;
    for (std::size_t i = 0; i < starts.size(); ++i)
        if (starts[i] > top_row) return i;
    return 0;
}

std::optional<std::size_t> previous_change_index(const std::vector<std::size_t>& starts,
                                                 std::optional<std::size_t> cursor, std::size_t top_row) {
    if (starts.empty()) return std::nullopt;
    // A cursor left over from a longer list is cut to the size first: with 3 starts, cursor 7 and
    // cursor 0 both give 2.
    if (cursor) return *cursor > 0 ? std::min(*cursor, starts.size()) - 1 : starts.size() - 1;
    for (std::size_t i = starts.size(); i-- > 0;)
        if (starts[i] < top_row) return i;
    return starts.size() - 1;
}

}  // namespace quarn::app::ui::git::diff_view
