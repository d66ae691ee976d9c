// Diffs from git reach the diff view through the server: any bytes parse, and the rows keep what every
// later step relies on. Indices run 0, 1, 2, ... per side; each side's joined text is exactly its rows'
// texts; a row's kind matches the sides it has; no row text holds a line break; and when the rows
// claim to be the whole new file, saving them reproduces each new-side line and its ending.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/ui/git/diff_view/diff_parser.hpp"

namespace dv = quarn::app::ui::git::diff_view;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const dv::ParsedSideBySideDiff diff = dv::parse_side_by_side_diff(input, "f");
    std::size_t next_left = 0, next_right = 0;
    std::string left, right;
    for (const dv::SideBySideLine& row : diff.rows) {
        check(row.left_index.has_value() == row.old_line.has_value());
        check(row.right_index.has_value() == row.new_line.has_value());
        switch (row.kind) {
            case dv::RowKind::Context:
                check(row.left_index && row.right_index && row.left_text == row.right_text);
                break;
            case dv::RowKind::Removed:
                check(row.left_index && !row.right_index && row.right_text.empty());
                break;
            case dv::RowKind::Added:
                check(!row.left_index && row.right_index && row.left_text.empty());
                break;
        }
        check(row.left_text.find('\n') == std::string::npos &&
              row.right_text.find('\n') == std::string::npos);
        if (row.left_index) {
            check(*row.left_index == next_left);
            if (next_left++ > 0) left += '\n';
            left += row.left_text;
        }
        if (row.right_index) {
            check(*row.right_index == next_right);
            if (next_right++ > 0) right += '\n';
            right += row.right_text;
        }
    }
    check(left == diff.left_text && right == diff.right_text);

    const std::string saved = dv::new_side_file_text(diff.rows, diff.right_missing_final_newline);
    std::string expected;
    for (const dv::SideBySideLine& row : diff.rows) {
        if (!row.new_line) continue;
        expected += row.right_text;
        if (row.cr) expected += '\r';
        expected += '\n';
    }
    if (diff.right_missing_final_newline && !expected.empty()) expected.pop_back();
    check(saved == expected);
    if (diff.new_side_complete) check(next_right > 0 || saved.empty());

    const auto starts = dv::change_starts(diff.rows);
    for (std::size_t i : starts)
        check(i < diff.rows.size() && diff.rows[i].kind != dv::RowKind::Context);
    for (std::size_t i = 0; i < diff.rows.size(); ++i) {
        auto text = dv::row_content(diff.rows, i, true);
        check(text.has_value());
        auto [a, b] = dv::char_cols_to_byte_range(*text, 1, 3);
        check(a <= text->size() && b <= text->size());
        check(dv::char_to_byte_idx(*text, 2) <= text->size());
        check(dv::trimmed_line_char_count(*text) <= text->size());
    }
    return 0;
}
