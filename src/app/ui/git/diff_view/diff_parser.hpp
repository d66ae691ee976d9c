#pragma once
// One file's unified diff as a single column of rows: unchanged lines once, removed and added lines
// each on a row of their own. The rows keep what saving the new side needs to give back the file's
// exact bytes: each line's CR and each side's missing final line break.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::app::ui::git::diff_view {

enum class RowKind : std::uint8_t { Context = 0, Removed = 1, Added = 2 };

struct SideBySideLine {
    std::optional<std::size_t> left_index;   // index in the old-side line list
    std::optional<std::size_t> right_index;  // index in the new-side line list
    std::string left_text;
    std::string right_text;  // an own copy for context rows: editing changes only this one
    std::optional<std::uint32_t> old_line;
    std::optional<std::uint32_t> new_line;
    RowKind kind = RowKind::Context;
    // A "\r" followed the line's text in the file (the CR of a CRLF ending, or a last lone CR).
    bool cr = false;
    friend bool operator==(const SideBySideLine&, const SideBySideLine&) = default;
};

struct ParsedSideBySideDiff {
    std::string path;
    std::vector<SideBySideLine> rows;
    std::string left_text;   // old-side lines joined with "\n"
    std::string right_text;  // new-side lines joined with "\n"
    // git reported "\ No newline at end of file" for that side.
    bool left_missing_final_newline = false;
    bool right_missing_final_newline = false;
    // The new-side rows are the whole new file: a single file section that does not delete the file,
    // exactly one hunk, starting at new line 1, whose count is the number of new-side rows, and no
    // row outside it. Only then can saving the rows stand for the file.
    bool new_side_complete = false;
};

struct HunkNumbers {
    std::uint32_t old_start = 0;
    std::uint32_t old_count = 1;
    std::uint32_t new_start = 0;
    std::uint32_t new_count = 1;
    friend bool operator==(const HunkNumbers&, const HunkNumbers&) = default;
};

// Never fails: any text gives some rows (possibly none).
ParsedSideBySideDiff parse_side_by_side_diff(std::string_view diff_text, std::string_view path);
// The ranges of an "@@ -a,b +c,d @@" line; a missing or malformed start reads 0, a count 1.
HunkNumbers parse_hunk_numbers_full(std::string_view line);

// The text a row shows: the new side for added rows, and for every row with a new line when the view
// is editable; else the old side. None for an index out of range.
std::optional<std::string_view> row_content(const std::vector<SideBySideLine>& rows, std::size_t index,
                                            bool editable);
bool is_editable_row(const std::vector<SideBySideLine>& rows, std::size_t index, bool editable);
inline std::string_view editable_content(const SideBySideLine& row) {
    return row.right_text;
}
// Rows that begin a block of changes.
std::vector<std::size_t> change_starts(const std::vector<SideBySideLine>& rows);

// The new file's bytes from the rows that have a new line: each line with its own ending, and a line
// break after the last one exactly when the file had one.
std::string new_side_file_text(const std::vector<SideBySideLine>& rows, bool missing_final_newline);

// Columns count Unicode scalar values, byte indices UTF-8 bytes.
std::size_t char_to_byte_idx(std::string_view text, std::size_t column);
std::pair<std::size_t, std::size_t> char_cols_to_byte_range(std::string_view text, std::size_t start_column,
                                                            std::size_t end_column);
std::size_t leading_space_tab_count(std::string_view text);
std::size_t trimmed_line_char_count(std::string_view text);

}  // namespace quarn::app::ui::git::diff_view
