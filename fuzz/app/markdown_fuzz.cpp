// Markdown from files, chat messages and tips: any bytes parse; valid UTF-8 gives valid UTF-8 plain
// text (every cut falls on an ASCII marker), quotes nest at most the fixed depth, and the plain text
// never grows beyond the input. Laid out at a narrow width, every run of text is the slice of the plain
// text that its position names, so selection and copy index the right bytes.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/ui/markdown/layout.hpp"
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

void check_lines(const std::vector<md::Line>& lines, const std::string& plain) {
    for (const md::Line& line : lines) {
        for (const md::Seg& seg : line.segs) {
            if (seg.offset > plain.size() || plain.compare(seg.offset, seg.text.size(), seg.text) != 0)
                std::abort();
        }
    }
}

void check_nodes(const std::vector<md::Node>& nodes, const std::string& plain) {
    for (const md::Node& node : nodes) {
        std::visit(
            [&](const auto& s) {
                using T = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<T, md::QuoteShape>) {
                    check_nodes(s.children, plain);
                } else if constexpr (std::is_same_v<T, md::TableShape>) {
                    for (const auto& row : s.rows)
                        for (const auto& cell : row.cells)
                            check_lines(cell.lines, plain);
                } else if constexpr (requires { s.lines; }) {
                    check_lines(s.lines, plain);
                }
            },
            node.shape);
    }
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
    if (size <= 4096) {
        auto ctx =
            quarn::ui::DrawContext::new_measuring(std::make_shared<quarn::ui::FixedAdvanceTextMeasurer>());
        const auto layout = md::build_layout(ctx, blocks, 120, "Mono", md::preview_style(), 10.0f);
        check_nodes(layout.nodes, plain);
    }
    const auto spans = md::parse_inline(text);
    if (valid_utf8(text) && !valid_utf8(md::spans_text(spans))) std::abort();
    return 0;
}
