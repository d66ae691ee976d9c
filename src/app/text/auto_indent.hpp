#pragma once
// The indentation of the line Enter opens: one level more after an opener, one less before a closer,
// and a second line for the text after the caret when it stands between the two.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::app::text {

struct EnterIndent {
    std::string indent;
    // The indentation of an extra line that receives the text after the caret.
    std::optional<std::string> closing;
    friend bool operator==(const EnterIndent&, const EnterIndent&) = default;
};

// Text-only rule for a line split at byte `split`.
EnterIndent enter_indent_heuristic(std::string_view line_text, std::size_t split, std::size_t tab_width);

// The rule for the caret at byte `caret_col_byte` of the line line_start .. line_end of the document.
// Without a grammar for the file this is the text-only rule.
EnterIndent enter_indent_for_source(std::string_view path, std::string_view document_text,
                                    std::size_t caret_byte, std::size_t line_start, std::size_t line_end,
                                    std::string_view line_text, std::size_t caret_col_byte,
                                    std::size_t tab_width);

}  // namespace quarn::app::text
