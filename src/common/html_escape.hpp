#pragma once
// Text placed in HTML, as element content or a double-quoted attribute value.

#include <string>
#include <string_view>

namespace quarn::common {

// "&", "<", ">" and '"' as character references; everything else as it is.
std::string html_escape(std::string_view text);

}  // namespace quarn::common
