#pragma once
// The diagnostic form of a text, for messages that must show a value exactly: in double quotes, with
// quotes, backslashes and control characters escaped. Light to include (the codec header is not).

#include <string>
#include <string_view>

namespace quarn::core::json {

void debug_quoted(std::string& out, std::string_view text);

}  // namespace quarn::core::json
