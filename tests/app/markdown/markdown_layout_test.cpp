// Markdown layout with a fixed-width measurer (size 10: a character is 5 pixels, a CJK one 10, bold
// adds 10 %): node positions of every block kind, wrapping and breaking, table fitting, anchors,
// extents and code-block colours.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/syntax/grammar_bundles.hpp"
#include "app/ui/markdown/code_highlight.hpp"
#include "app/ui/markdown/diagram_bridge.hpp"
#include "app/ui/markdown/layout.hpp"
#include "common/test_process.hpp"

namespace md = quarn::app::ui::markdown;
using quarn::ui::DrawContext;
using quarn::ui::FixedAdvanceTextMeasurer;

namespace {

md::Layout lay(std::string_view text, std::uint32_t width, float size = 10.0f) {
    auto ctx = DrawContext::new_measuring(std::make_shared<FixedAdvanceTextMeasurer>());
    return md::build_layout(ctx, md::parse(text), width, "Mono", md::preview_style(), size);
}

std::vector<std::string> line_texts(const std::vector<md::Line>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        std::string s;
        for (const auto& seg : l.segs)
            s += seg.text;
        out.push_back(s);
    }
    return out;
}

const md::TableShape& table_of(const md::Layout& layout) {
    return std::get<md::TableShape>(layout.nodes.at(0).shape);
}

}  // namespace

TEST(MarkdownLayout, NodePositionsOfEveryBlockKind) {
    const auto layout =
        lay("# Title\n\npara\n\n- item\n- two\n\n```\na\n```\n\n> q\n\n---\n\n|h|\n|-|\n|r|\n", 200);
    struct Want {
        std::size_t index;
        std::int32_t y, bottom;
    };
    const Want want[] = {{0, 0, 40},    {1, 50, 67},   {2, 77, 88},   {3, 90, 101},
                         {4, 111, 138}, {5, 148, 173}, {6, 183, 194}, {7, 204, 251}};
    ASSERT_EQ(layout.nodes.size(), 8u);
    for (const auto& w : want) {
        EXPECT_EQ(layout.nodes[w.index].y, w.y) << w.index;
        EXPECT_EQ(layout.nodes[w.index].bottom, w.bottom) << w.index;
    }
    EXPECT_EQ(layout.height, 251 + 16);

    const auto& heading = std::get<md::HeadingShape>(layout.nodes[0].shape);
    EXPECT_TRUE(heading.underline);
    EXPECT_EQ(heading.underline_y, 36);
    ASSERT_EQ(layout.anchors.size(), 1u);
    EXPECT_EQ(layout.anchors[0].id, "title");
    EXPECT_EQ(layout.anchors[0].y, 6);

    const auto& item = std::get<md::ListItemShape>(layout.nodes[2].shape);
    EXPECT_EQ(item.bullet_x, 24);
    EXPECT_EQ(item.bullet_y, 81);
    EXPECT_EQ(item.lines.at(0).segs.at(0).x, 38);

    // Text positions run through doc_text: "Title\npara\nitem\ntwo\na\nq\n\nh\nr".
    EXPECT_EQ(std::get<md::TextShape>(layout.nodes[1].shape).lines[0].segs[0].offset, 6u);
    const auto& code = std::get<md::CodeShape>(layout.nodes[4].shape);
    EXPECT_EQ(code.offset, 20u);
    EXPECT_EQ(layout.code_text(20), "a");
    const auto& quote = std::get<md::QuoteShape>(layout.nodes[5].shape);
    ASSERT_EQ(quote.children.size(), 1u);
    EXPECT_EQ(quote.children[0].x, 12);
    EXPECT_EQ(std::get<md::TableShape>(layout.nodes[7].shape).rows.at(1).separator, 227);

    // An empty document is only the bottom pad less one gap.
    EXPECT_EQ(lay("", 200).height, 6);
    EXPECT_TRUE(lay("", 200).nodes.empty());
}

TEST(MarkdownLayout, WrappingBreaksWordsCjkAndLongTokens) {
    struct Case {
        const char* text;
        std::uint32_t width;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"aaaa bbbb cccc", 40, {"aaaa ", "bbbb ", "cccc"}},
        {"abcdefghijklmnopqrstuvwxyz0123", 50, {"abcdefghij", "klmnopqrst", "uvwxyz0123"}},
        {"中文中文中文", 25, {"中文", "中文", "中文"}},
        {"ab（cd）", 30, {"ab", "（cd）"}},
        {"hard  \nbreak", 200, {"hard", "break"}},
    };
    for (const auto& c : cases) {
        const auto layout = lay(c.text, c.width);
        ASSERT_EQ(layout.nodes.size(), 1u) << c.text;
        EXPECT_EQ(line_texts(std::get<md::TextShape>(layout.nodes[0].shape).lines), c.lines) << c.text;
    }
    using Tokens = std::vector<std::string_view>;
    EXPECT_EQ(md::line_tokens("  word（paren）、 next"), (Tokens{"  ", "word", "（paren）、 ", "next"}));
    EXPECT_EQ(md::line_tokens("中文。"), (Tokens{"中", "文。"}));
    EXPECT_EQ(md::line_tokens("a (b) c"), (Tokens{"a ", "(b) ", "c"}));
}

TEST(MarkdownLayout, CharMapsAndBoundaries) {
    const auto layout = lay("aé中", 200);
    const auto& segs = std::get<md::TextShape>(layout.nodes[0].shape).lines.at(0).segs;
    ASSERT_EQ(segs.size(), 2u);  // a CJK character is a token of its own
    EXPECT_EQ(segs[0].width, 10);
    EXPECT_EQ(segs[0].char_map, (md::CharMap{{0, 0}, {1, 5}, {3, 10}}));
    EXPECT_EQ(segs[1].x, 10);
    EXPECT_EQ(segs[1].offset, 3u);
    EXPECT_EQ(segs[1].char_map, (md::CharMap{{3, 0}, {6, 10}}));
    EXPECT_EQ(md::char_map_x(segs[0].char_map, 1), 5);
    EXPECT_EQ(md::char_map_x(segs[0].char_map, 2), 10);
    EXPECT_EQ(md::floor_char_boundary("aé", 2), 1u);
    EXPECT_EQ(md::floor_char_boundary("aé", 9), 3u);
}

TEST(MarkdownLayout, TableFitting) {
    // Natural widths that fit are kept, not stretched: "h" bold is 6 wide, plus 16 of padding.
    const auto small = lay("|h|\n|-|\n|r|", 200);
    EXPECT_EQ(table_of(small).width, 22);

    // Minimums wider than the layout: shrunk proportionally below them, to the exact width.
    const auto narrow_layout = lay("|aaaaaaaaaaaaaaaaaaaa|bbbbbbbbbbbbbbbbbbbb|\n|-|-|", 100);
    const auto& narrow = table_of(narrow_layout);
    ASSERT_EQ(narrow.rows[0].cells.size(), 2u);
    EXPECT_EQ(narrow.rows[0].cells[0].width, 50);
    EXPECT_EQ(narrow.rows[0].cells[1].width, 50);
    EXPECT_EQ(narrow.rows[0].cells[1].x, 50);

    // A column whose minimum covers its natural width keeps it; the free one takes the rest.
    const auto shared_layout =
        lay("|a|" + std::string(60, 'w') + " " + std::string(60, 'w') + "|\n|-|-|", 500);
    const auto& shared = table_of(shared_layout);
    EXPECT_EQ(shared.rows[0].cells[0].width, 22);
    EXPECT_EQ(shared.rows[0].cells[1].width, 478);

    // 200 columns in 300 pixels stop at the floor of 2 × padding + 1 each.
    std::string wide = "|", delim = "|";
    for (int i = 0; i < 200; ++i)
        wide += "a|", delim += "-|";
    const auto floor_layout = lay(wide + "\n" + delim, 300);
    const auto& floor = table_of(floor_layout);
    ASSERT_EQ(floor.rows[0].cells.size(), 200u);
    for (const auto& cell : floor.rows[0].cells)
        EXPECT_EQ(cell.width, 17);

    // Alignment moves a cell's line inside its column.
    const auto aligned_layout = lay("|left|right|\n|-|-:|\n|a|b|", 400);
    const auto& aligned = table_of(aligned_layout);
    const auto& right_cell = aligned.rows[1].cells[1];
    EXPECT_EQ(right_cell.lines[0].segs[0].x + right_cell.lines[0].segs[0].width,
              right_cell.x + right_cell.width - 8);
}

TEST(MarkdownLayout, HeadingAnchors) {
    const std::pair<const char*, const char*> cases[] = {
        {"Hello", "hello"},
        {"Two words", "two-words"},
        {"a.b", "ab"},
        {"one, two", "one-two"},
        {" -lead- trail- ", "lead-trail"},
        {"snake_case", "snake_case"},
        {"Ünïcode Ä", "ünïcode-ä"},
        {"", ""},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(md::heading_anchor(text), want) << text;
    const auto layout = lay("# Same\n\n## Same", 200);
    ASSERT_EQ(layout.anchors.size(), 2u);
    EXPECT_EQ(layout.anchors[0].id, layout.anchors[1].id);
}

TEST(MarkdownLayout, LaidOutInPartsAsWhole) {
    // Cut between list items (their gap depends on the next block), after a heading and within code.
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "## Part " + std::to_string(i) +
                "\n\nsome words that wrap at this width\n\n- a\n- b\n\n```\nx\n```\n\n";
    const auto blocks = md::parse(text);
    auto ctx = DrawContext::new_measuring(std::make_shared<FixedAdvanceTextMeasurer>());
    const auto whole = md::build_layout(ctx, blocks, 120, "Mono", md::preview_style(), 10.0f);
    ASSERT_TRUE(whole.complete());
    for (const std::int32_t step : {1, 37, 400}) {
        auto parts = md::build_layout(ctx, blocks, 120, "Mono", md::preview_style(), 10.0f, step);
        ASSERT_FALSE(parts.complete()) << step;
        EXPECT_LT(parts.nodes.size(), whole.nodes.size());
        EXPECT_GT(parts.height, parts.next_y);  // the rest estimated
        for (std::int32_t until = 2 * step; !parts.complete(); until += step)
            md::extend_layout(ctx, parts, blocks, md::preview_style(), until);
        ASSERT_EQ(parts.nodes.size(), whole.nodes.size()) << step;
        for (std::size_t i = 0; i < whole.nodes.size(); ++i) {
            EXPECT_EQ(parts.nodes[i].y, whole.nodes[i].y) << step << " " << i;
            EXPECT_EQ(parts.nodes[i].bottom, whole.nodes[i].bottom) << step << " " << i;
        }
        ASSERT_EQ(parts.anchors.size(), whole.anchors.size());
        EXPECT_EQ(parts.anchors.back().y, whole.anchors.back().y);
        EXPECT_EQ(parts.height, whole.height);
        const auto& last = std::get<md::CodeShape>(parts.nodes.back().shape);
        EXPECT_EQ(last.offset, std::get<md::CodeShape>(whole.nodes.back().shape).offset);
    }
    EXPECT_TRUE(md::build_layout(ctx, {}, 120, "Mono", md::preview_style(), 10.0f, 0).complete());
}

TEST(MarkdownLayout, ContentExtent) {
    EXPECT_EQ(lay("", 200).content_extent(), 0);
    EXPECT_EQ(lay("abc", 200).content_extent(), 15);
    EXPECT_EQ(lay("- abc", 200).content_extent(), 24 + 14 + 15);
    EXPECT_EQ(lay("```\nx\n```", 200).content_extent(), 200);
    EXPECT_EQ(lay("> abc", 200).content_extent(), 12 + 15);
}

TEST(MarkdownLayout, CodeBlockColours) {
    quarn::test::TempDir dir;
    auto& bundles = quarn::app::syntax::GrammarBundles::instance();
    bundles.set_source("file://" +
                       (std::filesystem::path(QUARN_BINARY_DIR) / "share/quarn/grammars").string());
    ASSERT_TRUE(bundles.set_cache_dir(dir.path() / "grammars"));
    ASSERT_TRUE(bundles.download({"rust"}));

    EXPECT_EQ(md::fence_grammar("{.RS}"), "rust");
    EXPECT_EQ(md::fence_grammar(" Python3, "), "python");
    EXPECT_EQ(md::fence_grammar("text"), std::nullopt);
    EXPECT_EQ(md::fence_grammar("LOG"), std::nullopt);

    const auto coloured = lay("```rs\nfn main() { let x = 1; }\n```", 400);
    const auto& code = std::get<md::CodeShape>(coloured.nodes.at(0).shape);
    ASSERT_EQ(code.lines.size(), 1u);
    EXPECT_GT(code.lines[0].segs.size(), 1u);
    EXPECT_EQ(line_texts(code.lines)[0], "fn main() { let x = 1; }");
    bool any_kind = false;
    std::int32_t pen = 10;
    for (const auto& seg : code.lines[0].segs) {
        any_kind |= seg.kind.has_value();
        EXPECT_EQ(seg.x, pen);
        pen += seg.width;
    }
    EXPECT_TRUE(any_kind);

    const auto plain = lay("```text\nfn main() {}\n\n```", 400);
    const auto& plain_code = std::get<md::CodeShape>(plain.nodes.at(0).shape);
    ASSERT_EQ(plain_code.lines.size(), 2u);
    ASSERT_EQ(plain_code.lines[0].segs.size(), 1u);
    EXPECT_FALSE(plain_code.lines[0].segs[0].kind.has_value());
    // An empty code line still holds one empty run, for carets and clicks.
    ASSERT_EQ(plain_code.lines[1].segs.size(), 1u);
    EXPECT_EQ(plain_code.lines[1].segs[0].width, 0);
    // A language without a grammar in the cache is plain.
    EXPECT_FALSE(md::highlight_code("cobol", "MOVE A TO B."));
}

TEST(MarkdownLayout, HostileInputLaysOut) {
    // A 1 MiB single-token paragraph breaks into lines of 60 characters.
    const auto big = lay(std::string(1 << 20, 'x'), 300);
    const auto& lines = std::get<md::TextShape>(big.nodes.at(0).shape).lines;
    EXPECT_EQ(lines.size(), ((1u << 20) + 59) / 60);
    // 50,000 list items, a 10,000-column table row and a link target with a newline and a NUL.
    std::string items;
    for (int i = 0; i < 50000; ++i)
        items += "- item\n";
    EXPECT_EQ(lay(items, 300).nodes.size(), 50000u);
    const std::string bars(10000, '|');
    EXPECT_EQ(lay(bars + "\n|-|\n" + bars, 300).nodes.size(), 1u);
    const auto link = lay(std::string("[a](b  \nc\0d)", 12), 300);
    EXPECT_EQ(link.nodes.size(), 1u);
}

TEST(MarkdownLayout, APendingDiagramShowsTheStartOfItsSourceUntilItsPictureArrives) {
    // Laying out every line of a long diagram source while the worker has it would cost the frame more
    // than the picture: the block shows its note and its first lines, and copies its whole source.
    std::string source = "graph TD\n%% pending-lines\n";
    for (int i = 1; i < 400; ++i)
        source += "n" + std::to_string(i - 1) + " --> n" + std::to_string(i) + "\n";
    source.pop_back();
    const std::string doc = "```mermaid\n" + source + "\n```\n";
    const md::Layout pending = lay(doc, 600);
    ASSERT_TRUE(pending.diagrams_pending);
    const auto& code = std::get<md::CodeShape>(pending.nodes.at(0).shape);
    EXPECT_FALSE(code.note.empty());
    ASSERT_EQ(code.lines.size(), md::kPendingDiagramLines);
    EXPECT_EQ(line_texts(code.lines).front(), "graph TD");
    EXPECT_EQ(code.height, code.lines.front().height * static_cast<std::int32_t>(md::kPendingDiagramLines) +
                               code.note_h + 2 * md::preview_style().code_pad);
    EXPECT_EQ(pending.code_text(code.offset), source);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    md::Layout later = lay(doc, 600);
    while (later.diagrams_pending && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        later = lay(doc, 600);
    }
    EXPECT_TRUE(std::holds_alternative<md::DiagramShape>(later.nodes.at(0).shape));
    // A short pending source keeps all its lines. (The worker is done with it before the test ends: a
    // layout still running while the process exits would outlive what it measures with.)
    const std::string short_doc = "```mermaid\ngraph TD\n%% pending-short\na --> b\n```\n";
    const md::Layout short_one = lay(short_doc, 600);
    if (short_one.diagrams_pending)
        EXPECT_EQ(std::get<md::CodeShape>(short_one.nodes.at(0).shape).lines.size(), 3u);
    while (lay(short_doc, 600).diagrams_pending && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
