#pragma once
// The file:// address of a local path, as drag-and-drop targets and browsers take it.

#include <string>
#include <string_view>

namespace quarn::common {

// "file://" and the path, every byte but letters, digits, '/', '-', '_', '.' and '~' percent-encoded.
std::string file_uri(std::string_view path);

}  // namespace quarn::common
