#pragma once
// Positions, the stream and block selections over the diff's rows, and the text they give. Positions
// are (row, column) over the rows' displayed texts; columns count characters.

#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/git/diff_view/diff_parser.hpp"

namespace quarn::app::ui::git::diff_view {

struct DiffPos {
    std::size_t row = 0;
    std::size_t col = 0;
    friend auto operator<=>(const DiffPos&, const DiffPos&) = default;
};

// The ordered ends of a non-empty stream selection.
struct SelectionRange {
    DiffPos start;
    DiffPos end;
    friend bool operator==(const SelectionRange&, const SelectionRange&) = default;
};

// Virtual columns may lie past the end of a line.
struct BlockSelection {
    std::size_t anchor_row = 0;
    std::size_t anchor_vcol = 0;
    std::size_t caret_row = 0;
    std::size_t caret_vcol = 0;
    friend bool operator==(const BlockSelection&, const BlockSelection&) = default;
};

std::size_t char_count(std::string_view text);
// The displayed text of a row ("" for a row without one).
std::string_view row_text(const std::vector<SideBySideLine>& rows, std::size_t row, bool editable);
bool row_has_text(const std::vector<SideBySideLine>& rows, std::size_t row);

std::optional<SelectionRange> ordered_selection(DiffPos anchor, DiffPos caret);
std::optional<std::string> selected_text(const std::vector<SideBySideLine>& rows, bool editable,
                                         const SelectionRange& range);
// Every row of the block from its smaller to its larger virtual column, cut at the line's end and
// padded with spaces to the block's width; none for a block without width.
std::optional<std::string> block_selection_text(const std::vector<SideBySideLine>& rows, bool editable,
                                                const BlockSelection& block);
// "File: …", "Commit: …" (not for the index or the working tree), "Lines: a-b" in new-side numbers and
// the text in a code fence, for pasting into a chat.
std::optional<std::string> selection_context(const std::vector<SideBySideLine>& rows, std::size_t first_row,
                                             std::size_t last_row, std::string_view text,
                                             std::string_view full_path, std::string_view label);

// Within one line: the end of the run of the class at `col`, and the start of the run ending before it
// (classes: word characters, white space, other).
std::size_t token_forward(std::string_view text, std::size_t col);
std::size_t token_backward(std::string_view text, std::size_t col);
// The word a double click at `col` selects: the run of letters, digits and "_", or of everything
// else, around the character there (the last one at the end of the line).
std::pair<std::size_t, std::size_t> word_at(std::string_view text, std::size_t col);

}  // namespace quarn::app::ui::git::diff_view
