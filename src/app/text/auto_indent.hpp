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

// The opener and closer rules over the text before and after the caret, from the indentation `ws`
// (the syntax-aware rule applies them to the line with strings and comments cut out).
EnterIndent enter_indent_from_parts(std::string_view before, std::string_view after, std::string_view ws,
                                    std::size_t tab_width);

}  // namespace quarn::app::text
