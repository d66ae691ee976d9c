#pragma once
// One message of an AI tool's conversation as the chat panel shows it: the text parsed into markdown
// blocks, an optional translation with its own blocks, and its finished layout for one width.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/markdown/layout.hpp"
#include "app/ui/markdown/parser.hpp"

namespace quarn::core {
struct AiConversationMessage;
}

namespace quarn::app::ui::chat {

// A message's layout for one width and the height of its whole item (header and bubble).
struct MessageRender {
    markdown::Layout layout;
    std::uint32_t width = 0;
    std::int32_t height = 0;
};

// The parser's blocks, or one empty paragraph when it finds none: a message always has a block.
std::vector<markdown::Block> parse_content_blocks(std::string_view text);
// The style handed to the markdown layout for chat messages (base size 12).
const markdown::MarkdownStyle& chat_message_style();
// A copy of `name` that lives as long as the process; equal names give the same copy.
std::string_view static_font_name(std::string_view name);

struct ConversationMessage {
    std::string id;
    std::string time;  // already formatted for display
    std::string model;
    std::vector<markdown::Block> content_blocks;
    std::string markdown;
    std::vector<markdown::Block> translation_blocks;
    std::optional<std::string> translation;  // never blank
    std::uint64_t content_hash = 0;
    std::uint8_t role = 0;  // 0 the user, else the assistant
    std::uint8_t kind = 0;  // non-zero: a thinking message, shown folded unless expanded
    bool show_translation = false;
    // Plain-text lengths of the two block lists (as the conversation text counts them), kept with them.
    std::size_t content_text_length = 0;
    std::size_t translation_text_length = 0;

    static ConversationMessage from_record(const core::AiConversationMessage& record);
    static ConversationMessage make(std::string id, std::uint8_t role, std::uint8_t kind, std::string time,
                                    std::string model, std::string markdown);

    bool is_user() const { return role == 0; }
    bool is_collapsible() const { return kind != 0; }
    const std::vector<markdown::Block>& shown_blocks() const {
        return show_translation ? translation_blocks : content_blocks;
    }
    std::size_t shown_text_length() const {
        return show_translation ? translation_text_length : content_text_length;
    }
    static std::vector<markdown::Block> parse_translation_blocks(const std::optional<std::string>& text);
    // A blank translation is stored as none.
    void set_translation(std::optional<std::string> text);
    // Parses a shown translation that has no blocks yet; inline, as the view asks it of every message.
    void ensure_translation_blocks() {
        if (show_translation && translation_blocks.empty() && translation) parse_shown_translation();
    }
    void parse_shown_translation();
    // A copy without the parsed blocks, for a thread that parses them itself (parse_shown_blocks):
    // copying a parsed message costs an allocation per block, span and cell.
    ConversationMessage without_blocks() const;
    // Parses the shown block list when it is empty, as `make` and `set_translation` do.
    void parse_shown_blocks();
    MessageRender render(std::uint32_t width, std::string_view font) const;

    // Every field, blocks compared through their source text and translation.
    bool same_as(const ConversationMessage& other) const;
};

std::uint64_t content_hash_of(std::string_view text);
// The plain texts' lengths of `blocks` with one separator after each but the last.
std::size_t blocks_text_length(const std::vector<markdown::Block>& blocks);

}  // namespace quarn::app::ui::chat
