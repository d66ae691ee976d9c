#include "app/ui/git/diff_view/diff_edit.hpp"

#include <algorithm>

#include "app/syntax/source_indent.hpp"
#include "app/text/auto_indent.hpp"
#include "app/text/comment_toggle.hpp"

namespace quarn::app::ui::git::diff_view {

namespace {

bool editable(const std::vector<SideBySideLine>& rows, std::size_t row) {
    return is_editable_row(rows, row, true);
}

std::size_t length(const std::vector<SideBySideLine>& rows, std::size_t row) {
    return char_count(row_text(rows, row, true));
}

// The rows a line command works on: the selection's rows (without a last row the selection only
// touches at column 0), or the caret's.
std::pair<std::size_t, std::size_t> command_rows(const EditCursor& cursor) {
    const std::optional<SelectionRange> sel = cursor.selection();
    if (!sel) return {cursor.caret.row, cursor.caret.row};
    std::size_t last = sel->end.row;
    if (last > sel->start.row && sel->end.col == 0) --last;
    return {sel->start.row, last};
}

}  // namespace

bool set_editable_row_text(std::vector<SideBySideLine>& rows, std::size_t row, std::string text) {
    if (!editable(rows, row) || rows[row].right_text == text) return false;
    SideBySideLine& r = rows[row];
    r.right_text = std::move(text);
    if (!r.right_index) r.right_index = r.left_index;
    return true;
}

bool insert_editable_row_after(std::vector<SideBySideLine>& rows, std::size_t row, std::string text) {
    if (row >= rows.size()) return false;
    SideBySideLine line;
    line.kind = RowKind::Added;
    line.right_text = std::move(text);
    line.new_line = 0;
    line.right_index = 0;
    line.cr = rows[row].cr;
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(row) + 1, std::move(line));
    renumber_new_side(rows);
    return true;
}

bool remove_editable_row(std::vector<SideBySideLine>& rows, std::size_t row) {
    if (!editable(rows, row)) return false;
    if (rows.size() == 1) {
        if (rows[0].right_text.empty()) return false;
        rows[0].right_text.clear();
        return true;
    }
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(row));
    renumber_new_side(rows);
    return true;
}

void renumber_new_side(std::vector<SideBySideLine>& rows) {
    std::size_t index = 0;
    std::uint32_t line = 1;
    for (SideBySideLine& row : rows) {
        if (!row.new_line) continue;
        row.right_index = index++;
        row.new_line = line++;
    }
}

std::string replace_char_range(std::string_view text, std::size_t start, std::size_t end) {
    const auto [from, to] = char_cols_to_byte_range(text, start, std::max(start, end));
    std::string out(text.substr(0, from));
    out += text.substr(std::max(from, to));
    return out;
}

bool insert_text_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor, std::string_view text) {
    if (text.empty()) return false;
    bool changed = false;
    if (cursor.selection()) {
        if (!delete_selection_for_edit(rows, cursor)) return false;
        changed = true;
    }
    const std::size_t r = cursor.caret.row;
    if (!editable(rows, r)) return changed;
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (c != '\r') clean += c;
    if (clean.empty()) return changed;

    std::vector<std::string> parts;
    for (std::size_t pos = 0;;) {
        const std::size_t nl = clean.find('\n', pos);
        parts.push_back(clean.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    const std::string current = rows[r].right_text;
    const std::size_t at = char_to_byte_idx(current, cursor.caret.col);
    const std::string before = current.substr(0, at);
    const std::string after = current.substr(at);
    if (parts.size() == 1) {
        set_editable_row_text(rows, r, before + parts[0] + after);
        cursor.caret.col = char_count(before) + char_count(parts[0]);
        return true;
    }
    set_editable_row_text(rows, r, before + parts[0]);
    for (std::size_t i = 1; i + 1 < parts.size(); ++i)
        insert_editable_row_after(rows, r + i - 1, parts[i]);
    insert_editable_row_after(rows, r + parts.size() - 2, parts.back() + after);
    cursor.caret = DiffPos{r + parts.size() - 1, char_count(parts.back())};
    return true;
}

bool delete_selection_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor) {
    const std::optional<SelectionRange> sel = cursor.selection();
    if (!sel || !editable(rows, sel->start.row) || !editable(rows, sel->end.row)) return false;
    const std::string first = rows[sel->start.row].right_text;
    if (sel->start.row == sel->end.row) {
        set_editable_row_text(rows, sel->start.row, replace_char_range(first, sel->start.col, sel->end.col));
    } else {
        const std::string& last = rows[sel->end.row].right_text;
        set_editable_row_text(rows, sel->start.row,
                              first.substr(0, char_to_byte_idx(first, sel->start.col)) +
                                  last.substr(char_to_byte_idx(last, sel->end.col)));
        for (std::size_t r = sel->end.row; r > sel->start.row; --r)
            remove_editable_row(rows, r);
    }
    cursor.caret = sel->start;
    cursor.anchor.reset();
    return true;
}

bool delete_backward_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor) {
    if (cursor.selection()) return delete_selection_for_edit(rows, cursor);
    const std::size_t r = cursor.caret.row;
    if (!editable(rows, r)) return false;
    const std::size_t col = std::min(cursor.caret.col, length(rows, r));
    if (col > 0) {
        set_editable_row_text(rows, r, replace_char_range(rows[r].right_text, col - 1, col));
        cursor.caret.col = col - 1;
        return true;
    }
    if (r == 0 || !editable(rows, r - 1)) return false;
    const std::size_t join = length(rows, r - 1);
    set_editable_row_text(rows, r - 1, rows[r - 1].right_text + rows[r].right_text);
    remove_editable_row(rows, r);
    cursor.caret = DiffPos{r - 1, join};
    return true;
}

bool delete_forward_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor) {
    if (cursor.selection()) return delete_selection_for_edit(rows, cursor);
    const std::size_t r = cursor.caret.row;
    if (!editable(rows, r)) return false;
    const std::size_t len = length(rows, r);
    const std::size_t col = std::min(cursor.caret.col, len);
    if (col < len) {
        set_editable_row_text(rows, r, replace_char_range(rows[r].right_text, col, col + 1));
        return true;
    }
    if (r + 1 >= rows.size() || !editable(rows, r + 1)) return false;
    set_editable_row_text(rows, r, rows[r].right_text + rows[r + 1].right_text);
    remove_editable_row(rows, r + 1);
    cursor.caret.col = col;
    return true;
}

bool tab_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor, bool shift) {
    const std::optional<SelectionRange> sel = cursor.selection();
    const auto [first, last] = command_rows(cursor);
    if (first >= rows.size()) return false;
    const bool whole_row = sel && first == last && sel->start.col == 0 &&
                           (sel->end.row > first || sel->end.col >= length(rows, first));
    if (!shift && (!sel || (first == last && !whole_row)))
        return insert_text_for_edit(rows, cursor, std::string(kIndentWidth, ' '));

    bool changed = false;
    std::ptrdiff_t caret_delta = 0;
    for (std::size_t r = first; r <= last && r < rows.size(); ++r) {
        if (!editable(rows, r)) continue;
        const std::string& text = rows[r].right_text;
        std::string next;
        if (!shift) {
            next = std::string(kIndentWidth, ' ') + text;
        } else if (!text.empty() && text[0] == '\t') {
            next = text.substr(1);
        } else {
            std::size_t n = 0;
            while (n < kIndentWidth && n < text.size() && text[n] == ' ')
                ++n;
            next = text.substr(n);
        }
        const std::ptrdiff_t delta =
            static_cast<std::ptrdiff_t>(next.size()) - static_cast<std::ptrdiff_t>(text.size());
        if (r == cursor.caret.row) caret_delta = delta;
        changed |= set_editable_row_text(rows, r, std::move(next));
    }
    if (!changed) return false;
    if (sel) {
        cursor.anchor = DiffPos{first, 0};
        cursor.caret = DiffPos{last, length(rows, last)};
    } else {
        const auto col = static_cast<std::ptrdiff_t>(cursor.caret.col) + caret_delta;
        cursor.caret.col = std::min(static_cast<std::size_t>(std::max<std::ptrdiff_t>(col, 0)),
                                    length(rows, cursor.caret.row));
    }
    return true;
}

bool toggle_comments_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor, std::string_view path) {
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
    for (std::size_t i = 0; i < targets.size() && i < toggled.size(); ++i)
        changed |= set_editable_row_text(rows, targets[i], toggled[i]);
    if (!changed) return false;
    cursor.anchor.reset();
    cursor.caret.col = std::min(cursor.caret.col, length(rows, cursor.caret.row));
    return true;
}

bool enter_for_edit(std::vector<SideBySideLine>& rows, EditCursor& cursor, std::string_view path,
                    std::size_t tab_width) {
    text::EnterIndent indent;
    if (const std::optional<SelectionRange> sel = cursor.selection()) {
        if (!editable(rows, sel->start.row) || !editable(rows, sel->end.row)) return false;
        const std::string& first = rows[sel->start.row].right_text;
        const std::string& last = rows[sel->end.row].right_text;
        const std::size_t split = char_to_byte_idx(first, sel->start.col);
        const std::string line = first.substr(0, split) + last.substr(char_to_byte_idx(last, sel->end.col));
        indent = text::enter_indent_heuristic(line, split, tab_width);
    } else {
        const std::size_t r = cursor.caret.row;
        if (!editable(rows, r)) return false;
        // The new side as one text with "\n" between lines, and where the caret's row lies in it.
        std::string whole;
        std::size_t row_start = 0;
        bool first_line = true;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (!rows[i].new_line) continue;
            if (!first_line) whole += '\n';
            first_line = false;
            if (i == r) row_start = whole.size();
            whole += rows[i].right_text;
        }
        const std::string& line = rows[r].right_text;
        const std::size_t caret_in_row = char_to_byte_idx(line, cursor.caret.col);
        const std::size_t row_end = row_start + line.size();
        if (row_end <= whole.size() && whole.compare(row_start, line.size(), line) == 0)
            indent = syntax::enter_indent_for_source(path, whole, row_start + caret_in_row, row_start,
                                                     row_end, line, caret_in_row, tab_width);
        else
            indent = text::enter_indent_heuristic(line, caret_in_row, tab_width);
    }
    if (!insert_text_for_edit(rows, cursor, "\n")) return false;
    const std::size_t r = cursor.caret.row;
    const std::string rest = rows[r].right_text;
    if (indent.closing) {
        set_editable_row_text(rows, r, indent.indent);
        insert_editable_row_after(rows, r, *indent.closing + rest);
    } else {
        set_editable_row_text(rows, r, indent.indent + rest);
    }
    cursor.caret.col = char_count(indent.indent);
    return true;
}

bool is_typable_text(std::string_view text) {
    if (text.empty()) return false;
    for (std::size_t b = 0; b < text.size();) {
        const auto lead = static_cast<unsigned char>(text[b]);
        char32_t c = lead;
        std::size_t n = 1;
        if (lead >= 0xC0) {
            const std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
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
