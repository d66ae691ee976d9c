#pragma once
// Diff rows printed as a reader would compare them: kind, old and new numbers, texts and the CR.

#include <ostream>

#include "app/ui/git/diff_view/diff_parser.hpp"

namespace quarn::app::ui::git::diff_view {

inline void PrintTo(const SideBySideLine& row, std::ostream* out) {
    const char kind = row.kind == RowKind::Removed ? '-' : row.kind == RowKind::Added ? '+' : ' ';
    *out << kind << " old " << (row.old_line ? std::to_string(*row.old_line) : "-") << " new "
         << (row.new_line ? std::to_string(*row.new_line) : "-") << " \"" << row.left_text << "\" \""
         << row.right_text << "\"" << (row.cr ? " CR" : "");
}

}  // namespace quarn::app::ui::git::diff_view
