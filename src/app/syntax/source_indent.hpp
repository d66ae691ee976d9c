#pragma once
// Enter's indentation by the syntax tree: brackets inside strings and comments do not count. Without a
// grammar for the file at hand (or for documents over 256 KiB) it is the text-only rule.

#include <cstddef>
#include <string_view>

#include "app/text/auto_indent.hpp"

namespace quarn::app::syntax {

inline constexpr std::size_t kSyncParseLimit = 262144;

// The caret at byte `caret_col_byte` of the line line_start .. line_end of the document.
text::EnterIndent enter_indent_for_source(std::string_view path, std::string_view document_text,
                                          std::size_t caret_byte, std::size_t line_start,
                                          std::size_t line_end, std::string_view line_text,
                                          std::size_t caret_col_byte, std::size_t tab_width);

}  // namespace quarn::app::syntax
