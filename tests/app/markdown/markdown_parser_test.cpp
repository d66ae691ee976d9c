// The markdown parser: block forms and their order, inline forms, plain text, and hostile nesting.

#include <gtest/gtest.h>

#include <string>

#include "app/ui/markdown/parser.hpp"

namespace md = quarn::app::ui::markdown;

namespace {

// A compact picture of a block list: one token per block, kind and what distinguishes it.
std::string shape(const std::vector<md::Block>& blocks) {
    std::string out;
    for (const md::Block& b : blocks) {
        // Each token starts with a letter, so an empty `out` means that no block has been written
        // yet and the separator lands only between tokens. Text may itself hold " | ", as the rows
        // of pipes that fail to become a table do.
        if (!out.empty()) out += " | ";
        if (auto* h = std::get_if<md::HeadingBlock>(&b)) {
            out += "H" + std::to_string(h->level) + ":" + md::spans_text(h->spans);
        } else if (auto* p = std::get_if<md::ParagraphBlock>(&b)) {
            out += "P:" + md::spans_text(p->spans);
        } else if (auto* c = std::get_if<md::CodeBlock>(&b)) {
            out += "C";
            // Fenced code without a language and indented code both print as plain "C:", so a case
            // can't tell these two apart by its expected string.
            if (c->lang) out += "(" + *c->lang + ")";
            out += ":" + md::block_plain_text(b);
        } else if (auto* q = std::get_if<md::QuoteBlock>(&b)) {
            // The recursion gives the inner list its own `out`, and the brackets show where the
            // quote ends: a heading and a quote inside a quote read "Q[H1:head | Q[P:inner]]".
            out += "Q[" + shape(q->blocks) + "]";
        } else if (auto* l = std::get_if<md::ListItemBlock>(&b)) {
            // Levels count from 0, and the number appears only for ordered items: "3. three"
            // becomes "L0#3:three", a bullet just "L0:item".
            out += "L" + std::to_string(l->level) + (l->ordered ? "#" + std::to_string(l->number) : "") +
                   ":" + md::spans_text(l->spans);
        } else if (std::holds_alternative<md::TableBlock>(b)) {
            out += "T:" + md::block_plain_text(b);
        } else {
            // Reached by whatever the branches above don't match, so a block kind added to the
            // variant would print as a rule until it gets its own branch.
            out += "R";
        }
    }
    return out;
}

}  // namespace

TEST(MarkdownParser, BlockForms) {
    // Several rows pair the same line with different surroundings. "    - four cols" is a nested
    // item after a list item but code after a paragraph, and "---" is a rule after a paragraph but
    // a list item when written "- - -". An ordered number of eleven digits counts as 1. A line of
    // pipes needs a delimiter row below it to start a table.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"  \n\t\n", ""},
        {"# Title", "H1:Title"},
        {"#  word", "H1:word"},
        {"#Title", "P:#Title"},
        {"####### seven", "P:####### seven"},
        {"###### six", "H6:six"},
        {"    # indented", "C:# indented"},
        {"```rust extra\nfn main() {}\n  x\n```trailing\nafter", "C(rust):fn main() {}\n  x | P:after"},
        {"```\nnever closed\n\nstill code", "C:never closed\n\nstill code"},
        {"  ```py\nx\n  ```", "C(py):x"},
        {"  - two cols\n    - four cols", "L0:two cols | L1:four cols"},
        {"para\n    - four cols", "P:para | C:- four cols"},
        {"- item\n        code", "L0:item | C:code"},
        {"3. three\n12345678901. big", "L0#3:three | L0#1:big"},
        {"-dash\n1.x\n-", "P:-dash 1.x -"},
        {"- - -", "L0:- -"},
        {"---", "R"},
        {"_ _ _", "R"},
        {"para\n---", "P:para | R"},
        {"para\n===", "P:para ==="},
        {"- item\ncontinued", "L0:item | P:continued"},
        {"> quoted\nlazy line\n\nafter", "Q[P:quoted lazy line] | P:after"},
        {"> # head\n> > inner", "Q[H1:head | Q[P:inner]]"},
        {"| a | b | c |\n|:--|--:|:-:|\n| 1 | 2 |", "T:a\tb\tc\n1\t2"},
        {"| a | b |\n| x | y |", "P:| a | b | | P:| x | y |"},
        {"a | b\n---|---\nc | d\n\ne | f", "T:a\tb\nc\td | P:e | f"},
        {"para\n| not a row", "P:para | P:| not a row"},
        {"two spaces  \nnext", "P:two spaces\nnext"},
        {"backslash\\\nnext", "P:backslash\nnext"},
        {"plain\nnext", "P:plain next"},
        {"line\r\nwindows\r\n", "P:line windows"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the printed input tells which row
    // failed.
    for (const auto& [input, want] : cases)
        EXPECT_EQ(shape(md::parse(input)), want) << input;
}

TEST(MarkdownParser, TableAlignments) {
    auto blocks = md::parse("h1|h2|h3|h4\n:---|---:|:---:|---\n");
    // Stops the test before `blocks[0]` is read from an empty list. The header and its delimiter
    // row are enough for a table, and dashes without a colon align left.
    ASSERT_EQ(blocks.size(), 1u);
    const auto& t = std::get<md::TableBlock>(blocks[0]);
    using A = md::TableAlign;
    EXPECT_EQ(t.aligns, (std::vector<A>{A::Left, A::Right, A::Center, A::Left}));
    EXPECT_TRUE(t.rows.empty());
}

TEST(MarkdownParser, InlineForms) {
    struct Case {
        const char* input;
        std::vector<md::Span> want;
    };
    // The bits follow the order of the flags in `Span`: 1 bold, 2 italic, 4 struck, 8 code, so 3
    // is bold and italic together. The values are passed by position, so reordering the members of
    // `Span` would silently change what each case expects.
    const auto span = [](std::string text, int flags = 0, std::optional<std::string> link = std::nullopt) {
        return md::Span{std::move(text),  std::move(link),  (flags & 1) != 0,
                        (flags & 2) != 0, (flags & 4) != 0, (flags & 8) != 0};
    };
    // Markers that find no partner stay as text, while "****" closes around nothing and yields no
    // span. An underscore inside a word is literal, also after a letter outside ASCII, but an
    // asterisk may close in mid-word. Code and link text keep the markers inside them.
    const Case cases[] = {
        {"snake_case_name", {span("snake_case_name")}},
        {"_it_ x", {span("it", 2), span(" x")}},
        {"*it*alic", {span("it", 2), span("alic")}},
        {"a `` b", {span("a "), span("", 8), span(" b")}},
        {"`**x**`", {span("**x**", 8)}},
        {"**b *i* b**", {span("b ", 1), span("i", 3), span(" b", 1)}},
        {"****", {}},
        {"~~gone~~", {span("gone", 4)}},
        {"[a **b**](http://x) !", {span("a **b**", 0, "http://x"), span(" !")}},
        {"![img](p.png)", {span("!"), span("img", 0, "p.png")}},
        {"[open](no close", {span("[open](no close")}},
        {"**unclosed x", {span("**unclosed x")}},
        {"**", {span("**")}},
        {"é_x_", {span("é_x_")}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(md::parse_inline(c.input), c.want) << c.input;
}

TEST(MarkdownParser, DocTextOfEveryKind) {
    const auto blocks = md::parse(
        "# Head *x*\n\npara `c`\n\n```\na\nb\n```\n\n> q1\n> q2\n\n- item\n2. "
        "two\n\n|h1|h2|\n|-|-|\n|r1|r2|\n\n***\n");
    // Blocks are parted by one newline, table cells by a tab, and the two quoted lines are joined
    // by a space. The rule at the end has no text of its own.
    EXPECT_EQ(md::doc_text(blocks), "Head x\npara c\na\nb\nq1 q2\nitem\ntwo\nh1\th2\nr1\tr2\n");
    EXPECT_EQ(md::doc_text({}), "");
}

TEST(MarkdownParser, HostileInputStaysBounded) {
    // 100,000 quote markers nest 32 levels; the rest stays text of the innermost quote.
    const std::string deep(100000, '>');
    auto blocks = md::parse(deep + " end");
    int depth = 0;
    const std::vector<md::Block>* level = &blocks;
    // Goes down as long as a level holds exactly one quote, and stops at the paragraph inside the
    // innermost one. `level` points into `blocks`, which must stay alive and unchanged meanwhile.
    while (level->size() == 1 && std::holds_alternative<md::QuoteBlock>((*level)[0])) {
        level = &std::get<md::QuoteBlock>((*level)[0]).blocks;
        ++depth;
    }
    EXPECT_EQ(depth, md::kMaxQuoteDepth);
    ASSERT_EQ(level->size(), 1u);
    // With 32 markers used up as quotes, 99,968 of them remain as text before " end".
    EXPECT_EQ(md::block_plain_text((*level)[0]), std::string(100000 - md::kMaxQuoteDepth, '>') + " end");

    // Unclosed markers on one long line are scanned once each, not once per position.
    const std::string brackets(1 << 20, '[');
    EXPECT_EQ(md::spans_text(md::parse_inline(brackets)), brackets);
    std::string mixed;
    // Makes 500,000 characters of interleaved markers. Some may pair up and vanish from the text,
    // so only an upper bound on its size is checked.
    for (int i = 0; i < 100000; ++i)
        mixed += "*_`[~";
    EXPECT_LE(md::doc_text(md::parse(mixed)).size(), mixed.size());

    // A link target holding a newline (by a hard break) or a NUL is kept as written.
    auto link = md::parse_inline(std::string("[x](a\0b)", 8));
    // The lengths 8 and 3 are given because a string built from the literal alone would end at the
    // NUL, leaving "[x](a" as input.
    ASSERT_EQ(link.size(), 1u);
    EXPECT_EQ(*link[0].link, std::string("a\0b", 3));
}
