#pragma once
// Syntax colours of fenced code blocks, computed on the UI thread while laying out. Only grammars
// already in the grammar cache are used: a fence naming any other language stays plain and starts no
// download, and so does a block whose colours take longer than the UI thread's budget.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// These come before this namespace opens: the widget kit's headers name `ui::` types from inside
// quarn::app, which quarn::app::ui would hide.
#include "app/syntax/syntax_highlighter.hpp"
#include "app/widgets/theme/highlight_style.hpp"

namespace quarn::app::ui::markdown {

// Bytes [start, end) of one line, in one syntax style.
struct CodeRange {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    widgets::HighlightStyle style{};
    friend bool operator==(const CodeRange&, const CodeRange&) = default;
};
// Per line of the code, line-relative ranges in order, without overlaps.
using CodeRanges = std::vector<std::vector<CodeRange>>;

// The grammar a fence's language word names: trimmed of blanks and of "{", "}", ".", ",", "=", lower
// case, aliases resolved ("rs" is "rust"); none for the plain-text names.
std::optional<std::string> fence_grammar(std::string_view lang);

// Colours of `code` in the fence's language; none without a grammar or query for it.
std::optional<CodeRanges> highlight_code(std::string_view lang, std::string_view code);

}  // namespace quarn::app::ui::markdown
