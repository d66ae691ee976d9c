// The highlighter with real grammars from the npm packages: small snippets against hand-written
// fixtures of styles per byte range, injections, and the window's edges.

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/syntax/syntax_highlighter.hpp"
#include "support.hpp"

namespace quarn::app::syntax {
namespace {

using test::describe;
using test::style_at;

struct Expect {
    std::size_t line;
    std::size_t byte;
    const char* style;
};

std::vector<std::vector<StyledSpan>> highlight(const std::string& path, const std::string& text) {
    auto h = SyntaxHighlighter::create(path, text);
    EXPECT_TRUE(h) << path;
    if (!h) return {};
    const text::FileDocument doc(text);
    return h->highlight_window(doc, 0, doc.line_count());
}

void check(const std::vector<std::vector<StyledSpan>>& lines, std::initializer_list<Expect> expected) {
    for (const auto& e : expected) {
        EXPECT_EQ(style_at(lines, e.line, e.byte), e.style) << "line " << e.line << " byte " << e.byte << "\n"
                                                            << describe(lines);
    }
}

// Spans are sorted, do not overlap and stay inside their line's text.
void check_shape(const std::vector<std::vector<StyledSpan>>& lines, const text::FileDocument& doc,
                 std::size_t first) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto [s, e] = doc.line_display_range(first + i);
        std::uint32_t mark = 0;
        for (const auto& span : lines[i]) {
            EXPECT_LT(span.start, span.end);
            EXPECT_GE(span.start, mark);
            EXPECT_LE(span.end, e - s);
            mark = span.end;
        }
    }
}

class HighlighterTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::use_build_grammars(
            dir_ / "syntax", {"python", "c", "rust", "html", "javascript", "markdown", "markdown_inline"});
    }
    quarn::test::TempDir dir_;
};

TEST_F(HighlighterTest, PythonPredicatesDecide) {
    // "f" is a function, not a constructor: #match? "^[A-Z]" keeps that capture to capitalised names,
    // and the query's later, specific patterns win over "(identifier) @variable".
    const auto lines = highlight("a.py", "def f(x):\n    return Max(x)  # done\nMAX_N = x\n");
    check(lines, {{0, 0, "Keyword"},
                  {0, 4, "Function"},
                  {0, 6, "Variable"},
                  {1, 4, "Keyword"},
                  {1, 11, "Function"},
                  {1, 20, "Comment"},
                  {2, 0, "Constant"},
                  {2, 6, "Operator"},
                  {2, 8, "Variable"}});
    const auto names = highlight("b.py", "Max = MAX\n");
    check(names, {{0, 0, "Constructor"}, {0, 6, "Constant"}});
}

TEST_F(HighlighterTest, CCommentsAreCutPerLineAndStringsWinOverEscapes) {
    const std::string text = "/* multi\r\n   line */\nint main(void) { return \"s\\n\"[0]; }\n";
    const auto lines = highlight("m.c", text);
    ASSERT_GE(lines.size(), 3u);
    // The comment gives one span per line, each ending before its terminator.
    EXPECT_EQ(describe({lines[0], lines[1]}), "0:0-8 Comment\n1:0-10 Comment\n");
    check(lines,
          {{2, 0, "Type"}, {2, 4, "Function"}, {2, 17, "Keyword"}, {2, 24, "String"}, {2, 26, "String"}});
    check_shape(lines, text::FileDocument(text), 0);
}

// Typing "/" then "*" before the first line, re-parsed incrementally, colours as a fresh parse of the
// same text does: the new comment runs from the first byte to the next terminator.
TEST_F(HighlighterTest, AnIncrementalReparseColoursAsAFreshParse) {
    const std::string before = "#include <stdio.h>\n\nint x = 1; /* end */\nint y;\n";
    auto h = SyntaxHighlighter::create("m.c", before);
    ASSERT_TRUE(h);
    const TSInputEdit slash{0, 0, 1, {0, 0}, {0, 0}, {0, 1}};
    const TSInputEdit star{1, 1, 2, {0, 1}, {0, 1}, {0, 2}};
    ASSERT_TRUE(h->reparse_after_edits(std::vector{slash}, text::FileDocument("/" + before)));
    const std::string after = "/*" + before;
    const text::FileDocument doc(after);
    ASSERT_TRUE(h->reparse_after_edits(std::vector{star}, doc));
    EXPECT_EQ(describe(h->highlight_window(doc, 0, doc.line_count())), describe(highlight("n.c", after)));
    EXPECT_EQ(style_at(h->highlight_window(doc, 0, 1), 0, 4), "Comment");
}

// A document parsed and queried from its chunks, comments and names crossing chunk boundaries, colours as
// its text in one string does (the #match? of constant names included).
TEST_F(HighlighterTest, ADocumentReadInChunksColoursAsItsWholeText) {
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += "int MAX_" + std::to_string(i) + " = v" + std::to_string(i) + "; /* a\n comment */\n";
    const text::FileDocument doc(text);
    ASSERT_GE(doc.rope().chunk_count(), 10u);
    auto chunked = SyntaxHighlighter::create("big.c", doc);
    ASSERT_TRUE(chunked);
    const auto lines = chunked->highlight_window(doc, 0, doc.line_count());
    EXPECT_EQ(describe(lines), describe(highlight("big.c", text)));
    EXPECT_EQ(style_at(lines, 0, 4), "Constant");
}

TEST_F(HighlighterTest, RustSnippet) {
    const auto lines = highlight("lib.rs", "fn main() {\n    let s: &str = \"x\"; // note\n}\n");
    check(lines, {{0, 0, "Keyword"},
                  {0, 3, "Function"},
                  {1, 4, "Keyword"},
                  {1, 12, "Type"},
                  {1, 18, "String"},
                  {1, 27, "Comment"}});
}

TEST_F(HighlighterTest, HtmlScriptsAreColouredByTheLanguageTheyName) {
    const std::string text =
        "<script>let a = 1;</script>\n"
        "<script type=\"Text/JavaScript\">let b = 2;</script>\n"
        "<script type='text/html'>let c = 3;</script>\n"
        "<script type=\"text/x-python\">let d = 4;</script>\n";
    const auto lines = highlight("p.html", text);
    check(lines, {{0, 1, "Tag"},
                  {0, 8, "Keyword"},   // JavaScript without a type
                  {1, 31, "Keyword"},  // "Text/JavaScript", quoted, any case
                  {2, 25, "none"},     // the document's own language: not injected
                  {3, 29, "none"}});   // a language outside the list
    check_shape(lines, text::FileDocument(text), 0);
}

// Markdown source is coloured: the block structure by its own grammar, the text of paragraphs and
// headings by the inline grammar its injections name.
TEST_F(HighlighterTest, MarkdownHeadingsEmphasisCodeLinksAndFences) {
    const std::string text =
        "# Title\n"
        "\n"
        "Some *soft* and **bold** with `code` and [a link](https://x.example).\n"
        "\n"
        "- item\n"
        "\n"
        "```sh\n"
        "echo hi\n"
        "```\n";
    const auto lines = highlight("notes.md", text);
    check(lines, {{0, 0, "MarkupHeading"},
                  {0, 3, "MarkupHeading"},
                  {2, 0, "none"},
                  {2, 6, "MarkupItalic"},
                  {2, 18, "MarkupStrong"},
                  {2, 31, "MarkupRaw"},
                  {2, 42, "MarkupLink"},
                  {2, 50, "MarkupLink"},
                  {4, 0, "MarkupList"},
                  {6, 0, "Punctuation"},
                  {6, 3, "Label"},
                  {7, 0, "MarkupRaw"}});
    check_shape(lines, text::FileDocument(text), 0);
}

TEST_F(HighlighterTest, WindowEdges) {
    const std::string text = "x = 1\ny = 2\n";
    auto h = SyntaxHighlighter::create("w.py", text);
    ASSERT_TRUE(h);
    const text::FileDocument doc(text);
    EXPECT_TRUE(h->highlight_window(doc, 2, 2).empty());
    EXPECT_TRUE(h->highlight_window(doc, 3, 1).empty());
    // Lines past the end are empty; a window that starts inside works on its lines only.
    const auto tail = h->highlight_window(doc, 1, 5);
    ASSERT_EQ(tail.size(), 4u);
    EXPECT_EQ(style_at(tail, 0, 4), "Number");
    EXPECT_TRUE(tail[2].empty());
    EXPECT_TRUE(tail[3].empty());
    EXPECT_EQ(describe(h->highlight_window(doc, 0, 1)).find("1:"), std::string::npos);
}

TEST_F(HighlighterTest, HighlightersOfOneLanguageShareTheirQuery) {
    const TSLanguage* grammar = grammar_for_language("python");
    ASSERT_NE(grammar, nullptr);
    EXPECT_EQ(cached_highlights_query(grammar, "python"), cached_highlights_query(grammar, "python"));
    EXPECT_EQ(cached_injections_query(grammar, "python"), nullptr);  // Python has none
}

// Grammars stay loaded for the life of the process: this test names languages no other test loads.
TEST_F(HighlighterTest, DeepNestingGivesUpAtItsDeadline) {
    // 64 KiB of "(": the query's cost grows with the square of the nesting (tens of seconds); the
    // window stops at its deadline.
    const std::string text(64 * 1024, '(');
    auto deep = SyntaxHighlighter::create("deep.js", text);
    ASSERT_TRUE(deep);
    const text::FileDocument deep_doc(text);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(deep->highlight_window_within(deep_doc, 0, 1, deadline_in(std::chrono::milliseconds(50))));
    EXPECT_LT(std::chrono::steady_clock::now() - started, quarn::test::kDeadline);
    // A deadline already gone gives up at once, for a parse or a window.
    const std::string small = "int a;\nint b;\n";
    auto h = SyntaxHighlighter::create("a.c", small);
    ASSERT_TRUE(h);
    const text::FileDocument doc(small);
    EXPECT_FALSE(h->highlight_window_within(doc, 0, 2, std::chrono::steady_clock::now()));
    EXPECT_FALSE(SyntaxHighlighter::create("a.c", small, std::chrono::steady_clock::now()));
    // Without one the same calls answer.
    auto window = h->highlight_window_within(doc, 0, 2, std::nullopt);
    ASSERT_TRUE(window);
    EXPECT_EQ(style_at(*window, 1, 0), "Type");
}

TEST(HighlighterWithoutGrammars, NothingWithoutLanguageOrGrammar) {
    quarn::test::TempDir dir;
    test::use_build_grammars(dir / "syntax", {"html"});
    EXPECT_FALSE(SyntaxHighlighter::create("notes.unknown", "text"));
    EXPECT_FALSE(SyntaxHighlighter::create("a.go", "package a"));  // go is not in the cache
    // The host is coloured; its style sheet stays plain without the css grammar.
    const std::string text = "<style>p { color: red }</style>\n";
    auto h = SyntaxHighlighter::create("p.html", text);
    ASSERT_TRUE(h);
    const auto lines = h->highlight_window(text::FileDocument(text), 0, 1);
    EXPECT_EQ(style_at(lines, 0, 1), "Tag");
    EXPECT_EQ(style_at(lines, 0, 11), "none");
}

}  // namespace
}  // namespace quarn::app::syntax
