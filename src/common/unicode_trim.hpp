#pragma once
// Trimming of white space at the ends of text: Unicode (the White_Space property) for UTF-8 text, only
// the ASCII white space characters, or a given set of characters.

#include <string_view>

namespace quarn::common {

bool is_unicode_whitespace(char32_t c);
// The text without leading and trailing white space; invalid UTF-8 counts as text, not space.
std::string_view trim_unicode_whitespace(std::string_view text);
// The same at one end only.
std::string_view trim_unicode_whitespace_start(std::string_view text);
std::string_view trim_unicode_whitespace_end(std::string_view text);
// The text without leading and trailing space, tab, line feed, carriage return, form feed or vertical tab.
std::string_view trim_ascii_whitespace(std::string_view text);
// The same at one end only.
std::string_view trim_ascii_whitespace_start(std::string_view text);
std::string_view trim_ascii_whitespace_end(std::string_view text);
// The text without leading and trailing bytes that are any of `chars`.
std::string_view trim_chars(std::string_view text, std::string_view chars);

}  // namespace quarn::common
