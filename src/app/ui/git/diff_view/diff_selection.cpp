/*
 * Turns positions and ranges over the diff's rows into text, and finds token and word borders
 * within one line. Columns come in as character counts and are converted to byte indices on the
 * very row text that is then cut, so both steps must use the same editable flag. The stream and
 * block functions hold the last row to the rows that exist and give no value for an empty range.
 * The token and word functions decode the line into code points first and then walk by index.
 */
#include "app/ui/git/diff_view/diff_selection.hpp"

#include <algorithm>

#include "app/text/editor_buffer.hpp"

namespace quarn::app::ui::git::diff_view {

namespace {

bool is_char_start(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

// The characters of a line as code points; a column is an index into it. A stray byte is one
// character, as the column helpers of the parser count it.
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t b = 0; b < text.size();) {
        const auto lead = static_cast<unsigned char>(text[b]);
        std::size_t n = 1;
        char32_t c = lead;
        if (lead >= 0xC0) {
            // The lead byte sets the length: 0xE2 is at least 0xE0 and below 0xF0, so three bytes
            // are wanted and 0x3F >> 2 keeps its low four bits.
            const std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            c = lead & (0x3F >> (want - 1));
            while (n < want && b + n < text.size() && !is_char_start(text[b + n]))
                c = (c << 6) | (static_cast<unsigned char>(text[b + n++]) & 0x3F);
        }
        // Leftover continuation bytes join the character before them instead of taking up columns
        // of their own.
        while (b + n < text.size() && !is_char_start(text[b + n]))
            ++n;
        out.push_back(c);
        b += n;
    }
    return out;
}

text::CharClass token_class(char32_t c) {
    return text::char_class_of(c);
}

bool is_word(char32_t c) {
    return text::char_class_of(c) == text::CharClass::Word;
}

}  // namespace

// Counts the bytes that are not continuation bytes, so a two-byte "é" counts as 1 without being
// decoded.
std::size_t char_count(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), is_char_start));
}

std::string_view row_text(const std::vector<SideBySideLine>& rows, std::size_t row, bool editable) {
    return row_content(rows, row, editable).value_or(std::string_view{});
}

bool row_has_text(const std::vector<SideBySideLine>& rows, std::size_t row) {
    return row < rows.size() && (rows[row].old_line || rows[row].new_line);
}

std::optional<SelectionRange> ordered_selection(DiffPos anchor, DiffPos caret) {
    if (anchor == caret) return std::nullopt;
    return anchor < caret ? SelectionRange{anchor, caret} : SelectionRange{caret, anchor};
}

std::optional<std::string> selected_text(const std::vector<SideBySideLine>& rows, bool editable,
                                         const SelectionRange& range) {
    // A start past the last row gives nothing; this also covers an empty row list, for which
    // rows.size() - 1 below would wrap.
    if (range.start == range.end || range.start.row >= rows.size()) return std::nullopt;
    const std::size_t last = std::min(range.end.row, rows.size() - 1);
    std::string out;
    for (std::size_t r = range.start.row; r <= last; ++r) {
        const std::string_view text = row_text(rows, r, editable);
        const std::size_t from = r == range.start.row ? char_to_byte_idx(text, range.start.col) : 0;
        // Just the two end rows are cut. From (2,3) to (4,1), row 2 gives its text from column 3
        // on, row 3 all of it and row 4 its first character.
        const std::size_t to = r == range.end.row ? char_to_byte_idx(text, range.end.col) : text.size();
        if (r != range.start.row) out += '\n';
        if (to > from) out += text.substr(from, to - from);
    }
    return out;
}

std::optional<std::string> block_selection_text(const std::vector<SideBySideLine>& rows, bool editable,
                                                const BlockSelection& block) {
    const std::size_t c0 = std::min(block.anchor_vcol, block.caret_vcol);
    const std::size_t c1 = std::max(block.anchor_vcol, block.caret_vcol);
    if (c0 == c1 || rows.empty()) return std::nullopt;
    const std::size_t r0 = std::min(block.anchor_row, block.caret_row);
    const std::size_t r1 = std::min(std::max(block.anchor_row, block.caret_row), rows.size() - 1);
    std::string out;
    for (std::size_t r = r0; r <= r1; ++r) {
        const std::string_view text = row_text(rows, r, editable);
        const auto [from, to] = char_cols_to_byte_range(text, c0, c1);
        const std::string_view piece = to > from ? text.substr(from, to - from) : std::string_view{};
        if (r != r0) out += '\n';
        out += piece;
        // Pads the piece to the block's width: with c0 = 2, c1 = 6 and a line of four characters
        // the piece has two, so two spaces follow. The inner min keeps the unsigned subtraction
        // from wrapping.
        out.append(c1 - c0 - std::min(c1 - c0, char_count(piece)), ' ');
    }
    return out;
}

std::optional<std::string> selection_context(const std::vector<SideBySideLine>& rows, std::size_t first_row,
                                             std::size_t last_row, std::string_view text,
                                             std::string_view full_path, std::string_view label) {
    if (text.empty() || rows.empty()) return std::nullopt;
    std::optional<std::uint32_t> low;
    std::optional<std::uint32_t> high;
    for (std::size_t r = first_row; r <= std::min(last_row, rows.size() - 1); ++r) {
        std::optional<std::uint32_t> n = rows[r].new_line;
        if (!n) {
            // A removed line stands where the new side goes on: before the next new line, or after the
            // previous one.
            std::optional<std::uint32_t> next;
            std::optional<std::uint32_t> after_previous;
            for (std::size_t k = r + 1; k < rows.size() && !next; ++k)
                next = rows[k].new_line;
            for (std::size_t k = r; k-- > 0 && !after_previous;)
                if (rows[k].new_line) after_previous = *rows[k].new_line + 1;
            if (next && after_previous)
                n = std::min(*next, *after_previous);
            else
                n = next ? next : after_previous;
        }
        if (!n) continue;
        low = low ? std::min(*low, *n) : *n;
        high = high ? std::max(*high, *n) : *n;
    }
    if (!low) return std::nullopt;
    std::string out = "File: " + std::string(full_path) + "\n";
    if (!label.empty() && label != "STAGED" && label != "WORKTREE")
        out += "Commit: " + std::string(label) + "\n";
    out += "Lines: " + std::to_string(*low) + "-" + std::to_string(*high) + "\n```\n";
    out += text;
    out += "\n```";
    return out;
}

std::size_t token_forward(std::string_view text, std::size_t col) {
    const std::vector<char32_t> cs = code_points(text);
    if (col >= cs.size()) return cs.size();
    const text::CharClass kind = token_class(cs[col]);
    while (col < cs.size() && token_class(cs[col]) == kind)
        ++col;
    return col;
}

std::size_t token_backward(std::string_view text, std::size_t col) {
    const std::vector<char32_t> cs = code_points(text);
    col = std::min(col, cs.size());
    if (col == 0) return 0;
    const text::CharClass kind = token_class(cs[col - 1]);
    while (col > 0 && token_class(cs[col - 1]) == kind)
        --col;
    return col;
}

std::pair<std::size_t, std::size_t> word_at(std::string_view text, std::size_t col) {
    const std::vector<char32_t> cs = code_points(text);
    if (cs.empty()) return {0, 0};
    const std::size_t at = std::min(col, cs.size() - 1);
    // Two classes count here, word and not word, unlike in the token functions: in "a, b" column 1
    // gives the comma and the space together, {1, 3}.
    const bool word = is_word(cs[at]);
    std::size_t start = at;
    std::size_t end = at + 1;
    while (start > 0 && is_word(cs[start - 1]) == word)
        --start;
    while (end < cs.size() && is_word(cs[end]) == word)
        ++end;
    return {start, end};
}

}  // namespace quarn::app::ui::git::diff_view
