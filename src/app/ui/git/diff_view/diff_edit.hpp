#pragma once
// Editing the new side of a working-tree diff, row by row: every row that has a new line is one line
// of the new file. Rows inserted by an edit are added rows and take the line ending of the row they
// were split from; removed rows never change.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/git/diff_view/diff_parser.hpp"
#include "app/ui/git/diff_view/diff_selection.hpp"

namespace quarn::app::ui::git::diff_view {

struct EditCursor {
    DiffPos caret;
    std::optional<DiffPos> anchor;
    std::optional<SelectionRange> selection() const {
        return anchor ? ordered_selection(*anchor, caret) : std::nullopt;
    }
};

inline constexpr std::size_t kIndentWidth = 4;

bool set_editable_row_text(std::vector<SideBySideLine>& rows, std::size_t row, std::string text);
bool insert_editable_row_after(std::vector<SideBySideLine>& rows, std::size_t row, std::string text);
// The only row is emptied rather than removed.
bool remove_editable_row(std::vector<SideBySideLine>& rows, std::size_t row);
// New-side numbers 1, 2, … and indices 0, 1, … in row order.
void renumber_new_side(std::vector<SideBySideLine>& rows);
// `text` without its characters start .. end.
std::string replace_char_range(std::string_view text, std::size_t start, std::size_t end);

// Replaces the selection (or inserts at the caret) by `text`, CRs dropped, "\n" opening rows.
bool insert_text_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor, std::string_view text);
bool delete_selection_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor);
// Backspace and Delete: the selection, else one character, else joining with the row above (below)
// when that row is editable.
bool delete_backward_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor);
bool delete_forward_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor);
// Tab and Shift+Tab: four spaces at the caret, or every selected row indented or outdented.
bool tab_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor, bool shift);
// Comments or uncomments the selected rows (or the caret row) in the file's comment style.
bool toggle_comments_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor, std::string_view path);
// Enter: a line break with the indentation the file's syntax (or the text rule) gives.
bool enter_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor, std::string_view path,
                    std::size_t tab_width);
// Typed text is inserted unless it holds a control character or one of the private-use area.
bool is_typable_text(std::string_view text);

}  // namespace quarn::app::ui::git::diff_view
