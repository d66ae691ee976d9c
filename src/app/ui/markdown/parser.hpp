#pragma once
// A small line-based markdown parser shared by the editor's preview, chat messages, the commit tip and
// the translation tip. It recognises a fixed set of block forms line by line and a fixed set of inline
// forms left to right, never fails, and turns any text into a flat list of blocks (lists are flat:
// nesting is only the item's level). The plain text of the blocks (`doc_text`) is the string that
// selection and copy index.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarn::app::ui::markdown {

// One run of inline text with one style.
struct Span {
    std::string text;
    std::optional<std::string> link;  // only on spans made from a link
    bool bold = false;
    bool italic = false;
    bool strike = false;
    bool code = false;
    friend bool operator==(const Span&, const Span&) = default;
};
using Spans = std::vector<Span>;
using Cell = Spans;

enum class TableAlign : std::uint8_t { Left = 0, Center = 1, Right = 2 };

struct Block;

struct HeadingBlock {
    Spans spans;
    std::uint8_t level = 1;  // 1..6
};
struct ParagraphBlock {
    Spans spans;
};
struct CodeBlock {
    std::optional<std::string> lang;  // first word of the fence's info string
    std::vector<std::string> lines;
};
struct QuoteBlock {
    std::vector<Block> blocks;
};
struct ListItemBlock {
    Spans spans;
    std::uint32_t level = 0;   // indentation columns / 4
    std::uint32_t number = 0;  // 0 for bullets
    bool ordered = false;
};
struct TableBlock {
    std::vector<Cell> header;
    std::vector<std::vector<Cell>> rows;
    std::vector<TableAlign> aligns;  // one per cell of the delimiter row
};
struct RuleBlock {};

// The variant index is what layout and painting switch on: heading, paragraph, code, quote, list
// item, table, rule.
struct Block : std::variant<HeadingBlock, ParagraphBlock, CodeBlock, QuoteBlock, ListItemBlock, TableBlock,
                            RuleBlock> {
    using variant::variant;
};

// Quotes nest at most this deep; deeper ">" markers stay text of the innermost quote, so a line of
// thousands of ">" from a file or a model's message neither recurses nor lays out without bound.
inline constexpr int kMaxQuoteDepth = 32;

std::vector<Block> parse(std::string_view text);
std::vector<Span> parse_inline(std::string_view text);

std::string block_plain_text(const Block& block);
// The plain text of each block, joined with "\n".
std::string doc_text(const std::vector<Block>& blocks);
// The concatenated text of a run of spans.
std::string spans_text(const Spans& spans);

}  // namespace quarn::app::ui::markdown
