// The highlight worker: the order of its answers, coalescing while it is stalled, stale windows, and
// results kept for the keys of other views.

#include "app/syntax/highlight_worker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "app/syntax/syntax_highlighter.hpp"
#include "support.hpp"

namespace quarn::app::syntax {
namespace {

HighlightKey key(const std::string& name) {
    return HighlightKey{core::SessionId::new_random(), name};
}

const char* kind(const HighlightResult& r) {
    return std::visit(
        [](const auto& d) -> const char* {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, Parsed>) return "Parsed";
            if constexpr (std::is_same_v<T, HighlightWindow>) return "Window";
            if constexpr (std::is_same_v<T, ParserPending>) return "ParserPending";
            return "Unavailable";
        },
        r.data);
}

// Drains `k` until `count` results arrived (under the deadline).
std::vector<HighlightResult> wait_results(const HighlightKey& k, std::size_t count) {
    std::vector<HighlightResult> got;
    const HighlightKey keys[] = {k};
    quarn::test::poll_until([&] {
        for (auto& r : drain_highlight_results_for(keys))
            got.push_back(std::move(r));
        return got.size() >= count;
    });
    return got;
}

// An edit as an editor hands it over: the document after it and its record.
void edit(const HighlightKey& k, const std::string& path, const std::string& text, text::EditRecord record) {
    request_edit(k, path, text::FileDocument(text), std::span(&record, 1));
}

std::string kinds(const std::vector<HighlightResult>& results) {
    std::string out;
    for (const auto& r : results)
        out += std::string(out.empty() ? "" : " ") + kind(r);
    return out;
}

class WorkerTest : public ::testing::Test {
protected:
    quarn::test::TempDir dir_;
};

TEST_F(WorkerTest, MissingGrammarIsFetchedThenParsedWithItsInitialWindow) {
    test::use_build_grammars(dir_ / "syntax", {});
    test::LogCapture log;
    const auto k = key("main.c");
    request_parse_with_initial_window(k, "main.c", "int x = 1;\n", WindowRequest{7, 0, 1});
    const auto results = wait_results(k, 3);
    ASSERT_EQ(kinds(results), "ParserPending Parsed Window");
    EXPECT_EQ(results[2].version, 7u);
    const auto& window = std::get<HighlightWindow>(results[2].data);
    EXPECT_EQ(window.first_line, 0u);
    EXPECT_EQ(test::style_at(window.lines, 0, 0), "Type");
    EXPECT_TRUE(log.contains("worker: DownloadAndParse lang='c' file='main.c'"));
    EXPECT_TRUE(is_known_good_language("c"));
    EXPECT_TRUE(GrammarBundles::instance().is_downloaded("c"));
}

TEST_F(WorkerTest, TwoWindowRequestsGiveOneResultForTheSecond) {
    test::use_build_grammars(dir_ / "syntax", {"python"});
    const auto k = key("a.py");
    request_parse(k, "a.py", "a = 1\nb = 2\nc = 3\n");
    ASSERT_EQ(kinds(wait_results(k, 1)), "Parsed");
    pause_highlight_worker(true);
    request_highlight_window(k, 0, 1, 5);
    request_highlight_window(k, 1, 3, 6);
    EXPECT_EQ(queued_highlight_jobs(), 1u);
    pause_highlight_worker(false);
    const auto results = wait_results(k, 1);
    ASSERT_EQ(kinds(results), "Window");
    EXPECT_EQ(results[0].version, 6u);
    EXPECT_EQ(std::get<HighlightWindow>(results[0].data).first_line, 1u);
    // Nothing else follows: a Parse of the same text answers Parsed without a second window.
    request_parse(k, "a.py", "a = 1\nb = 2\nc = 3\n");
    EXPECT_EQ(kinds(wait_results(k, 1)), "Parsed");
}

TEST_F(WorkerTest, UnknownKeysAndLanguages) {
    test::use_build_grammars(dir_ / "syntax", {"python"});
    // A window asked of a key the worker does not hold.
    const auto never = key("never.py");
    request_highlight_window(never, 0, 10, 42);
    const auto unavailable = wait_results(never, 1);
    ASSERT_EQ(kinds(unavailable), "Unavailable");
    EXPECT_EQ(unavailable[0].version, 42u);
    // A file without a language.
    const auto plain = key("notes.unknown");
    request_parse(plain, "notes.unknown", "text");
    EXPECT_EQ(kinds(wait_results(plain, 1)), "Unavailable");
    // An Edit for a key the worker does not hold parses the new text in full.
    const auto fresh = key("e.py");
    const std::string text = "def g():\n    pass\n";
    edit(fresh, "e.py", text, text::EditRecord{0, 0, 4, {0, 0}, {0, 0}, {0, 4}});
    EXPECT_EQ(kinds(wait_results(fresh, 1)), "Parsed");
    request_highlight_window(fresh, 0, 2, 1);
    const auto window = wait_results(fresh, 1);
    ASSERT_EQ(kinds(window), "Window");
    EXPECT_EQ(test::style_at(std::get<HighlightWindow>(window[0].data).lines, 0, 4), "Function");
}

TEST_F(WorkerTest, AFileThatPassesTheBudgetIsShownPlainAndHoldsNoOneUp) {
    test::use_build_grammars(dir_ / "syntax", {"javascript", "python"});
    test::LogCapture log;
    // 64 KiB of nested brackets: its colours would take tens of seconds; the worker gives up.
    const auto deep = key("deep.js");
    request_parse_with_initial_window(deep, "deep.js", std::string(64 * 1024, '('), WindowRequest{3, 0, 1});
    const auto gave_up = wait_results(deep, 2);
    ASSERT_EQ(kinds(gave_up), "Parsed Unavailable");
    EXPECT_EQ(gave_up[1].version, 3u);
    EXPECT_TRUE(log.contains("worker: 'deep.js' passed the budget of its colours; shown plain"));
    // Its edits cost nothing until it is opened again.
    edit(deep, "deep.js", std::string(64 * 1024, '(') + ")",
         text::EditRecord{0, 0, 1, {0, 0}, {0, 0}, {0, 1}});
    EXPECT_EQ(kinds(wait_results(deep, 1)), "Unavailable");
    // Another document is served as usual right after.
    const auto next = key("b.py");
    request_parse_with_initial_window(next, "b.py", "def f():\n    pass\n", WindowRequest{1, 0, 2});
    const auto served = wait_results(next, 2);
    ASSERT_EQ(kinds(served), "Parsed Window");
    EXPECT_EQ(test::style_at(std::get<HighlightWindow>(served[1].data).lines, 0, 4), "Function");
}

TEST_F(WorkerTest, EditsReparseIncrementallyAndCoalesceWhileStalled) {
    test::use_build_grammars(dir_ / "syntax", {"c"});
    const auto k = key("e.c");
    std::string text = "int a;\nint b;\n/* end */\n";
    request_parse(k, "e.c", text);
    ASSERT_EQ(kinds(wait_results(k, 1)), "Parsed");
    // A stalled worker holds one text for the key however many edits arrive.
    pause_highlight_worker(true);
    for (int i = 0; i < 200; ++i) {
        // Insert "/*" at the start, then remove it again.
        const bool insert = i % 2 == 0;
        text = insert ? "/*" + text : text.substr(2);
        edit(k, "e.c", text,
             insert ? text::EditRecord{0, 0, 2, {0, 0}, {0, 0}, {0, 2}}
                    : text::EditRecord{0, 2, 0, {0, 0}, {0, 2}, {0, 0}});
    }
    text = "/*" + text;
    edit(k, "e.c", text, text::EditRecord{0, 0, 2, {0, 0}, {0, 0}, {0, 2}});
    request_highlight_window(k, 0, 2, 9);
    EXPECT_EQ(queued_highlight_jobs(), 2u);  // one edit, one window
    pause_highlight_worker(false);
    const auto results = wait_results(k, 2);
    ASSERT_EQ(kinds(results), "Parsed Window");
    const auto& lines = std::get<HighlightWindow>(results[1].data).lines;
    // The final "/*" opens a comment that runs to the "*/" two lines down.
    EXPECT_EQ(test::style_at(lines, 1, 0), "Comment");
}

// As an editor types "/" then "*" above an adopted small file: each edit re-parses, and the last
// window shows the whole first line as comment, as a fresh parse would.
TEST_F(WorkerTest, TypingACommentOpenerAboveAnAdoptedFileColoursItsLine) {
    test::use_build_grammars(dir_ / "syntax", {"c"});
    const auto k = key("a.c");
    std::string text =
        "#include <stdio.h>\n\n// Counts to three.\nstatic int counter = 0;\n\nint main(void) {\n    for "
        "(int i = 0; i < 3; ++i) {\n        counter += i;\n    } /* loop */\n    printf(\"%d\\n\", "
        "counter);\n    return 0;\n}\n";
    auto h = SyntaxHighlighter::create("a.c", text);
    ASSERT_TRUE(h);
    adopt_parsed(k, std::move(*h), text::FileDocument(text));
    ASSERT_EQ(kinds(wait_results(k, 1)), "Parsed");
    text = "/" + text;
    edit(k, "a.c", text, text::EditRecord{0, 0, 1, {0, 0}, {0, 0}, {0, 1}});
    ASSERT_EQ(kinds(wait_results(k, 1)), "Parsed");
    text.insert(1, "*");
    edit(k, "a.c", text, text::EditRecord{1, 1, 2, {0, 1}, {0, 1}, {0, 2}});
    ASSERT_EQ(kinds(wait_results(k, 1)), "Parsed");
    request_highlight_window(k, 0, 13, 5);
    const auto results = wait_results(k, 1);
    ASSERT_EQ(kinds(results), "Window");
    const auto& lines = std::get<HighlightWindow>(results[0].data).lines;
    EXPECT_EQ(test::style_at(lines, 0, 4), "Comment") << test::describe(lines);
    EXPECT_EQ(test::style_at(lines, 3, 0), "Comment") << test::describe(lines);
}

TEST_F(WorkerTest, ResultsOfOtherViewsWaitInTheBuffer) {
    test::use_build_grammars(dir_ / "syntax", {"python"});
    const auto editor = key("ed.py");
    const auto left = key("diff-left");
    request_parse(left, "x.py", "x = 1\n");
    request_parse(editor, "ed.py", "y = 2\n");
    const auto mine = wait_results(editor, 1);
    ASSERT_EQ(kinds(mine), "Parsed");
    EXPECT_EQ(mine[0].key, editor);
    // The diff pane's result stayed for its owner.
    const auto theirs = wait_results(left, 1);
    ASSERT_EQ(kinds(theirs), "Parsed");
    // Given back, it waits again; at most the newest 64 wait.
    std::vector<HighlightResult> many;
    for (int i = 0; i < 70; ++i)
        many.push_back(HighlightResult{left, Parsed{}, static_cast<std::uint64_t>(i)});
    buffer_highlight_results(std::move(many));
    const HighlightKey none[] = {key("nobody")};
    EXPECT_TRUE(drain_highlight_results_for(none).empty());
    const HighlightKey lefts[] = {left};
    const auto kept = drain_highlight_results_for(lefts);
    ASSERT_EQ(kept.size(), 64u);
    EXPECT_EQ(kept.front().version, 6u);
}

}  // namespace
}  // namespace quarn::app::syntax
