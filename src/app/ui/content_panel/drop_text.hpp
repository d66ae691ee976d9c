#pragma once
// What a drop types into a terminal.

#include <string>
#include <string_view>

namespace quarn::app::ui::content_panel {

// A dropped path typed into an interactive shell so that it arrives as one word: in single quotes
// (' as '\''), or, when it holds a control character (which acts on the line even inside quotes: a
// line feed ends it, a tab completes), in the $'...' form of bash and zsh with each control byte,
// ' and \ escaped (\n, \t, \xHH).
std::string shell_typed_path(std::string_view path);

}  // namespace quarn::app::ui::content_panel
