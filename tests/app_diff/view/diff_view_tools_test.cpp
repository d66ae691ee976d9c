// The diff view's tools without a window: find, go-to and change stepping, the header's buttons,
// re-decoding in another encoding, the questions before closing and before a lossy save, the preview,
// the context menu, translations of selected lines and the AI's hunk analyses. Diffs come from the
// real git; text is measured with the fixed-advance measurer.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app_state/model_event.hpp"
#include "app/ui/git/diff_view/diff_view.hpp"
#include "app/widgets/clipboard.hpp"
#include "app_diff/git_repo.hpp"
#include "common/test_process.hpp"
#include "ui/text_measurer.hpp"

namespace dv = quarn::app::ui::git::diff_view;
namespace fw = quarn::ui;
namespace me = quarn::app::app_state::model_event;
using fw::Rect;
using quarn::app::ui::git::GitDiffView;

namespace {

constexpr std::int32_t kLine = 20;

fw::KeyEvent ctrl_letter(char c) {
    return fw::KeyEvent{"", fw::KeyCode::character(static_cast<char32_t>(c)),
                        fw::Modifiers{fw::Modifiers::kCtrl}};
}

// A diff of `n` unchanged lines "line i" with the given rows removed (-) or added (+) before them.
std::string numbered_diff(std::size_t n, const std::vector<std::pair<std::size_t, char>>& changes = {}) {
    std::string body;
    for (std::size_t i = 0; i < n; ++i) {
        for (const auto& [at, kind] : changes)
            if (at == i) body += std::string(1, kind) + "changed " + std::to_string(i) + "\n";
        body += " line " + std::to_string(i) + "\n";
    }
    return "@@ -1,999 +1,999 @@\n" + body;
}

class DiffViewToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fw::set_text_measurer(std::make_shared<fw::FixedAdvanceTextMeasurer>());
        view.register_children();
        view.set_visible(true);
        view.arrange(Rect{0, 0, 800, 600});
        view.save_file = [this](const std::string& path, const std::string& text) {
            saved.emplace_back(path, text);
            return true;
        };
        view.translate = [this](const std::string& key, const std::string& text, const std::string&) {
            translations.emplace_back(key, text);
        };
        view.on_close = [this] { ++closed; };
        quarn::app::widgets::set_clipboard_backend(
            {[this] { return std::optional<std::string>(clipboard); },
             [this](std::string_view text) { clipboard = std::string(text); }});
    }
    void TearDown() override {
        quarn::app::widgets::set_clipboard_backend({});
        fw::set_text_measurer(nullptr);
    }

    void show_text(const std::string& diff, const std::string& path = "f.txt", bool working_tree = false,
                   const std::string& label = "abc") {
        view.set_mode(working_tree);
        view.set_diff(dv::parse_side_by_side_diff(diff, path), label);
    }
    // The working-tree diff of `name` changed from `old_bytes` to `new_bytes`, as the content panel
    // hands it: raw bytes decoded in the shown encoding.
    void show_file(const std::string& name, const std::string& old_bytes, const std::string& new_bytes) {
        repo.write(name, old_bytes);
        repo.commit_all();
        repo.write(name, new_bytes);
        view.set_mode(true);
        view.show_raw_diff(repo.diff(name), name, "WORKTREE");
    }
    void type(const std::string& text) {
        view.on_key_down(fw::KeyEvent{text, fw::KeyCode::character(text[0]), {}});
    }
    static std::int32_t y_of_row(std::size_t row) { return 32 + static_cast<std::int32_t>(row) * kLine + 5; }
    void translation_answer(const std::string& id, const std::string& text, std::optional<std::string> error,
                            std::uint64_t component) {
        quarn::app::app_state::handle_model_event(
            view, me::TranslationResult{id, text, std::move(error), component});
    }

    quarn::test::GitRepo repo;
    GitDiffView view;
    std::vector<std::pair<std::string, std::string>> saved;
    std::vector<std::pair<std::string, std::string>> translations;
    std::string clipboard;
    int closed = 0;
};

// ---- find, go-to, changes ------------------------------------------------------------------------------

TEST_F(DiffViewToolsTest, FindCountsRowsStepsWithWrapAndClears) {
    show_text("@@ -1,3 +1,3 @@\n \xC3\x89t\xC3\xA9\n aaaa\n b\n");
    view.set_search_text("\xC3\xA9");  // é finds É and é: two hits on one row count once
    EXPECT_EQ(view.match_rows(), (std::vector<std::size_t>{0}));
    EXPECT_EQ(view.search_match_count(), (std::pair<std::size_t, std::size_t>{1, 1}));
    EXPECT_EQ(view.search_bar().counter(), (std::pair<std::size_t, std::size_t>{1, 1}));
    view.set_search_text("A");
    EXPECT_EQ(view.match_rows(), (std::vector<std::size_t>{1}));
    view.set_search_text("");
    EXPECT_EQ(view.search_match_count(), (std::pair<std::size_t, std::size_t>{0, 0}));

    show_text(numbered_diff(3));
    view.set_search_text("line");
    ASSERT_EQ(view.match_rows().size(), 3u);
    view.previous_match();  // from the first back to the last
    EXPECT_EQ(view.search_match_count().first, 3u);
    view.next_match();  // from the last on to the first
    EXPECT_EQ(view.search_match_count().first, 1u);
    view.open_find(std::nullopt);
    EXPECT_TRUE(view.search_bar().visible());
    view.close_find();
    EXPECT_FALSE(view.search_bar().visible());
    EXPECT_EQ(view.search_match_count(), (std::pair<std::size_t, std::size_t>{0, 0}));
}

TEST_F(DiffViewToolsTest, ShortcutsOpenTheBarsOneAtATime) {
    show_text(numbered_diff(3));
    view.move_caret(1, 0, false);
    view.move_caret(1, 4, true);  // "line" selected on one row pre-fills the find bar
    view.on_key_down(ctrl_letter('f'));
    EXPECT_TRUE(view.search_bar().visible());
    EXPECT_EQ(view.search_bar().input().value(), "line");
    EXPECT_EQ(view.match_rows().size(), 3u);
    view.on_key_down(ctrl_letter('g'));
    EXPECT_TRUE(view.goto_bar().visible());
    EXPECT_FALSE(view.search_bar().visible());
    // A new diff hides both and forgets the query.
    view.open_find(std::string("line"));
    show_text(numbered_diff(4));
    EXPECT_FALSE(view.search_bar().visible());
    EXPECT_TRUE(view.match_rows().empty());
}

TEST_F(DiffViewToolsTest, GotoStopsAtTheFirstRowCarryingTheNumber) {
    // Row 99 is the removed old line 100; row 100 carries new line 100.
    show_text(numbered_diff(200, {{99, '-'}}));
    ASSERT_EQ(view.rows()[99].old_line, 100u);
    ASSERT_EQ(view.rows()[100].new_line, 100u);
    view.layout().scroll_to_row(99);
    const std::int32_t expected = view.layout().scroll_y();
    view.layout().set_scroll_y(0);
    const auto caret = view.caret();
    view.goto_line(100);
    EXPECT_EQ(view.layout().scroll_y(), expected);
    EXPECT_EQ(view.caret(), caret);  // the caret stays
    view.goto_line(100000);          // no such line: nothing moves
    EXPECT_EQ(view.layout().scroll_y(), expected);
}

TEST_F(DiffViewToolsTest, ChangeSteppingWrapsAndIgnoresHandScrolling) {
    show_text(numbered_diff(200, {{10, '+'}, {150, '+'}}));
    const std::vector<std::size_t> starts = dv::change_starts(view.rows());
    ASSERT_EQ(starts.size(), 2u);
    view.layout().set_scroll_y(view.layout().max_scroll_offset());
    view.next_change();  // no start below the top row: wraps to the first block
    EXPECT_EQ(view.change_cursor(), 0u);
    view.layout().set_scroll_y(view.layout().max_scroll_offset());  // by hand
    view.next_change();
    EXPECT_EQ(view.change_cursor(), 1u);
    view.next_change();
    EXPECT_EQ(view.change_cursor(), 0u);
    view.previous_change();
    EXPECT_EQ(view.change_cursor(), 1u);
    // The header's buttons step the same way.
    view.header().on_prev_change();
    EXPECT_EQ(view.change_cursor(), 0u);
    // Remembered per file and label.
    show_text(numbered_diff(5), "other.txt");
    EXPECT_FALSE(view.change_cursor());
    show_text(numbered_diff(200, {{10, '+'}, {150, '+'}}));
    EXPECT_EQ(view.change_cursor(), 0u);
}

// ---- header ----------------------------------------------------------------------------------------------

TEST_F(DiffViewToolsTest, HeaderTitleShortensTheFolderFromTheLeft) {
    const auto full = dv::header_title("a/b/c/d.txt", 10000);
    EXPECT_EQ(full, (std::pair<std::string, std::string>{"d.txt", "a/b/c"}));
    EXPECT_EQ(dv::header_title("d.txt", 10000), (std::pair<std::string, std::string>{"d.txt", ""}));
    // Narrowing: the whole folder, its tail after "…/", its last part alone, nothing.
    std::vector<std::string> shown;
    for (std::int32_t w = 400; w >= 0; w -= 1) {
        const auto [name, folder] = dv::header_title("a/b/c/d.txt", w);
        EXPECT_EQ(name, "d.txt");
        if (shown.empty() || shown.back() != folder) shown.push_back(folder);
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"a/b/c", "\xE2\x80\xA6/c", "c", ""}));
}

TEST_F(DiffViewToolsTest, HeaderButtonsFollowTheDiff) {
    show_text(numbered_diff(3));  // a commit's diff: read-only
    EXPECT_FALSE(view.header().editable());
    EXPECT_TRUE(view.header().save_rect().is_empty());
    EXPECT_EQ(view.header().draggable_title_rect().x, 12);
    // The previous-change button never passes the rightmost place, whatever the name's length.
    show_text(numbered_diff(3), std::string(300, 'x') + ".txt");
    fw::DrawContext ctx = fw::DrawContext::new_measuring();
    view.header().paint(ctx);
    EXPECT_LE(view.header().prev_rect().x, view.header().rightmost_prev_diff_x());
    EXPECT_EQ(view.header().next_rect().x, view.header().prev_rect().x + 26);

    show_text("@@ -1,2 +1,2 @@\n a\n b\n", "f.txt", true, "WORKTREE");
    EXPECT_TRUE(view.header().editable());
    EXPECT_EQ(view.header().draggable_title_rect().x, 36);
    view.header().on_save();  // nothing edited: nothing to save
    EXPECT_TRUE(saved.empty());
    EXPECT_FALSE(view.header().preview_available());
}

// ---- saving and closing
// ------------------------------------------------------------------------------------

TEST_F(DiffViewToolsTest, CloseAsksOnlyWithUnsavedEdits) {
    show_file("f.txt", "a\nb\n", "a\nc\n");
    view.request_close();
    EXPECT_EQ(closed, 1);

    view.move_caret(0, 1, false);
    type("x");
    ASSERT_TRUE(view.modified());
    view.request_close();
    EXPECT_EQ(view.question(), GitDiffView::Question::CloseModified);
    view.answer(false);  // Don't Save
    EXPECT_EQ(closed, 2);
    EXPECT_TRUE(saved.empty());

    view.request_close();
    view.answer(true);  // Save, then close once the server took it
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(closed, 2);
    EXPECT_TRUE(view.finish_save(saved[0].first, std::nullopt));
    EXPECT_EQ(closed, 3);
    EXPECT_FALSE(view.modified());
}

TEST_F(DiffViewToolsTest, RefusedSaveKeepsTheEditsAndASecondSaveWaitsForTheFirst) {
    show_file("f.txt", "a\n", "b\n");
    view.move_caret(1, 1, false);  // the added row
    type("x");
    ASSERT_TRUE(view.request_save(false));
    EXPECT_FALSE(view.request_save(false));  // still pending: one request
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_FALSE(view.finish_save("/elsewhere", std::nullopt));
    EXPECT_TRUE(view.finish_save(saved[0].first, std::string("Permission denied")));
    EXPECT_TRUE(view.modified());
    // Text edited while the save was in flight stays modified after it succeeds.
    ASSERT_TRUE(view.request_save(false));
    type("y");
    EXPECT_TRUE(view.finish_save(saved[1].first, std::nullopt));
    EXPECT_TRUE(view.modified());
}

TEST_F(DiffViewToolsTest, UnreadableBytesAskBeforeTheSave) {
    // A Latin-1 file shown as UTF-8: its é is unreadable and would become U+FFFD.
    show_file("l.txt", "caf\xE9\nx\n", "caf\xE9\ny\n");
    const std::size_t row = 2;  // the added "y"
    ASSERT_EQ(view.rows()[row].right_text, "y");
    view.move_caret(row, 1, false);
    type("z");
    EXPECT_FALSE(view.request_save(false));
    EXPECT_EQ(view.question(), GitDiffView::Question::SaveLossy);
    view.answer(false);  // Cancel writes nothing
    EXPECT_TRUE(saved.empty());
    EXPECT_EQ(repo.read("l.txt"), "caf\xE9\ny\n");
    view.request_save(false);
    view.answer(true);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].second, "caf\xEF\xBF\xBD\nyz\n");
}

TEST_F(DiffViewToolsTest, AnotherEncodingReadsTheBytesAgain) {
    // "中文" in GBK.
    const std::string gbk_old = "\xD6\xD0\xCE\xC4\n";
    const std::string gbk_new = "\xD6\xD0\xCE\xC4\nb\n";
    show_file("g.txt", gbk_old, gbk_new);
    view.set_hunk_analyses({quarn::core::HunkAnalysis{1, 1, 1, 2, "why"}}, dv::AnalysisState::Complete);
    view.choose_encoding(view.diff_encoding());  // the same encoding: nothing happens
    EXPECT_EQ(view.analyses().size(), 1u);

    const auto* gbk = quarn::app::widgets::encoding_by_id("gbk");
    ASSERT_NE(gbk, nullptr);
    view.choose_encoding(*gbk);
    EXPECT_EQ(&view.diff_encoding(), gbk);
    EXPECT_TRUE(view.analyses().empty());
    EXPECT_EQ(view.rows()[0].right_text, "\xE4\xB8\xAD\xE6\x96\x87");
    EXPECT_EQ(view.remembered_encoding("g.txt"), std::optional<std::string>("gbk"));

    view.move_caret(1, 1, false);
    type("!");
    ASSERT_TRUE(view.request_save(false));  // an exact decoding saves without asking
    ASSERT_EQ(saved.size(), 1u);
    repo.write("expected.gbk", "\xD6\xD0\xCE\xC4\nb!\n");
    const auto iconv = quarn::test::run_process(
        {"iconv", "-f", "GBK", "-t", "UTF-8", (repo.path() / "expected.gbk").string()});
    EXPECT_EQ(saved[0].second, iconv.out);
    view.finish_save(saved[0].first, std::nullopt);
    EXPECT_EQ(&view.diff_encoding(), &quarn::app::widgets::encodings()[0]);
    EXPECT_FALSE(view.remembered_encoding("g.txt"));
}

// ---- preview, menu ---------------------------------------------------------------------------------------

TEST_F(DiffViewToolsTest, MarkdownAndMermaidFilesOpenInTheirPreview) {
    show_text("@@ -1,1 +1,1 @@\n-# Old\n+# New\n", "doc.md");
    EXPECT_TRUE(view.header().preview_available());
    EXPECT_TRUE(view.preview_mode());
    EXPECT_EQ(view.preview_content(), "# New\n");
    view.toggle_preview();
    EXPECT_FALSE(view.preview_mode());
    show_text("@@ -1,1 +1,1 @@\n-# Old\n+# Newer\n", "doc.md");  // the same file stays as the user left it
    EXPECT_FALSE(view.preview_mode());
    show_text("@@ -1,2 +1,2 @@\n  \n+graph TD\n", "d.mmd");
    EXPECT_TRUE(view.preview_mode());
    EXPECT_EQ(view.preview_content(), "```mermaid\ngraph TD\n```");
    show_text(numbered_diff(2), "f.txt");
    EXPECT_FALSE(view.preview_mode());
    EXPECT_FALSE(view.header().preview_available());
}

TEST_F(DiffViewToolsTest, ContextMenuItemsCopyCutAndSelect) {
    show_file("f.txt", "one\ntwo\n", "one\ntwo\nthree\n");
    view.move_caret(1, 0, false);
    view.move_caret(1, 3, true);
    view.choose_menu_item("copy_context");
    EXPECT_NE(clipboard.find("Lines: 2-2\n```\ntwo\n```"), std::string::npos) << clipboard;
    view.choose_menu_item("cut");
    EXPECT_EQ(clipboard, "two");
    EXPECT_EQ(view.rows()[1].right_text, "");
    view.choose_menu_item("select_all");
    EXPECT_TRUE(view.has_selection());
    view.choose_menu_item("goto");
    EXPECT_TRUE(view.goto_bar().visible());
}

// ---- translations
// ------------------------------------------------------------------------------------------

TEST_F(DiffViewToolsTest, TranslationsAreAskedOnceAndTakeTheirAnswer) {
    show_text(numbered_diff(5), "f.txt", false, "abc");
    const std::uint64_t id = view.state().id;
    view.move_caret(1, 0, false);
    view.move_caret(2, 4, true);
    view.translate_selection();
    view.translate_selection();  // the same lines: the first entry's tip, no second request
    ASSERT_EQ(translations.size(), 1u);
    EXPECT_EQ(translations[0].first, "tr-" + std::to_string(id) + "-1");
    EXPECT_EQ(translations[0].second, "line 1\nline");
    ASSERT_EQ(view.translations().size(), 1u);
    EXPECT_FALSE(view.translations()[0].text);

    translation_answer(translations[0].first, "", std::string("quota"), id + 1);  // for another view
    EXPECT_FALSE(view.translations()[0].text);
    translation_answer(translations[0].first, "  ", std::string("quota"), id);  // blank: the error
    EXPECT_EQ(view.translations()[0].text, std::optional<std::string>("quota"));
    translation_answer("tr-gone", "x", std::nullopt, id);  // unknown ids change nothing
    EXPECT_EQ(view.translations().size(), 1u);

    // Blank selections send nothing.
    view.move_caret(0, 0, false);
    view.translate_selection();
    EXPECT_EQ(translations.size(), 1u);

    show_text(numbered_diff(6), "f.txt", false, "abc");  // the same file and label keep them
    EXPECT_EQ(view.translations().size(), 1u);
    show_text(numbered_diff(6), "g.txt", false, "abc");
    EXPECT_TRUE(view.translations().empty());
}

// ---- hunk analyses ---------------------------------------------------------------------------------------

TEST_F(DiffViewToolsTest, AnalysesAnchorToTheirHunkAndToggleThePopup) {
    // Rows: 0 "line 0", 1 "+changed 1", 2 "line 1", ... 9 "+changed 8", 10 "line 8", ...
    show_text(numbered_diff(40, {{1, '+'}, {8, '+'}}));
    using HA = quarn::core::HunkAnalysis;
    view.set_hunk_analyses({HA{500, 1, 500, 1, "nowhere"}, HA{0, 0, 2, 1, "first"}, HA{0, 0, 2, 1, "second"},
                            HA{0, 0, 10, 1, "new side only"}},
                           dv::AnalysisState::Complete);
    EXPECT_EQ(view.analysis_first_rows(), (std::vector<std::size_t>{0, 1, 1, 9}));
    EXPECT_EQ(view.analysis_idx_for_row(1), 1u);  // the first of two for one hunk wins
    EXPECT_EQ(view.analysis_idx_for_row(9), 3u);
    EXPECT_FALSE(view.analysis_idx_for_row(1000));

    auto gutter_click = [&](std::size_t row) {
        const fw::MouseEvent e{fw::MouseButton::left(), 20, y_of_row(row), 20, y_of_row(row)};
        view.on_mouse_down(e);
        view.on_mouse_up(e);
    };
    gutter_click(1);
    EXPECT_EQ(view.analysis_popup(), 1u);
    gutter_click(9);
    EXPECT_EQ(view.analysis_popup(), 3u);
    gutter_click(9);
    EXPECT_FALSE(view.analysis_popup());
    gutter_click(1);
    view.on_mouse_down(fw::MouseEvent{fw::MouseButton::left(), 400, y_of_row(20), 400, y_of_row(20)});
    EXPECT_FALSE(view.analysis_popup());  // any other press closes it

    gutter_click(1);
    show_text(numbered_diff(3));
    view.clear_analysis();  // what the content panel does for a new diff
    EXPECT_TRUE(view.analyses().empty());
    EXPECT_FALSE(view.analysis_popup());
    EXPECT_EQ(view.header().ai_button().analysis_state(), dv::AnalysisState::None);
}

}  // namespace
