#pragma once
// Editing the new side of a working-tree diff: every row that has a new line is one line of the new
// file, and the new side as one text joins those lines with "\n". Every change is a text::Edit of that
// text, applied to the rows by apply_edit_to_rows; the operations below report the edits they made,
// in order, for the undo history, and the rows each edit replaced, so that taking an edit back puts
// the rows back as they were. Rows inserted by an edit are added rows and take the line ending of the
// row they were split from; removed rows never change.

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
// A run of rows that edits replaced: `before` stood at `at`, `after` stands there now. Line numbers
// are left to renumber_new_side.
struct RowSplice {
    std::size_t at = 0;
    std::vector<SideBySideLine> before;
    std::vector<SideBySideLine> after;
};
// What the operations did: their edits of the new side's text in order, and the rows they replaced.
struct EditLog {
    std::vector<text::Edit> edits;
    std::vector<RowSplice> splices;
};

// The one way the rows' text changes. The range is clamped to the text; false when nothing changed.
// `splice`, when given, receives the rows the edit replaced.
bool apply_edit_to_rows(std::vector<SideBySideLine>& rows, const text::Edit& edit,
                        RowSplice* splice = nullptr);
// Adds a splice that follows the ones in `splices`; one inside the rows the last one left is folded
// into it, so that a typing run keeps one copy of its row.
void add_splice(std::vector<RowSplice>& splices, RowSplice next);
// Puts `before` back in place of `after` (undo) or `after` in place of `before` (redo), and renumbers.
// False, and nothing changed, when the rows there are not those the splice expects.
bool undo_splice(std::vector<SideBySideLine>& rows, const RowSplice& splice);
bool redo_splice(std::vector<SideBySideLine>& rows, const RowSplice& splice);
// The one splice that turns `from` into `to`: the rows between their common first and last rows.
RowSplice splice_between(const std::vector<SideBySideLine>& from, const std::vector<SideBySideLine>& to);
// Rows equal but for their new-side numbers, which renumber_new_side gives.
bool same_row(const SideBySideLine& a, const SideBySideLine& b);
// In the block of changed rows around rows [first, last), each removed line that an added line gives
// back unchanged (same text and ending, in order) becomes one unchanged row with it again, as in the
// file's diff; the rest keep their order, removed rows before added ones between two unchanged rows.
void rejoin_unchanged_lines(std::vector<SideBySideLine>& rows, std::size_t first, std::size_t last);

// Each operation appends the edits it applied, and the rows they replaced, to `made` when given.
// Replaces the selection (or inserts at the caret) by `text`, CRs dropped, "\n" opening rows.
bool insert_text_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor, std::string_view text,
                          EditLog* made = nullptr);
bool delete_selection_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor,
                               EditLog* made = nullptr);
// Backspace and Delete: the selection, else one character, else joining with the row above (below)
// when that row is editable.
bool delete_backward_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor, EditLog* made = nullptr);
bool delete_forward_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor, EditLog* made = nullptr);
// Tab and Shift+Tab: four spaces at the caret, or every selected row indented or outdented.
bool tab_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor, bool shift, EditLog* made = nullptr);
// Comments or uncomments the selected rows (or the caret row) in the file's comment style.
bool toggle_comments_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor, std::string_view path,
                              EditLog* made = nullptr);
// Enter: a line break with the indentation the file's syntax (or the text rule) gives.
bool enter_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor, std::string_view path,
                    std::size_t tab_width, EditLog* made = nullptr);
// Typed text is inserted unless it holds a control character or one of the private-use area.
bool is_typable_text(std::string_view text);

}  // namespace quarn::app::ui::git::diff_view
