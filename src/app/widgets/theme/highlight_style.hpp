#pragma once
// Syntax styles of highlighted spans (editor, diff view, markdown), from tree-sitter capture names,
// each with a fixed colour per window theme and mode.

#include <cstdint>
#include <string_view>

#include "app/widgets/theme/theme.hpp"

namespace quarn::app::widgets {

enum class HighlightStyle : std::uint8_t {
    Plain,
    Variable,
    Constant,
    Module,
    Label,
    String,
    Character,
    Boolean,
    Number,
    Type,
    Attribute,
    Property,
    Function,
    Constructor,
    Operator,
    Keyword,
    Punctuation,
    Comment,
    CommentSpecial,
    Tag,
    TagAttribute,
    TagDelimiter,
    MarkupHeading,
    MarkupStrong,
    MarkupItalic,
    MarkupStrikethrough,
    MarkupLink,
    MarkupRaw,
    MarkupList,
    MarkupQuote,
    MarkupMath,
    DiffPlus,
    DiffMinus,
    DiffDelta,
};
inline constexpr std::size_t kHighlightStyleCount = 34;

// First prefix that matches, in a fixed order ("function.method" is Function); else Plain.
HighlightStyle highlight_style_from_capture_name(std::string_view name);

// Plain follows the record's text_secondary; every other style has its fixed colour for the
// record's theme and mode.
Color highlight_style_color(HighlightStyle style, const ThemeColors& colors);

}  // namespace quarn::app::widgets
