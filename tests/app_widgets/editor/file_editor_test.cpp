// The file editor without a window: saving (once, never without a session, asking before a lossy
// save), encodings, closing a modified file, the find bar's counter and the session state.

#include "app/ui/editor/file_editor.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "app/widgets/clipboard.hpp"
#include "ui/focus_manager.hpp"
#include "ui/session_persist_state.hpp"
#include "ui/text_measurer.hpp"

namespace quarn::app::ui::editor {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

const widgets::EncodingInfo& encoding(std::string_view id) {
    return *widgets::encoding_by_id(id);
}

class FileEditorTest : public ::testing::Test {
protected:
    void SetUp() override {
        fw::set_text_measurer(std::make_shared<fw::FixedAdvanceTextMeasurer>());
        editor = std::make_unique<FileEditor>();
        editor->register_children();
        editor->set_visible(true);
        editor->arrange(fw::Rect{0, 0, 700, 500});
        editor->save_file = [this](const std::string& path, const std::string& text) {
            if (!session) return false;
            saves.emplace_back(path, text);
            return true;
        };
        editor->show_status = [this](const std::string& text) { statuses.push_back(text); };
        editor->on_close = [this] { ++closes; };
    }
    void TearDown() override {
        editor.reset();
        fw::set_text_measurer(nullptr);
    }
    void type(std::string_view text) {
        editor->code_editor().on_key_down(
            fw::KeyEvent{std::string(text), fw::KeyCode::of(fw::Key::TextInput), {}});
    }

    // A click on the header's close button.
    void press_close() {
        const fw::Rect close = editor->header().close_btn_rect();
        fw::MouseEvent e;
        e.button = fw::MouseButton::left();
        e.x = close.x + 2;
        e.y = close.y + 2;
        editor->header().close_button().on_mouse_down(e);
        editor->header().close_button().on_mouse_up(e);
    }

    std::unique_ptr<FileEditor> editor;
    bool session = true;
    std::vector<std::pair<std::string, std::string>> saves;
    std::vector<std::string> statuses;
    int closes = 0;
};

TEST_F(FileEditorTest, SaveIsSentOnceAndCompletesOnlyForItsText) {
    editor->set_content("/w/a.c", bytes("x"), {}, false);
    type("y");
    EXPECT_TRUE(editor->is_modified());
    EXPECT_TRUE(editor->header().modified());
    editor->request_save(false);
    editor->request_save(false);
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0], (std::pair<std::string, std::string>{"/w/a.c", "yx"}));
    // Typed while the save was in flight: the answer does not clear the mark.
    type("z");
    EXPECT_TRUE(editor->finish_save("/w/a.c", std::nullopt));
    EXPECT_TRUE(editor->is_modified());
    editor->request_save(false);
    EXPECT_TRUE(editor->finish_save("/w/a.c", std::nullopt));
    EXPECT_FALSE(editor->is_modified());
    EXPECT_FALSE(editor->header().modified());
}

TEST_F(FileEditorTest, ASaveAskedWhileOneIsInFlightRunsWhenItsAnswerComes) {
    editor->set_content("/w/a.c", bytes("x"), {}, false);
    type("y");
    editor->request_save(false);
    editor->request_save(false);
    ASSERT_EQ(saves.size(), 1u);
    // The first was not written (its question was cancelled): the second is sent now.
    EXPECT_TRUE(editor->finish_save("/w/a.c", std::string("Not saved")));
    ASSERT_EQ(saves.size(), 2u);
    EXPECT_EQ(saves[1].second, "yx");
    EXPECT_TRUE(editor->finish_save("/w/a.c", std::nullopt));
    EXPECT_EQ(saves.size(), 2u);
    EXPECT_FALSE(editor->is_modified());
    // Typed and asked again while a save was in flight: the newer text follows it.
    type("z");
    editor->request_save(false);
    type("w");
    editor->request_save(false);
    EXPECT_TRUE(editor->finish_save("/w/a.c", std::nullopt));
    ASSERT_EQ(saves.size(), 4u);
    EXPECT_EQ(saves[3].second, editor->text());
    EXPECT_TRUE(editor->finish_save("/w/a.c", std::nullopt));
    EXPECT_FALSE(editor->is_modified());
}

TEST_F(FileEditorTest, WithoutASessionNothingIsLostAndTheUserIsTold) {
    editor->set_content("/w/a.c", bytes("x"), {}, false);
    type("y");
    session = false;
    editor->request_save(true);
    EXPECT_TRUE(saves.empty());
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(editor->is_modified());
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_NE(statuses[0].find("was not saved"), std::string::npos);
    EXPECT_FALSE(editor->pending_save);
    // A later save is not blocked.
    session = true;
    editor->request_save(false);
    EXPECT_EQ(saves.size(), 1u);
}

TEST_F(FileEditorTest, CloseAsksAndSaveClosesOnlyAfterSuccess) {
    editor->set_content("/w/a.c", bytes("x"), {}, false);
    type("y");
    editor->request_save(true);
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_TRUE(editor->finish_save("/w/a.c", std::string("No such file or directory")));
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(editor->is_modified());
    EXPECT_FALSE(editor->close_after_save);
    editor->request_save(true);
    EXPECT_TRUE(editor->finish_save("/w/a.c", std::nullopt));
    EXPECT_EQ(closes, 1);
}

TEST_F(FileEditorTest, TheCloseQuestionOnlyDiscardsOnItsButton) {
    editor->set_content("/w/a.c", bytes("x"), {}, false);
    type("y");
    // Pressing close: the question is open.
    press_close();
    ASSERT_EQ(editor->question(), EditorQuestion::CloseModified);
    editor->answer(false);  // "Don't Save"
    EXPECT_EQ(closes, 1);
}

// Escape (or a click outside) takes each question back without acting on it; only the cancel
// button's "Don't Save" closes.
TEST_F(FileEditorTest, EscapeTakesTheQuestionBackWithoutAnswering) {
    editor->set_content("/w/latin1.txt", bytes("caf\xE9"), {}, false);
    type("x");
    auto& dialog = editor->question_dialog();
    const std::vector<std::pair<EditorQuestion, std::function<void()>>> questions = {
        {EditorQuestion::CloseModified, [&] { press_close(); }},
        {EditorQuestion::SaveLossy, [&] { editor->request_save(true); }},
        {EditorQuestion::ReopenModified, [&] { editor->choose_encoding(encoding("gbk")); }},
    };
    for (const auto& [question, ask] : questions) {
        SCOPED_TRACE(static_cast<int>(question));
        ask();
        ASSERT_EQ(editor->question(), question);
        dialog.perform_cancel();  // what Escape does
        EXPECT_EQ(editor->question(), EditorQuestion::None);
        EXPECT_TRUE(editor->question_text().empty());
        // A confirm arriving later answers nothing.
        dialog.perform_confirm();
        EXPECT_TRUE(saves.empty());
        EXPECT_EQ(closes, 0);
        EXPECT_TRUE(editor->is_modified());
        EXPECT_EQ(editor->encoding(), "UTF-8");
    }
    press_close();
    dialog.perform_cancel_button();  // "Don't Save"
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(editor->question(), EditorQuestion::None);
}

TEST_F(FileEditorTest, ALossyDecodingAsksBeforeSaving) {
    editor->set_content("/w/latin1.txt", bytes("caf\xE9 na\xEFve"), {}, false);
    EXPECT_EQ(editor->code_editor().undecoded_count(), 2u);
    type("!");
    editor->request_save(false);
    EXPECT_EQ(editor->question(), EditorQuestion::SaveLossy);
    EXPECT_EQ(editor->question_text(), "Saving replaces 2 bytes that could not be read as UTF-8");
    editor->answer(false);  // Cancel
    EXPECT_TRUE(saves.empty());
    EXPECT_TRUE(editor->is_modified());

    // Read as Latin-1 the text is exact and saves as UTF-8 without asking.
    editor->set_content("/w/latin1.txt", bytes("caf\xE9"), {}, false);
    editor->choose_encoding(encoding("iso88591"));
    EXPECT_EQ(editor->text(), "caf\xC3\xA9");
    EXPECT_EQ(editor->encoding(), "ISO-8859-1");
    editor->code_editor().buffer().move_cursor_to_byte(0, false);
    type("!");
    editor->request_save(false);
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0].second, "!caf\xC3\xA9");
    editor->finish_save("/w/latin1.txt", std::nullopt);
    EXPECT_EQ(editor->encoding(), "UTF-8");
}

TEST_F(FileEditorTest, ReopeningAModifiedFileInAnotherEncodingAsksFirst) {
    editor->set_content("/w/gbk.txt", bytes("\xC4\xE3\xBA\xC3"), {}, false);  // "你好" in GBK
    type("x");
    editor->choose_encoding(encoding("gbk"));
    EXPECT_EQ(editor->question(), EditorQuestion::ReopenModified);
    EXPECT_EQ(editor->question_text(), "Discard unsaved changes and reopen in GBK?");
    editor->answer(false);
    EXPECT_EQ(editor->encoding(), "UTF-8");
    EXPECT_TRUE(editor->is_modified());
    editor->choose_encoding(encoding("gbk"));
    editor->answer(true);
    EXPECT_EQ(editor->text(), "\xE4\xBD\xA0\xE5\xA5\xBD");
    EXPECT_FALSE(editor->is_modified());
    EXPECT_EQ(editor->code_editor().undecoded_count(), 0u);
}

TEST_F(FileEditorTest, AChoiceInTheEncodingListGivesTheTextTheKeyboard) {
    editor->set_content("/w/gbk.txt", bytes("\xC4\xE3\xBA\xC3"), {}, false);
    ASSERT_NE(fw::focused_component(editor->state().window_id), &editor->code_editor());
    editor->encoding_dropdown().on_select(encoding("gbk"));
    EXPECT_EQ(editor->encoding(), "GBK");
    EXPECT_EQ(fw::focused_component(editor->state().window_id), &editor->code_editor());
}

TEST_F(FileEditorTest, ReopeningDecodesTheBytesAsReadOrAsLastSaved) {
    // Exact UTF-8 is shown without a decoded copy: edits must leave the bytes read alone.
    editor->set_content("/w/u.txt", bytes("caf\xC3\xA9"), {}, false);
    type("x");
    editor->choose_encoding(encoding("iso88591"));
    editor->answer(true);
    EXPECT_EQ(editor->text(), "caf\xC3\x83\xC2\xA9");

    // After a save the bytes are the text saved, and later edits leave them alone too.
    type("!");
    editor->request_save(false);
    ASSERT_EQ(saves.size(), 1u);
    editor->finish_save("/w/u.txt", std::nullopt);
    type("?");
    editor->choose_encoding(encoding("iso88591"));
    editor->answer(true);
    EXPECT_EQ(editor->text(), encoding("iso88591").kind.decode(saves[0].second));
}

TEST_F(FileEditorTest, FindBarCountsAndSteps) {
    editor->set_content("/w/a.c", bytes("ab\nxx ab\nAB\n"), {}, false);
    editor->code_editor().on_find(std::string("ab"));
    EXPECT_TRUE(editor->search_bar().visible());
    EXPECT_EQ(editor->search_bar().counter(), (std::pair<std::size_t, std::size_t>{1, 3}));
    editor->search_bar().search_next();
    EXPECT_EQ(editor->search_bar().counter(), (std::pair<std::size_t, std::size_t>{2, 3}));
    editor->search_bar().on_prev();
    editor->search_bar().on_prev();
    EXPECT_EQ(editor->search_bar().counter(), (std::pair<std::size_t, std::size_t>{3, 3}));
    editor->code_editor().on_escape();
    EXPECT_FALSE(editor->search_bar().visible());
    // The highlights go with the bar, and come back with it.
    EXPECT_EQ(editor->code_editor().match_count().second, 0u);
    editor->code_editor().on_find(std::nullopt);
    EXPECT_EQ(editor->search_bar().counter(), (std::pair<std::size_t, std::size_t>{1, 3}));
    // Go-to: "12a" does nothing, " 2 " puts the caret on line 2 and closes the bar.
    editor->code_editor().on_goto();
    EXPECT_TRUE(editor->goto_bar().visible());
    EXPECT_FALSE(editor->search_bar().visible());
    editor->code_editor().buffer().move_cursor_to_byte(1, false);
    auto& input = editor->goto_bar().input();
    input.set_value("12a");
    input.on_submit();
    EXPECT_TRUE(editor->goto_bar().visible());
    EXPECT_EQ(editor->code_editor().buffer().cursor_byte(), 1u);
    input.set_value(" 2 ");
    input.on_submit();
    EXPECT_FALSE(editor->goto_bar().visible());
    EXPECT_EQ(editor->code_editor().buffer().cursor_line(), 1u);
    EXPECT_EQ(editor->code_editor().buffer().cursor_col(), 0u);
    type("Z");
    EXPECT_EQ(editor->text(), "ab\nZxx ab\nAB\n");
}

TEST_F(FileEditorTest, SessionStateKeepsFileCaretAndScrollPositions) {
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "line\n";
    editor->set_content("/w/a.c", bytes(text), {}, false);
    editor->code_editor().buffer().move_cursor_to_byte(42, false);
    editor->code_editor().set_top_line(50);
    fw::SessionPersistState state;
    editor->save_state(state);
    EXPECT_EQ(state.get_str("file_editor.current_file"), "/w/a.c");
    EXPECT_EQ(state.get_u64("file_editor.cursor_byte"), 42u);
    EXPECT_EQ(state.get_u64("file_editor.top_line"), 50u);

    // Switching away and back restores the top line.
    editor->set_content("/w/b.c", bytes("b"), {}, false);
    editor->set_content("/w/a.c", bytes(text), {}, false);
    EXPECT_EQ(editor->code_editor().top_line(), 50u);

    editor->set_visible(false);
    fw::SessionPersistState hidden;
    editor->save_state(hidden);
    ASSERT_NE(hidden.get("file_editor.current_file"), nullptr);
    EXPECT_TRUE(hidden.get("file_editor.current_file")->is_null());
    EXPECT_FALSE(hidden.get_u64("file_editor.cursor_byte"));
}

// Markdown and diagram files open rendered; the preview button switches to the code and back, and
// tells the owner so that the tab keeps the choice. Other files have no preview button.
TEST_F(FileEditorTest, PreviewModeFollowsTheFileAndTheButton) {
    std::vector<bool> toggles;
    editor->on_preview_toggled = [&](bool preview) { toggles.push_back(preview); };
    const auto press_preview = [&] {
        const fw::Rect r = editor->header().preview_btn_rect();
        const fw::MouseEvent e{fw::MouseButton::left(), r.x + r.w / 2, r.y + r.h / 2};
        editor->dispatch_mouse_down(e);
        editor->dispatch_mouse_up(e);
    };

    editor->set_content("/w/readme.md", bytes("# Title\n\nSome *text*."), {}, true);
    EXPECT_TRUE(editor->header().preview_available());
    EXPECT_TRUE(editor->preview_mode());
    EXPECT_TRUE(editor->markdown_preview().visible());
    EXPECT_FALSE(editor->code_editor().visible());
    EXPECT_EQ(editor->markdown_preview().doc_text(), "Title\nSome text.");

    press_preview();
    EXPECT_FALSE(editor->preview_mode());
    EXPECT_TRUE(editor->code_editor().visible());
    press_preview();
    EXPECT_TRUE(editor->preview_mode());
    EXPECT_EQ(toggles, (std::vector<bool>{false, true}));

    // Asked for code, a markdown file shows its text with the button still offered.
    editor->set_content("/w/readme.md", bytes("# Title"), {}, false);
    EXPECT_FALSE(editor->preview_mode());
    EXPECT_TRUE(editor->header().preview_available());

    // A diagram file is previewed as one diagram block.
    editor->set_content("/w/flow.mmd", bytes("\n  graph TD\n  A-->B\n\n"), {}, true);
    EXPECT_TRUE(editor->preview_mode());
    EXPECT_EQ(editor->markdown_preview().doc_text(), "graph TD\n  A-->B");

    // Source files never offer the preview.
    editor->set_content("/w/a.c", bytes("int x;"), {}, true);
    EXPECT_FALSE(editor->header().preview_available());
    EXPECT_FALSE(editor->preview_mode());
    editor->clear();
    EXPECT_FALSE(editor->preview_mode());
}

}  // namespace
}  // namespace quarn::app::ui::editor
