#pragma once
// Trimming of white space at both ends of text: Unicode (the White_Space property) for UTF-8 text, or
// only the ASCII white space characters.

#include <string_view>

namespace quarn::common {

bool is_unicode_whitespace(char32_t c);
// The text without leading and trailing white space; invalid UTF-8 counts as text, not space.
std::string_view trim_unicode_whitespace(std::string_view text);
// The text without leading and trailing space, tab, line feed, carriage return, form feed or vertical tab.
std::string_view trim_ascii_whitespace(std::string_view text);

}  // namespace quarn::common
