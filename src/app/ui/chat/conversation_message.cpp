#include "app/ui/chat/conversation_message.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "app/i18n/chat_time.hpp"
#include "app/ui/chat/measure_memory.hpp"
#include "app/widgets/theme/style.hpp"
#include "core/records/conversation.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::ui::chat {

namespace md = markdown;

namespace {

thread_local bool g_remember_measurements = true;

// One thread's text measurements, remembered: wrapping a message measures the same characters and
// words over and over (every character of a placed run, every prefix tried for a line). Lookups come
// on a thread whose caches are cold from other work, so the words are kept in one flat table: a
// lookup reads one entry holding the hash, the font, the metrics and the text itself, where a node
// map would read a bucket, a node and the key's copy. The tables are bounded and start afresh when
// full or when the platform's measurer changes.
class RememberedMeasurer final : public quarn::ui::TextMeasurer {
public:
    static constexpr std::size_t kMaxEntries = 1 << 12;

    explicit RememberedMeasurer(std::shared_ptr<quarn::ui::TextMeasurer> base) : base_(std::move(base)) {}

    const std::shared_ptr<quarn::ui::TextMeasurer>& base() const { return base_; }

    quarn::ui::TextMetrics measure(std::string_view text, const quarn::ui::FontSpec& font) override {
        // Family names are interned, and so is the interface font's current name: the address tells
        // fonts apart.
        const std::string_view family = font.family ? *font.family : quarn::ui::ui_font();
        const char* family_id = family.data();
        const auto style =
            static_cast<std::uint8_t>(static_cast<unsigned>(font.style()) | (font.family ? 4u : 0u));
        // Single ASCII characters are most of the calls (a placed run's positions measure each
        // character): they are kept in a table per font, without hashing.
        if (text.size() == 1 && static_cast<unsigned char>(text[0]) < 0x80) {
            Ascii& table = ascii_for(family_id, font.size, style);
            auto& slot = table.metrics[static_cast<unsigned char>(text[0])];
            if (!slot) slot = base_->measure(text, font);
            return *slot;
        }
        if (text.size() > Entry::kText) return measure_long(text, font, family_id, style);
        if (entries_.empty()) entries_.resize(kSlots);
        if (used_ >= kMaxEntries) {
            std::fill(entries_.begin(), entries_.end(), Entry{});
            used_ = 0;
        }
        // The text's hash (good in its low bits, which pick the entry) with the font mixed in.
        std::uint32_t size_bits = 0;
        std::memcpy(&size_bits, &font.size, sizeof size_bits);
        std::uint64_t h = std::hash<std::string_view>{}(text) ^
                          reinterpret_cast<std::uintptr_t>(family_id) * 0x9e3779b97f4a7c15ull ^
                          (std::uint64_t{size_bits} << 8 | style) * 0xff51afd7ed558ccdull;
        if (h == 0) h = 1;
        // Linear probing in a table at most half full.
        for (std::size_t i = h & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
            Entry& e = entries_[i];
            if (e.hash == 0) {
                const quarn::ui::TextMetrics metrics = base_->measure(text, font);
                e.hash = h;
                e.family_id = family_id;
                e.size = font.size;
                e.style = style;
                e.length = static_cast<std::uint8_t>(text.size());
                e.metrics = metrics;
                std::memcpy(e.text, text.data(), text.size());
                ++used_;
                return metrics;
            }
            if (e.hash == h && e.family_id == family_id && e.size == font.size && e.style == style &&
                e.length == text.size() && std::memcmp(e.text, text.data(), text.size()) == 0)
                return e.metrics;
        }
    }

private:
    // One remembered text of up to kText bytes in one cache line; hash 0 marks a free entry.
    struct alignas(64) Entry {
        static constexpr std::size_t kText = 28;
        std::uint64_t hash = 0;
        const char* family_id = nullptr;
        float size = 0;
        quarn::ui::TextMetrics metrics;
        std::uint8_t style = 0;
        std::uint8_t length = 0;
        char text[kText] = {};
    };
    static_assert(sizeof(Entry) == 64);
    // Twice the entries kept, so that probes stay short.
    static constexpr std::size_t kSlots = kMaxEntries * 2;

    // Longer texts (long words, code lines, prefixes tried while wrapping them) in a map by key.
    quarn::ui::TextMetrics measure_long(std::string_view text, const quarn::ui::FontSpec& font,
                                        const char* family_id, std::uint8_t style) {
        key_.assign(text);
        key_.push_back('\0');
        key_.append(reinterpret_cast<const char*>(&family_id), sizeof family_id);
        key_.append(reinterpret_cast<const char*>(&font.size), sizeof font.size);
        key_.push_back(static_cast<char>(style));
        if (auto it = known_.find(key_); it != known_.end()) return it->second;
        const quarn::ui::TextMetrics metrics = base_->measure(text, font);
        if (known_.size() >= kMaxEntries) known_.clear();
        known_.emplace(key_, metrics);
        return metrics;
    }

    static constexpr std::size_t kMaxAsciiFonts = 16;
    struct Ascii {
        const char* family_id = nullptr;
        float size = 0;
        std::uint8_t style = 0;
        std::array<std::optional<quarn::ui::TextMetrics>, 128> metrics{};
    };

    Ascii& ascii_for(const char* family_id, float size, std::uint8_t style) {
        if (last_ascii_ < ascii_.size()) {
            Ascii& last = ascii_[last_ascii_];
            if (last.family_id == family_id && last.size == size && last.style == style) return last;
        }
        for (std::size_t i = 0; i < ascii_.size(); ++i) {
            if (ascii_[i].family_id == family_id && ascii_[i].size == size && ascii_[i].style == style) {
                last_ascii_ = i;
                return ascii_[i];
            }
        }
        if (ascii_.size() >= kMaxAsciiFonts) ascii_.clear();
        ascii_.push_back(Ascii{family_id, size, style, {}});
        last_ascii_ = ascii_.size() - 1;
        return ascii_.back();
    }

    std::shared_ptr<quarn::ui::TextMeasurer> base_;
    std::vector<Ascii> ascii_;
    std::size_t last_ascii_ = 0;
    std::vector<Entry> entries_;  // allocated on first use
    std::size_t used_ = 0;
    std::unordered_map<std::string, quarn::ui::TextMetrics> known_;
    std::string key_;
};

// The calling thread's remembering measurer over the platform's current one (the platform's own on a
// thread that remembers nothing).
std::shared_ptr<quarn::ui::TextMeasurer> remembered_measurer() {
    if (!g_remember_measurements) return quarn::ui::text_measurer();
    thread_local std::shared_ptr<RememberedMeasurer> measurer;
    auto base = quarn::ui::text_measurer();
    if (!measurer || measurer->base() != base)
        measurer = std::make_shared<RememberedMeasurer>(std::move(base));
    return measurer;
}

}  // namespace

void measure_without_memory_on_this_thread() {
    g_remember_measurements = false;
}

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

std::size_t blocks_text_length(const std::vector<md::Block>& blocks) {
    std::size_t length = 0;
    for (std::size_t b = 0; b < blocks.size(); ++b)
        length += md::block_plain_text(blocks[b]).size() + (b ? 1 : 0);
    return length;
}

ConversationMessage ConversationMessage::make(std::string id, std::uint8_t role, std::uint8_t kind,
                                              std::string time, std::string model, std::string markdown) {
    ConversationMessage m;
    m.id = std::move(id);
    m.time = std::move(time);
    m.model = std::move(model);
    m.content_blocks = parse_content_blocks(markdown);
    m.content_text_length = blocks_text_length(m.content_blocks);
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
    translation_text_length = blocks_text_length(translation_blocks);
}

void ConversationMessage::parse_shown_translation() {
    translation_blocks = parse_translation_blocks(translation);
    translation_text_length = blocks_text_length(translation_blocks);
}

ConversationMessage ConversationMessage::without_blocks() const {
    ConversationMessage m;
    m.id = id;
    m.time = time;
    m.model = model;
    m.markdown = markdown;
    m.translation = translation;
    m.content_hash = content_hash;
    m.role = role;
    m.kind = kind;
    m.show_translation = show_translation;
    m.content_text_length = content_text_length;
    m.translation_text_length = translation_text_length;
    return m;
}

void ConversationMessage::parse_shown_blocks() {
    if (show_translation)
        ensure_translation_blocks();
    else if (content_blocks.empty())
        content_blocks = parse_content_blocks(markdown);
}

MessageRender ConversationMessage::render(std::uint32_t width, std::string_view font) const {
    quarn::ui::DrawContext ctx = quarn::ui::DrawContext::new_measuring(remembered_measurer());
    ctx.set_font(quarn::ui::FontFamily{}, widgets::metrics().font_size, false);
    const std::string_view f = static_font_name(font);
    MessageRender r;
    r.layout = md::build_layout(ctx, shown_blocks(), width > 24 ? width - 24 : 0, f, chat_message_style(),
                                widgets::metrics().font_size);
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
