#pragma once
// Editing the new side of a working-tree diff: every row that has a new line is one line of the new
// file, and the new side as one text joins those lines with "\n". Every change is a text::Edit of that
// text, applied to the rows by apply_edit_to_rows; the operations below report the edits they made,
// in order, for the undo history. Rows inserted by an edit are added rows and take the line ending of
// the row they were split from; removed rows never change.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/text/file_document.hpp"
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

// New-side numbers 1, 2, … and indices 0, 1, … in row order.
void renumber_new_side(std::vector<SideBySideLine>& rows);

// The new side as one text.
std::string new_side_joined(const std::vector<SideBySideLine>& rows);
// Byte offset of a position in that text; a row without a new line counts as the start of the next
// row that has one.
std::size_t new_side_offset(const std::vector<SideBySideLine>& rows, DiffPos pos);
// The position of a byte offset (clamped to the text) on the row that has that line.
DiffPos new_side_pos(const std::vector<SideBySideLine>& rows, std::size_t offset);
// The one way the rows' text changes. The range is clamped to the text; false when nothing changed.
bool apply_edit_to_rows(std::vector<SideBySideLine>& rows, const text::Edit& edit);

// Each operation appends the edits it applied to `made` when given.
// Replaces the selection (or inserts at the caret) by `text`, CRs dropped, "\n" opening rows.
bool insert_text_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor, std::string_view text,
                          std::vector<text::Edit>* made = nullptr);
bool delete_selection_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor,
                               std::vector<text::Edit>* made = nullptr);
// Backspace and Delete: the selection, else one character, else joining with the row above (below)
// when that row is editable.
bool delete_backward_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor,
                              std::vector<text::Edit>* made = nullptr);
bool delete_forward_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor,
                             std::vector<text::Edit>* made = nullptr);
// Tab and Shift+Tab: four spaces at the caret, or every selected row indented or outdented.
bool tab_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor, bool shift,
                  std::vector<text::Edit>* made = nullptr);
// Comments or uncomments the selected rows (or the caret row) in the file's comment style.
bool toggle_comments_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor, std::string_view path,
                              std::vector<text::Edit>* made = nullptr);
// Enter: a line break with the indentation the file's syntax (or the text rule) gives.
bool enter_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor, std::string_view path,
                    std::size_t tab_width, std::vector<text::Edit>* made = nullptr);
// Typed text is inserted unless it holds a control character or one of the private-use area.
bool is_typable_text(std::string_view text);

}  // namespace quarn::app::ui::git::diff_view
