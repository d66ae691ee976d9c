#pragma once
// Text laid out in lines of whole words, as dialogs show messages and hints.

#include <string>
#include <string_view>
#include <vector>

#include "ui/draw_context.hpp"

namespace quarn::app::widgets {

// Splits text into lines at most `max_width` points wide in the context's current font: paragraphs at
// line feeds, words at white space (a no-break space joins), over-long words broken between characters.
std::vector<std::string> wrap_words_to_lines(const ui::DrawContext& ctx, std::string_view text,
                                             float max_width);

}  // namespace quarn::app::widgets
