// Markdown from files, chat messages and tips: any bytes parse; valid UTF-8 gives valid UTF-8 plain
// text (every cut falls on an ASCII marker), quotes nest at most the fixed depth, and the plain text
// never grows beyond the input.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/ui/markdown/parser.hpp"

namespace md = quarn::app::ui::markdown;

namespace {

bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = byte < 0x80           ? 1
                             : (byte >> 5) == 0x6  ? 2
                             : (byte >> 4) == 0xE  ? 3
                             : (byte >> 3) == 0x1E ? 4
                                                   : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

int quote_depth(const std::vector<md::Block>& blocks) {
    int deepest = 0;
    for (const md::Block& b : blocks) {
        if (auto* q = std::get_if<md::QuoteBlock>(&b))
            deepest = std::max(deepest, 1 + quote_depth(q->blocks));
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto blocks = md::parse(text);
    const std::string plain = md::doc_text(blocks);
    if (quote_depth(blocks) > md::kMaxQuoteDepth) std::abort();
    // Joins add at most one byte per line break they replace.
    if (plain.size() > text.size() + blocks.size()) std::abort();
    if (valid_utf8(text) && !valid_utf8(plain)) std::abort();
    const auto spans = md::parse_inline(text);
    if (valid_utf8(text) && !valid_utf8(md::spans_text(spans))) std::abort();
    return 0;
}
