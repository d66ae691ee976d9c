#include "app/ui/chat/conversation_message.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "app/i18n/chat_time.hpp"
#include "core/records/conversation.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::ui::chat {

namespace md = markdown;

std::vector<md::Block> parse_content_blocks(std::string_view text) {
    std::vector<md::Block> blocks = md::parse(text);
    if (blocks.empty()) blocks.emplace_back(md::ParagraphBlock{});
    return blocks;
}

const md::MarkdownStyle& chat_message_style() {
    static const md::MarkdownStyle style = [] {
        md::MarkdownStyle s;
        s.heading_scale = {1.5f, 1.35f, 1.25f, 1.15f, 1.07f, 1.0f};
        s.bottom_pad = 0;
        s.block_gap = 6;
        s.list_gap = 2;
        s.list_indent = 20;
        s.code_pad = 6;
        s.code_left = 8;
        s.code_scale = 0.92f;
        s.line_height = 1.5f;
        s.list_line_height = 1.1f;
        s.code_line_height = 1.5f;
        s.cell_pad_x = 8;
        s.cell_pad_y = 4;
        return s;
    }();
    return style;
}

std::string_view static_font_name(std::string_view name) {
    static std::mutex mutex;
    // Nodes of a std::set never move, so the views handed out stay valid.
    static std::set<std::string, std::less<>> names;
    std::lock_guard lock(mutex);
    auto it = names.find(name);
    if (it == names.end()) it = names.emplace(name).first;
    return *it;
}

std::uint64_t content_hash_of(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

ConversationMessage ConversationMessage::make(std::string id, std::uint8_t role, std::uint8_t kind,
                                              std::string time, std::string model, std::string markdown) {
    ConversationMessage m;
    m.id = std::move(id);
    m.time = std::move(time);
    m.model = std::move(model);
    m.content_blocks = parse_content_blocks(markdown);
    m.content_hash = content_hash_of(markdown);
    m.markdown = std::move(markdown);
    m.role = role;
    m.kind = kind;
    return m;
}

ConversationMessage ConversationMessage::from_record(const core::AiConversationMessage& record) {
    return make(record.id, static_cast<std::uint8_t>(record.role), static_cast<std::uint8_t>(record.kind),
                i18n::format_chat_time(record.time), record.model, record.markdown);
}

std::vector<md::Block> ConversationMessage::parse_translation_blocks(const std::optional<std::string>& text) {
    if (!text) return {};
    return parse_content_blocks(*text);
}

void ConversationMessage::set_translation(std::optional<std::string> text) {
    if (text && std::all_of(text->begin(), text->end(), [](unsigned char c) {
            return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        }))
        text.reset();
    translation = std::move(text);
    translation_blocks = parse_translation_blocks(translation);
}

void ConversationMessage::ensure_translation_blocks() {
    if (show_translation && translation_blocks.empty() && translation)
        translation_blocks = parse_translation_blocks(translation);
}

MessageRender ConversationMessage::render(std::uint32_t width, std::string_view font) const {
    quarn::ui::DrawContext ctx = quarn::ui::DrawContext::new_measuring();
    ctx.set_font(quarn::ui::FontFamily{}, 12.0f, false);
    const std::string_view f = static_font_name(font);
    MessageRender r;
    r.layout =
        md::build_layout(ctx, shown_blocks(), width > 24 ? width - 24 : 0, f, chat_message_style(), 12.0f);
    r.height = r.layout.height + (is_user() ? 28 : 32) + 8;
    r.width = width;
    return r;
}

bool ConversationMessage::same_as(const ConversationMessage& o) const {
    // Blocks are parsed from `markdown` and `translation`, so equal sources mean equal blocks.
    return id == o.id && role == o.role && kind == o.kind && time == o.time && model == o.model &&
           markdown == o.markdown && content_hash == o.content_hash && translation == o.translation &&
           show_translation == o.show_translation;
}

}  // namespace quarn::app::ui::chat
