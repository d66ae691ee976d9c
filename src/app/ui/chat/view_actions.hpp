#pragma once
// The conversation view's pointer actions (on ConversationView) and the character classes of its word
// selection.

#include <cstddef>
#include <string_view>
#include <utility>

#include "app/ui/chat/conversation_view.hpp"

namespace quarn::app::ui::chat {

// CJK ideographs, kana, hangul and their extensions: each selects alone.
bool is_cjk(char32_t c);
// Alphanumeric or "_", never CJK.
bool is_word_char(char32_t c);
// The word around byte `position` of `text` as [start, end): a run of word characters, or the one
// character there. (0, 0) for an empty text.
std::pair<std::size_t, std::size_t> word_range_at(std::string_view text, std::size_t position);

}  // namespace quarn::app::ui::chat
