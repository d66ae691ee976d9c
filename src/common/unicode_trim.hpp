#pragma once
// Trimming of Unicode white space (the White_Space property) at both ends of UTF-8 text.

#include <string_view>

namespace quarn::common {

bool is_unicode_whitespace(char32_t c);
// The text without leading and trailing white space; invalid UTF-8 counts as text, not space.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace quarn::common
