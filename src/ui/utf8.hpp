#pragma once
// Small UTF-8 helpers for text layout. Invalid sequences decode as U+FFFD, one per bad byte.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace quarn::ui {

// Decodes one code point starting at `pos`; advances `pos` past it.
char32_t next_code_point(std::string_view s, std::size_t& pos);
std::u32string decode_utf8(std::string_view s);
using core::append_utf8;

// CJK and full-width characters, which break lines on their own and take two cells.
bool is_wide_cjk(char32_t c);

}  // namespace quarn::ui
