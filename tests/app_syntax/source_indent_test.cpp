// Enter's indentation by the syntax tree: brackets in strings and comments do not count, and without
// a grammar the text-only rule applies.

#include "app/syntax/source_indent.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support.hpp"

namespace quarn::app::syntax {
namespace {

// Enter with the caret at the first "|" of `marked` (which is removed).
text::EnterIndent enter(const std::string& path, std::string marked) {
    const std::size_t caret = marked.find('|');
    marked.erase(caret, 1);
    const text::FileDocument doc(marked);
    const std::size_t line = doc.line_index_for_byte(caret);
    const auto [s, e] = doc.line_display_range(line);
    return enter_indent_for_source(path, marked, caret, s, e, doc.line_text(line), caret - s, 4);
}

struct Case {
    const char* path;
    const char* text;
    const char* indent;
    std::optional<std::string> closing;
};

TEST(SourceIndent, BracketsInsideStringsAndCommentsDoNotCount) {
    quarn::test::TempDir dir;
    test::use_build_grammars(dir / "syntax", {"c", "python"});
    const Case cases[] = {
        // A "{" inside a string keeps the indent; the heuristic would add a level.
        {"a.c", "    puts(\"{\");|\n", "    ", std::nullopt},
        {"a.c", "    x = 1; // {|\n", "    ", std::nullopt},
        // Real openers still count, and the caret between "{" and "}" opens two lines.
        {"a.c", "int f() {|\n", "    ", std::nullopt},
        {"a.c", "    if (x) {|}\n", "        ", "    "},
        {"a.c", "    g(\"(\", |)\n", "        ", "    "},
        // Inside a string or comment the indent stays.
        {"a.c", "    /* a {|\n b */\n", "    ", std::nullopt},
        {"a.py", "def f():|\n", "    ", std::nullopt},
        {"a.py", "    s = '{:'|\n", "    ", std::nullopt},
        // No language, no grammar: the heuristic counts the "{" of the string.
        {"notes.unknown", "    puts(\"{\");|\n", "        ", std::nullopt},
        {"a.rs", "    s(\"{\");|\n", "        ", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = enter(c.path, c.text);
        EXPECT_EQ(got.indent, c.indent) << c.path << ": " << c.text;
        EXPECT_EQ(got.closing, c.closing) << c.path << ": " << c.text;
    }
}

TEST(SourceIndent, LargeDocumentsUseTheHeuristic) {
    quarn::test::TempDir dir;
    test::use_build_grammars(dir / "syntax", {"c"});
    std::string big(kSyncParseLimit, '\n');
    big = "    puts(\"{\");|" + big;
    EXPECT_EQ(enter("big.c", big).indent, "        ");
}

}  // namespace
}  // namespace quarn::app::syntax
