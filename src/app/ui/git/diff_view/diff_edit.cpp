/*
 * Carries out typing, deletion, indenting, comment toggling and Enter on a diff's rows by turning
 * each into byte-range replacements in the new side's joined text. An operation checks that the
 * rows it touches are editable, converts the cursor with new_side_offset and passes the edit to
 * `change`, which applies it through apply_edit_to_rows and logs it. Offsets describe the rows as
 * they stand at that moment, so they have to be computed again after every change. Nothing is kept
 * between calls: rows, cursor and log belong to the caller. Undo and redo work on the logged row
 * runs instead of the text, which also brings back the row layout.
 */
#include "app/ui/git/diff_view/diff_edit.hpp"

#include <algorithm>

#include "app/syntax/source_indent.hpp"
#include "app/text/auto_indent.hpp"
#include "app/text/comment_toggle.hpp"
#include "app/text/diff/diff3.hpp"

namespace quarn::app::ui::git::diff_view {

namespace {

bool editable(const std::vector<SideBySideLine>& rows, std::size_t row) {
    return is_editable_row(rows, row, true);
}

// Counts characters, the unit of DiffPos::col, while edits count bytes; the two must not be mixed
// in one sum.
std::size_t length(const std::vector<SideBySideLine>& rows, std::size_t row) {
    return char_count(row_text(rows, row, true));
}

// The rows a line command works on: the selection's rows (without a last row the selection only
// touches at column 0), or the caret's.
std::pair<std::size_t, std::size_t> command_rows(const EditCursor& cursor) {
    // The returned pair is inclusive. A selection from {2, 3} to {5, 0} gives rows 2 to 4, since
    // no character of row 5 is selected.
    const std::optional<SelectionRange> sel = cursor.selection();
    if (!sel) return {cursor.caret.row, cursor.caret.row};
    std::size_t last = sel->end.row;
    if (last > sel->start.row && sel->end.col == 0) --last;
    return {sel->start.row, last};
}

// Applies one edit and keeps it, with the rows it replaced, for the history.
bool change(std::vector<SideBySideLine>& rows, text::Edit edit, EditLog* made) {
    // Without a log no splice is requested, which spares copying the rows. An edit that changes
    // nothing returns false and leaves no entry, so a log never holds empty steps.
    RowSplice splice;
    if (!apply_edit_to_rows(rows, edit, made ? &splice : nullptr)) return false;
    if (made) {
        made->edits.push_back(std::move(edit));
        add_splice(made->splices, std::move(splice));
    }
    return true;
}

bool rows_match(const std::vector<SideBySideLine>& rows, std::size_t at,
                const std::vector<SideBySideLine>& want) {
    // The bounds test on `at` comes first because the subtraction after it is unsigned and would
    // wrap for an `at` past the end.
    if (at > rows.size() || rows.size() - at < want.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i)
        if (!same_row(rows[at + i], want[i])) return false;
    return true;
}

bool put_back(std::vector<SideBySideLine>& rows, std::size_t at, const std::vector<SideBySideLine>& out,
              const std::vector<SideBySideLine>& in) {
    // All rows are compared before the first one is touched, so a mismatch leaves the list exactly
    // as it was.
    if (!rows_match(rows, at, out)) return false;
    const auto first = rows.begin() + static_cast<std::ptrdiff_t>(at);
    rows.erase(first, first + static_cast<std::ptrdiff_t>(out.size()));
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at), in.begin(), in.end());
    // The rows put back carry the numbers they had when they were copied, and the rows below may
    // have moved, so the whole new side is numbered again.
    renumber_new_side(rows);
    return true;
}

// A line's text and ending, compared as one.
std::string line_with_ending(const std::string& text, bool cr) {
    // With the '\r' included, "a" and "a\r" differ, so a line whose ending alone changed stays a
    // removed and an added row instead of being rejoined.
    return cr ? text + '\r' : text;
}

// Byte range of the characters start .. end of a row, in the new side's text.
std::pair<std::size_t, std::size_t> char_span(const std::vector<SideBySideLine>& rows, std::size_t row,
                                              std::size_t start, std::size_t end) {
    // The row must have a new line of its own: for a removed row new_side_offset would give the
    // start of a later line, and the span would fall in the wrong text.
    const std::size_t at = new_side_offset(rows, DiffPos{row, 0});
    const auto [from, to] = char_cols_to_byte_range(rows[row].right_text, start, end);
    return {at + from, at + std::max(from, to)};
}

}  // namespace

void renumber_new_side(std::vector<SideBySideLine>& rows) {
    std::size_t index = 0;
    std::uint32_t line = 1;
    for (SideBySideLine& row : rows) {
        // Here and in the functions below, a row belongs to the new side when new_line holds a
        // value, whatever the number is. Removed rows are passed over and use up no number.
        if (!row.new_line) continue;
        row.right_index = index++;
        row.new_line = line++;
    }
}

std::string new_side_joined(const std::vector<SideBySideLine>& rows) {
    std::string out;
    // A flag is needed because testing `out` for emptiness would drop the break after an empty
    // first line: the lines "" and "a" must give "\na". No "\n" follows the last line.
    bool first = true;
    for (const SideBySideLine& row : rows) {
        if (!row.new_line) continue;
        if (!first) out += '\n';
        first = false;
        out += row.right_text;
    }
    return out;
}

// With the rows "ab", a removed row and "cd", the text is "ab\ncd": position {2, 1} gives 4, and
// {1, 0} on the removed row gives 3, the start of "cd". A position below the last new-side row
// gives the length of the text.
std::size_t new_side_offset(const std::vector<SideBySideLine>& rows, DiffPos pos) {
    std::size_t at = 0;
    bool first = true;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (!rows[r].new_line) continue;
        if (!first) ++at;
        first = false;
        if (r >= pos.row) return at + (r == pos.row ? char_to_byte_idx(rows[r].right_text, pos.col) : 0);
        at += rows[r].right_text.size();
    }
    return at;
}

DiffPos new_side_pos(const std::vector<SideBySideLine>& rows, std::size_t offset) {
    std::optional<DiffPos> last;
    std::size_t at = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (!rows[r].new_line) continue;
        const std::string& text = rows[r].right_text;
        // The comparison includes the end of the line, so the offset of a "\n" maps to the end of
        // the row before it, and the next byte to column 0 of the following line. In "ab\ncd"
        // offset 2 is the end of "ab" and 3 the start of "cd". The subtraction cannot wrap, since
        // an offset below `at` would have returned at an earlier row.
        if (offset <= at + text.size())
            return DiffPos{r, char_count(std::string_view(text).substr(0, offset - at))};
        last = DiffPos{r, char_count(text)};
        at += text.size() + 1;
    }
    return last.value_or(DiffPos{});
}

// Finds the first and last line the range touches, merges what is left of both into the first
// line's row, erases the other covered lines and inserts a row for each "\n" in the new text.
// Replacing bytes 1 to 4 of "ab\ncd" by "x\ny" turns the rows into "ax" and "yd".
bool apply_edit_to_rows(std::vector<SideBySideLine>& rows, const text::Edit& edit, RowSplice* splice) {
    // The rows of the new side and where each starts in its text.
    std::vector<std::size_t> lines;
    std::vector<std::size_t> starts;
    std::size_t total = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (!rows[r].new_line) continue;
        if (!lines.empty()) ++total;
        lines.push_back(r);
        starts.push_back(total);
        total += rows[r].right_text.size();
    }
    // A diff without a single new-side row has no line to edit, and line_of below needs at least
    // one start.
    if (lines.empty()) return false;
    // The end is clamped against the clamped start, so a reversed range becomes an insertion at
    // its start.
    const std::size_t start = std::min(edit.start, total);
    const std::size_t end = std::clamp(edit.end, start, total);
    const auto line_of = [&](std::size_t byte) {
        return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), byte) -
                                        starts.begin()) -
               1;
    };
    const std::size_t a = line_of(start);
    const std::size_t b = line_of(end);
    const std::string& first = rows[lines[a]].right_text;
    const std::string& last = rows[lines[b]].right_text;
    // Equal texts have equal lengths, so the covered text is built only when the sizes agree. An
    // empty text over an empty range also ends here.
    if (end - start == edit.text.size()) {
        // Text put over the same text changes nothing, not even the rows it spans.
        std::string covered = first.substr(start - starts[a], a == b ? end - start : std::string::npos);
        for (std::size_t i = a + 1; i <= b; ++i)
            covered +=
                '\n' + rows[lines[i]].right_text.substr(0, i == b ? end - starts[b] : std::string::npos);
        if (covered == edit.text) return false;
    }
    // The edit changes the rows from the first line's up to the next line after the last one.
    const std::size_t region = lines[a];
    // The region takes in the removed rows after the last line because inserted lines go below
    // them. A splice that stopped at the line itself would miss rows whose place changes.
    const std::size_t region_end = b + 1 < lines.size() ? lines[b + 1] : rows.size();
    if (splice) {
        // This copy has to be taken before the first row is altered below.
        splice->at = region;
        splice->before.assign(rows.begin() + static_cast<std::ptrdiff_t>(region),
                              rows.begin() + static_cast<std::ptrdiff_t>(region_end));
    }

    std::vector<std::string> parts;
    for (std::size_t pos = 0;;) {
        const std::size_t nl = edit.text.find('\n', pos);
        // A text with n breaks gives n + 1 parts, possibly empty: "x\n" gives "x" and "". An empty
        // text gives one empty part, so parts.front() always exists.
        parts.push_back(edit.text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    // Copied before the head row is rewritten, because for an edit within one line `last` and
    // `head` are the same string.
    const std::string suffix = last.substr(end - starts[b]);
    SideBySideLine& head = rows[lines[a]];
    head.right_text = first.substr(0, start - starts[a]) + parts.front();
    if (parts.size() == 1) head.right_text += suffix;
    // The lines the range covered after its first; rows between them without a new line stay.
    for (std::size_t i = b; i > a; --i)
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(lines[i]));
    const bool cr = rows[lines[a]].cr;
    // New lines go after the removed rows that follow the first line, so that taking back an edit
    // over them puts its lines where they were.
    std::size_t at = lines[a];
    while (at + 1 < rows.size() && !rows[at + 1].new_line)
        ++at;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        SideBySideLine line;
        line.kind = RowKind::Added;
        // The text that followed the range moves to the end of the last inserted line; with one
        // part it was already appended to the head row.
        line.right_text = i + 1 == parts.size() ? parts[i] + suffix : parts[i];
        // The value 0 marks the row as part of the new side so that renumber_new_side gives it its
        // real number; without a value it would be skipped like a removed row.
        line.new_line = 0;
        line.right_index = 0;
        line.cr = cr;
        rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at + i), std::move(line));
    }
    renumber_new_side(rows);
    if (splice) {
        // region_end counts the old rows, so it is moved by the b - a lines erased and the parts
        // inserted. A region of rows 4 to 7 that lost two lines and gained one now ends at 6.
        const std::size_t end_now = region_end - (b - a) + (parts.size() - 1);
        splice->after.assign(rows.begin() + static_cast<std::ptrdiff_t>(region),
                             rows.begin() + static_cast<std::ptrdiff_t>(end_now));
    }
    return true;
}

void add_splice(std::vector<RowSplice>& splices, RowSplice next) {
    if (!splices.empty()) {
        RowSplice& last = splices.back();
        // `next` counts rows as the last splice left them, so it can be folded when all it
        // replaced lies within last.after. Typing three characters into row 5 gives three splices
        // at 5 that become one: `before` stays the row as it was at first, `after` becomes the
        // newest. No change made outside the log may come between the two, or `after` would
        // describe rows that never stood there.
        if (next.at >= last.at && next.at + next.before.size() <= last.at + last.after.size()) {
            const auto first = last.after.begin() + static_cast<std::ptrdiff_t>(next.at - last.at);
            // The erase invalidates `first`, so the insertion uses the iterator it returns.
            const auto tail =
                last.after.erase(first, first + static_cast<std::ptrdiff_t>(next.before.size()));
            last.after.insert(tail, std::make_move_iterator(next.after.begin()),
                              std::make_move_iterator(next.after.end()));
            return;
        }
    }
    // Splices kept apart each count rows as the earlier ones left them, so a list of them has to
    // be undone from last to first and redone from first to last.
    splices.push_back(std::move(next));
}

bool undo_splice(std::vector<SideBySideLine>& rows, const RowSplice& splice) {
    return put_back(rows, splice.at, splice.after, splice.before);
}

bool redo_splice(std::vector<SideBySideLine>& rows, const RowSplice& splice) {
    return put_back(rows, splice.at, splice.before, splice.after);
}

bool same_row(const SideBySideLine& a, const SideBySideLine& b) {
    // Numbers must stay out of the comparison. When a folded splice adds a line, the untouched
    // rows after it in `after` keep old numbers, and comparing those would make undo refuse rows
    // that are right. Whether there is a new line at all still counts, as it tells a removed row
    // from the others.
    return a.kind == b.kind && a.cr == b.cr && a.left_index == b.left_index && a.old_line == b.old_line &&
           a.new_line.has_value() == b.new_line.has_value() && a.left_text == b.left_text &&
           a.right_text == b.right_text;
}

RowSplice splice_between(const std::vector<SideBySideLine>& from, const std::vector<SideBySideLine>& to) {
    const std::size_t shorter = std::min(from.size(), to.size());
    std::size_t head = 0;
    while (head < shorter && same_row(from[head], to[head]))
        ++head;
    std::size_t tail = 0;
    // The bound keeps the common tail from overlapping the common head. Going from A A to A A A,
    // the head takes 2 rows and leaves the tail none, which gives an insertion of one A at row 2;
    // without the bound both would claim the same rows. Equal lists give a splice with both sides
    // empty.
    while (tail < shorter - head && same_row(from[from.size() - 1 - tail], to[to.size() - 1 - tail]))
        ++tail;
    const auto slice = [&](const std::vector<SideBySideLine>& rows) {
        return std::vector<SideBySideLine>(rows.begin() + static_cast<std::ptrdiff_t>(head),
                                           rows.end() - static_cast<std::ptrdiff_t>(tail));
    };
    return RowSplice{head, slice(from), slice(to)};
}

// Gathers each run of changed rows between two unchanged ones, matches its removed lines with its
// added ones and writes the run back merged. `first` must not exceed the number of rows; `last` is
// clamped.
void rejoin_unchanged_lines(std::vector<SideBySideLine>& rows, std::size_t first, std::size_t last) {
    last = std::min(last, rows.size());
    // The range is widened to whole runs, since a removed line inside it may have its match in a
    // row just outside.
    while (first > 0 && rows[first - 1].kind != RowKind::Context)
        --first;
    while (last < rows.size() && rows[last].kind != RowKind::Context)
        ++last;
    bool changed = false;
    for (std::size_t r = first; r < last;) {
        if (rows[r].kind == RowKind::Context) {
            ++r;
            continue;
        }
        std::size_t end = r;
        while (end < last && rows[end].kind != RowKind::Context)
            ++end;
        std::vector<SideBySideLine> removed;
        std::vector<SideBySideLine> added;
        text::diff3::Lines left;
        text::diff3::Lines right;
        for (std::size_t i = r; i < end; ++i) {
            if (rows[i].kind == RowKind::Removed) {
                left.push_back(line_with_ending(rows[i].left_text, rows[i].cr));
                removed.push_back(std::move(rows[i]));
            } else {
                right.push_back(line_with_ending(rows[i].right_text, rows[i].cr));
                added.push_back(std::move(rows[i]));
            }
        }
        const text::diff3::Matches matches =
            left.empty() || right.empty() ? text::diff3::Matches{} : text::diff3::lcs_matches(left, right);
        std::vector<SideBySideLine> block;
        block.reserve(end - r);
        std::size_t from_left = 0;
        std::size_t from_right = 0;
        // Emits the unmatched rows up to the next match, removed ones before added ones.
        const auto take = [&](std::size_t to_left, std::size_t to_right) {
            for (; from_left < to_left; ++from_left)
                block.push_back(std::move(removed[from_left]));
            for (; from_right < to_right; ++from_right)
                block.push_back(std::move(added[from_right]));
        };
        // Removed a, b, c against added a, x, c matches a and c, and the run becomes unchanged a,
        // removed b, added x, unchanged c. The merged row keeps the added row's new side and takes
        // its old side from the removed one; their endings are equal because they were compared
        // with the text.
        for (const auto& [i, j] : matches) {
            take(i, j);
            SideBySideLine both = std::move(added[j]);
            both.kind = RowKind::Context;
            both.left_index = removed[i].left_index;
            both.old_line = removed[i].old_line;
            both.left_text = std::move(removed[i].left_text);
            block.push_back(std::move(both));
            from_left = i + 1;
            from_right = j + 1;
        }
        take(removed.size(), added.size());
        // The run is written back even without a match, because its rows were moved out and may be
        // reordered. Reordering alone keeps the added lines in sequence, so their numbers still
        // hold.
        changed |= !matches.empty();
        const std::size_t size = block.size();
        const auto at = rows.begin() + static_cast<std::ptrdiff_t>(r);
        rows.erase(at, rows.begin() + static_cast<std::ptrdiff_t>(end));
        rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(r), std::make_move_iterator(block.begin()),
                    std::make_move_iterator(block.end()));
        // Each match turns two rows into one, so the end moves up by the number of matches: in the
        // example above six rows become four and `last` drops by 2.
        last -= (end - r) - size;
        r += size;
    }
    if (changed) renumber_new_side(rows);
}

bool insert_text_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor, std::string_view text,
                          EditLog* made) {
    if (text.empty()) return false;
    const std::optional<SelectionRange> sel = cursor.selection();
    // Only the rows at both ends are checked. Removed rows between them are not part of the joined
    // text, so the edit passes over them.
    if (sel && (!editable(rows, sel->start.row) || !editable(rows, sel->end.row))) return false;
    if (!sel && !editable(rows, cursor.caret.row)) return false;
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (c != '\r') clean += c;
    // Text made up of nothing but CRs does nothing at a caret, but over a selection it still
    // deletes what is selected.
    if (clean.empty() && !sel) return false;
    const std::size_t start = new_side_offset(rows, sel ? sel->start : cursor.caret);
    const std::size_t end = sel ? new_side_offset(rows, sel->end) : start;
    // The result is not needed: typing the same text over a selection changes no row, yet the
    // selection must still collapse and the caret move behind the text.
    change(rows, text::Edit{start, end, clean}, made);
    // Looked up again through the byte offset because the text may have opened rows. Pasting
    // "x\ny" after the a of "ab" at offset 0 gives "ax\nyb", and offset 1 + 3 is column 1 of the
    // new row.
    cursor.caret = new_side_pos(rows, start + clean.size());
    cursor.anchor.reset();
    return true;
}

bool delete_selection_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor, EditLog* made) {
    const std::optional<SelectionRange> sel = cursor.selection();
    if (!sel || !editable(rows, sel->start.row) || !editable(rows, sel->end.row)) return false;
    change(rows, text::Edit{new_side_offset(rows, sel->start), new_side_offset(rows, sel->end), {}}, made);
    // The start stays valid, since the row of the first covered line survives and rows are erased
    // only below it.
    cursor.caret = sel->start;
    cursor.anchor.reset();
    return true;
}

bool delete_backward_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor, EditLog* made) {
    if (cursor.selection()) return delete_selection_for_edit(rows, cursor, made);
    const std::size_t r = cursor.caret.row;
    if (!editable(rows, r)) return false;
    // A caret column beyond the end of the row counts as its end, so the last character is the one
    // deleted.
    const std::size_t col = std::min(cursor.caret.col, length(rows, r));
    if (col > 0) {
        const auto [from, to] = char_span(rows, r, col - 1, col);
        change(rows, text::Edit{from, to, {}}, made);
        cursor.caret.col = col - 1;
        return true;
    }
    // The join looks at the row directly above, so a removed row in between stops it even if an
    // editable line stands higher up.
    if (r == 0 || !editable(rows, r - 1)) return false;
    // Measured before the change, which lengthens that row: joining "cd" to "ab" deletes the "\n"
    // at offset 2 and leaves the caret at column 2, between b and c.
    const std::size_t join = length(rows, r - 1);
    const std::size_t at = new_side_offset(rows, DiffPos{r, 0});
    change(rows, text::Edit{at - 1, at, {}}, made);
    cursor.caret = DiffPos{r - 1, join};
    return true;
}

bool delete_forward_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor, EditLog* made) {
    if (cursor.selection()) return delete_selection_for_edit(rows, cursor, made);
    const std::size_t r = cursor.caret.row;
    if (!editable(rows, r)) return false;
    const std::size_t len = length(rows, r);
    const std::size_t col = std::min(cursor.caret.col, len);
    if (col < len) {
        const auto [from, to] = char_span(rows, r, col, col + 1);
        change(rows, text::Edit{from, to, {}}, made);
        return true;
    }
    if (r + 1 >= rows.size() || !editable(rows, r + 1)) return false;
    const std::size_t at = new_side_offset(rows, DiffPos{r, len});
    change(rows, text::Edit{at, at + 1, {}}, made);
    // A column that lay beyond the end is pulled back to the join; otherwise it would point into
    // the text that came up from below.
    cursor.caret.col = col;
    return true;
}

bool tab_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor, bool shift, EditLog* made) {
    const std::optional<SelectionRange> sel = cursor.selection();
    const auto [first, last] = command_rows(cursor);
    if (first >= rows.size()) return false;
    // One fully selected row is indented like a block, while a selection of part of a row is
    // replaced by the spaces. {3, 0} to {4, 0} counts as the whole of row 3, its line break
    // included.
    const bool whole_row = sel && first == last && sel->start.col == 0 &&
                           (sel->end.row > first || sel->end.col >= length(rows, first));
    if (!shift && (!sel || (first == last && !whole_row)))
        return insert_text_for_edit(rows, cursor, std::string(kIndentWidth, ' '), made);

    bool changed = false;
    std::ptrdiff_t caret_delta = 0;
    for (std::size_t r = first; r <= last && r < rows.size(); ++r) {
        if (!editable(rows, r)) continue;
        const std::string& text = rows[r].right_text;
        // Computed anew for each row, because the edit of the row above has already shifted
        // everything after it.
        const std::size_t at = new_side_offset(rows, DiffPos{r, 0});
        text::Edit edit{at, at, {}};
        if (!shift) {
            edit.text = std::string(kIndentWidth, ' ');
        } else if (!text.empty() && text[0] == '\t') {
            edit.end = at + 1;
        } else {
            // Takes away at most one level and accepts less: "  x" loses its two spaces. A row
            // without leading blanks gives an empty edit, which `change` turns down.
            std::size_t n = 0;
            while (n < kIndentWidth && n < text.size() && text[n] == ' ')
                ++n;
            edit.end = at + n;
        }
        // Taken before the edit is moved into `change`, and signed because outdenting makes it
        // negative.
        const std::ptrdiff_t delta = static_cast<std::ptrdiff_t>(edit.text.size()) -
                                     static_cast<std::ptrdiff_t>(edit.end - edit.start);
        if (r == cursor.caret.row) caret_delta = delta;
        changed |= change(rows, std::move(edit), made);
    }
    if (!changed) return false;
    if (sel) {
        // The selection grows to whole rows, so pressing the key again works on the same rows,
        // even when there is just one.
        cursor.anchor = DiffPos{first, 0};
        cursor.caret = DiffPos{last, length(rows, last)};
    } else {
        const auto col = static_cast<std::ptrdiff_t>(cursor.caret.col) + caret_delta;
        // A caret at column 1 whose row loses four spaces would land at -3 and is held at 0.
        cursor.caret.col = std::min(static_cast<std::size_t>(std::max<std::ptrdiff_t>(col, 0)),
                                    length(rows, cursor.caret.row));
    }
    return true;
}

bool toggle_comments_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor, std::string_view path,
                              EditLog* made) {
    const std::optional<text::CommentStyle> style = text::comment_style_for_file(path);
    if (!style) return false;
    const auto [first, last] = command_rows(cursor);
    std::vector<std::size_t> targets;
    std::vector<std::string> lines;
    for (std::size_t r = first; r <= last && r < rows.size(); ++r) {
        if (!editable(rows, r)) continue;
        targets.push_back(r);
        lines.push_back(rows[r].right_text);
    }
    if (targets.empty()) return false;
    const std::vector<std::string> toggled = text::toggle_line_comments(lines, *style);
    bool changed = false;
    for (std::size_t i = 0; i < targets.size() && i < toggled.size(); ++i) {
        const std::size_t at = new_side_offset(rows, DiffPos{targets[i], 0});
        // Each row is replaced whole, and rows the toggle left alone drop out in `change`. The
        // collected row indices hold as long as a toggled line contains no "\n", since no row is
        // then added or removed.
        changed |= change(rows, text::Edit{at, at + rows[targets[i]].right_text.size(), toggled[i]}, made);
    }
    if (!changed) return false;
    cursor.anchor.reset();
    // The caret keeps its column instead of following the text, and is held to the end of the row
    // when that got shorter.
    cursor.caret.col = std::min(cursor.caret.col, length(rows, cursor.caret.row));
    return true;
}

bool enter_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor, std::string_view path,
                    std::size_t tab_width, EditLog* made) {
    text::EnterIndent indent;
    if (const std::optional<SelectionRange> sel = cursor.selection()) {
        if (!editable(rows, sel->start.row) || !editable(rows, sel->end.row)) return false;
        const std::string& first = rows[sel->start.row].right_text;
        const std::string& last = rows[sel->end.row].right_text;
        const std::size_t split = char_to_byte_idx(first, sel->start.col);
        // The indentation is worked out on the line as it would read with the selection gone: the
        // start row up to the selection joined with the end row after it.
        const std::string line = first.substr(0, split) + last.substr(char_to_byte_idx(last, sel->end.col));
        indent = text::enter_indent_heuristic(line, split, tab_width);
    } else {
        const std::size_t r = cursor.caret.row;
        if (!editable(rows, r)) return false;
        const std::string whole = new_side_joined(rows);
        const std::size_t row_start = new_side_offset(rows, DiffPos{r, 0});
        const std::string& line = rows[r].right_text;
        const std::size_t caret_in_row = char_to_byte_idx(line, cursor.caret.col);
        const std::size_t row_end = row_start + line.size();
        // The syntax rule gets offsets into the whole text, so they are used only if the row's
        // text really stands there; otherwise the rule that needs just the line decides.
        if (row_end <= whole.size() && whole.compare(row_start, line.size(), line) == 0)
            indent = syntax::enter_indent_for_source(path, whole, row_start + caret_in_row, row_start,
                                                     row_end, line, caret_in_row, tab_width);
        else
            indent = text::enter_indent_heuristic(line, caret_in_row, tab_width);
    }
    // One edit: the break, the new line's indentation and, between brackets, the closing line.
    const std::optional<SelectionRange> sel = cursor.selection();
    const std::size_t start = new_side_offset(rows, sel ? sel->start : cursor.caret);
    const std::size_t end = sel ? new_side_offset(rows, sel->end) : start;
    // The text after the caret ends up behind the last part. Between brackets that is the closing
    // line, so the closing bracket follows its indentation.
    std::string text = "\n" + indent.indent;
    if (indent.closing) text += "\n" + *indent.closing;
    change(rows, text::Edit{start, end, std::move(text)}, made);
    // The 1 is the line break. With a break at offset 5 and four spaces of indentation the caret
    // goes to offset 10, column 4 of the new row, and not to the closing line.
    cursor.caret = new_side_pos(rows, start + 1 + indent.indent.size());
    cursor.anchor.reset();
    return true;
}

// One refused character refuses the whole text. "\n" and "\t" are below 32, so line breaks and
// tabs cannot come in as typed text.
bool is_typable_text(std::string_view text) {
    if (text.empty()) return false;
    for (std::size_t b = 0; b < text.size();) {
        const auto lead = static_cast<unsigned char>(text[b]);
        char32_t c = lead;
        std::size_t n = 1;
        if (lead >= 0xC0) {
            const std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            // The mask keeps the payload bits of the lead byte: 5, 4 or 3 for sequences of 2, 3 or
            // 4 bytes. For "é", C3 A9, that is 3, then 3 * 64 + 41 = 233, which passes. A sequence
            // cut short ends with the text instead of reading past it.
            c = lead & (0x3F >> (want - 1));
            while (n < want && b + n < text.size())
                c = (c << 6) | (static_cast<unsigned char>(text[b + n++]) & 0x3F);
        }
        if (c < 32 || (c >= 127 && c <= 159) || (c >= 0xE000 && c <= 0xF8FF)) return false;
        b += n;
    }
    return true;
}

}  // namespace quarn::app::ui::git::diff_view
