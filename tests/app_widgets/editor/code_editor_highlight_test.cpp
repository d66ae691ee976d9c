// The code editor's syntax colours with the real C grammar: a file of a known-good language is
// coloured before its first paint, edits recolour once the worker's window arrives, a large file is
// left to the worker, and Enter indents by the syntax tree.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/syntax/highlight_worker.hpp"
#include "app/ui/editor/code_editor/code_editor.hpp"
#include "app_syntax/support.hpp"
#include "ui/draw_context.hpp"
#include "ui/text_measurer.hpp"

namespace quarn::app::ui::editor {
namespace {

// The highlight worker stops (as the application stops it at exit) before the process's statics go: a
// job it still runs, such as a grammar download a file editor test asked for, would use them.
class StopHighlightWorker : public ::testing::Environment {
public:
    void TearDown() override { syntax::shutdown_highlight_worker(); }
};
[[maybe_unused]] ::testing::Environment* const kStopHighlightWorker =
    ::testing::AddGlobalTestEnvironment(new StopHighlightWorker);

class CodeEditorHighlightTest : public ::testing::Test {
protected:
    void SetUp() override {
        fw::set_text_measurer(std::make_shared<fw::FixedAdvanceTextMeasurer>());
        syntax::test::use_build_grammars(dir_ / "syntax", {"c", "javascript"});
        editor_ = std::make_unique<CodeEditor>();
        editor_->arrange(fw::Rect{0, 0, 600, 400});
    }
    void TearDown() override {
        editor_.reset();
        fw::set_text_measurer(nullptr);
    }
    void load(const std::string& text, const std::string& path) {
        editor_->set_content(path, {text.begin(), text.end()}, {});
    }
    void paint() {
        auto ctx = fw::DrawContext::begin_recording(1.0f);
        ASSERT_TRUE(ctx);
        editor_->paint(*ctx);
    }
    std::string style(std::size_t line, std::size_t byte) const {
        const auto* spans = editor_->spans_for_line(line);
        if (!spans) return "uncoloured";
        for (const auto& s : *spans) {
            if (s.start <= byte && byte < s.end) return syntax::test::style_name(s.style);
        }
        return "none";
    }
    // Paints (draining the worker's results) until the style at (line, byte) is `want`.
    bool paint_until(std::size_t line, std::size_t byte, const std::string& want) {
        return quarn::test::poll_until([&] {
            paint();
            return style(line, byte) == want;
        });
    }
    fw::KeyEvent chr(char c) {
        return fw::KeyEvent{std::string(1, c), fw::KeyCode::character(c), fw::Modifiers{}};
    }

    quarn::test::TempDir dir_;
    std::unique_ptr<CodeEditor> editor_;
};

TEST_F(CodeEditorHighlightTest, KnownGoodFilesAreColouredBeforeTheFirstPaint) {
    // The first C file goes to the worker: plain until its window arrives.
    load("int a;\nint b;\n", "/w/first.c");
    EXPECT_EQ(style(0, 0), "uncoloured");
    ASSERT_TRUE(paint_until(0, 0, "Type"));
    ASSERT_TRUE(syntax::is_known_good_language("c"));
    // From now on C files are parsed at once.
    load("int c;\nchar d;\n/* end */\n", "/w/second.c");
    EXPECT_EQ(style(1, 0), "Type");
    EXPECT_FALSE(editor_->parse_pending());
    // Typing "/*" turns the lines up to the next "*/" into a comment once the next window arrives.
    editor_->buffer().move_cursor_to_byte(0, false);
    editor_->on_key_down(chr('/'));
    editor_->on_key_down(chr('*'));
    ASSERT_EQ(editor_->text().substr(0, 2), "/*");
    EXPECT_TRUE(paint_until(1, 0, "Comment"));
    // A file without a language stays plain and asks nothing.
    load("plain text\n", "/w/notes.unknown");
    paint();
    EXPECT_TRUE(editor_->no_language());
    EXPECT_EQ(style(0, 0), "uncoloured");
}

TEST_F(CodeEditorHighlightTest, LargeFilesAreParsedOnTheWorker) {
    load("int a;\n", "/w/small.c");
    ASSERT_TRUE(paint_until(0, 0, "Type"));
    std::string big;
    while (big.size() < 300000)
        big += "int value_" + std::to_string(big.size()) + " = 1; /* padding */\n";
    load(big, "/w/big.c");
    // Not parsed on this thread: no colours until the worker answers.
    EXPECT_TRUE(editor_->parse_pending());
    EXPECT_EQ(style(0, 0), "uncoloured");
    EXPECT_TRUE(paint_until(0, 0, "Type"));
}

TEST_F(CodeEditorHighlightTest, DeeplyNestedBracketsOpenPlainWithoutHoldingTheUiThread) {
    // JavaScript becomes a language known to load, so small files of it would be coloured at once.
    load("let a = [1];\n", "/w/small.js");
    ASSERT_TRUE(quarn::test::poll_until([&] {
        paint();
        return editor_->spans_for_line(0) != nullptr;
    }));
    ASSERT_TRUE(syntax::is_known_good_language("javascript"));
    // 64 KiB of "(": colouring it takes tens of seconds. The editor tries within its budget, hands the
    // file to the worker, and the worker gives up too: the file stays plain.
    load(std::string(64 * 1024, '('), "/w/deep.js");
    EXPECT_EQ(style(0, 0), "uncoloured");
    EXPECT_TRUE(quarn::test::poll_until([&] {
        paint();
        return editor_->no_language();
    }));
    EXPECT_EQ(style(0, 0), "uncoloured");
}

TEST_F(CodeEditorHighlightTest, EnterAfterABraceInsideAStringKeepsTheIndent) {
    load("    puts(\"{\");\n", "/w/s.c");
    editor_->buffer().move_cursor_to_byte(14, false);
    editor_->on_key_down(fw::KeyEvent{"", fw::KeyCode::of(fw::Key::Enter), fw::Modifiers{}});
    EXPECT_EQ(editor_->text(), "    puts(\"{\");\n    \n");
}

}  // namespace
}  // namespace quarn::app::ui::editor
