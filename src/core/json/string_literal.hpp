#pragma once
// A text as a JSON string literal, for JSON or JavaScript source put together by hand: in double
// quotes, with quotes, backslashes and control characters escaped, every other byte as it is (malformed
// UTF-8 too: the reader of the source decides about it). Light to include.

#include <string>
#include <string_view>

namespace quarn::core::json {

std::string string_literal(std::string_view text);

}  // namespace quarn::core::json
