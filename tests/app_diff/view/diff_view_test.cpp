// The diff view component without a window: which diffs it lets the user edit, what a save writes,
// and where it remembers the user was. Diffs come from the real git; text is measured with the
// fixed-advance measurer.

#include "app/ui/git/diff_view/diff_view.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app_diff/git_repo.hpp"
#include "app_syntax/support.hpp"
#include "common/test_deadline.hpp"
#include "ui/text_measurer.hpp"

namespace dv = quarn::app::ui::git::diff_view;
using quarn::app::ui::git::GitDiffView;
using quarn::ui::Rect;

namespace {

// Each test starts with its own repository, view and `saved` list, so edits and remembered
// positions never carry over from one test to the next.
class DiffViewTest : public ::testing::Test {
protected:
    // `save_file` only records the request and returns true, which the view takes as a save under
    // way. Nothing reaches the disk unless a test writes it there itself.
    void SetUp() override {
        quarn::ui::set_text_measurer(std::make_shared<quarn::ui::FixedAdvanceTextMeasurer>());
        view.set_visible(true);
        view.arrange(Rect{0, 0, 800, 600});
        view.save_file = [this](const std::string& path, const std::string& text) {
            saved.emplace_back(path, text);
            return true;
        };
    }
    // The measurer is installed through a free function and would outlive the fixture, so it is
    // cleared here.
    void TearDown() override { quarn::ui::set_text_measurer(nullptr); }

    // Shows the working-tree diff of f.txt changed from `old_bytes` to `new_bytes`.
    void show(const std::string& old_bytes, const std::string& new_bytes, bool working_tree = true) {
        // The old bytes must be committed before the new ones are written, because the diff shows
        // the difference between the two.
        repo.write("f.txt", old_bytes);
        repo.commit_all();
        repo.write("f.txt", new_bytes);
        view.set_mode(working_tree);
        view.set_repo_root(repo.path().string());
        view.set_diff(dv::parse_side_by_side_diff(repo.diff("f.txt"), "f.txt"), "WORKTREE");
    }

    // Drops `text` at the end of the first visual line of `row`.
    void drop_at_end_of_row(std::size_t row, const std::string& text) {
        // Rows start at y = 32, and the extra 5 lands inside the row rather than on its edge. With
        // a line height of 20, row 2 gives 32 + 40 + 5 = 77. This holds only while no earlier row
        // wraps onto a second visual line.
        const std::int32_t y = 32 + static_cast<std::int32_t>(row) * view.layout().line_height() + 5;
        // x = 790 is close to the right edge of the 800-wide view, past the short texts used here,
        // so the drop falls at the end of the line. The cursor has to be placed first, since the
        // insertion goes where it stands.
        view.update_drop_cursor(790, y);
        view.insert_text_for_edit(text);
    }

    quarn::test::GitRepo repo;
    GitDiffView view;
    // Path and full text of each save request, in the order they were made.
    std::vector<std::pair<std::string, std::string>> saved;
};

TEST_F(DiffViewTest, EditedCrlfFileKeepsCrlfOnEveryLine) {
    show("one\r\ntwo\r\nthree\r\n", "one\r\nTWO\r\nthree\r\n");
    ASSERT_TRUE(view.new_side_editable());
    EXPECT_FALSE(view.request_save(false));  // nothing edited yet
    // Rows: one, -two, +TWO, three. The drop lands at the end of "TWO" and adds a line after it.
    drop_at_end_of_row(2, "!\nnew line");
    EXPECT_TRUE(view.modified());
    ASSERT_TRUE(view.request_save(false));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].first, (repo.path() / "f.txt").string());
    // The dropped text carries a bare LF, yet it is saved as CRLF. "TWO" becomes "TWO!" and "new
    // line", and the line break that ended "TWO" now ends "new line".
    EXPECT_EQ(saved[0].second, "one\r\nTWO!\r\nnew line\r\nthree\r\n");
    ASSERT_TRUE(view.pending_save);
    // What git sees once the bytes are on disk: exactly the edit.
    repo.write("f.txt", saved[0].second);
    repo.commit_all();
    EXPECT_EQ(repo.read("f.txt"), "one\r\nTWO!\r\nnew line\r\nthree\r\n");
}

TEST_F(DiffViewTest, FileWithoutFinalNewlineKeepsNone) {
    show("a\nb", "a\nc");
    ASSERT_TRUE(view.new_side_editable());
    // The edit is on the first line, not on the unterminated last one, so the save has to carry
    // the missing newline through from a line nobody touched.
    drop_at_end_of_row(0, "x");
    ASSERT_TRUE(view.request_save(false));
    EXPECT_EQ(saved.back().second, "ax\nc");
}

TEST_F(DiffViewTest, DiffsThatOfferNoEditableRow) {
    struct Case {
        const char* name;
        std::string new_bytes;
        bool working_tree;
        bool remove = false;
    };
    // The binary case passes its length of 4 because a string built from the bare literal would
    // stop at the NUL and hold only "a".
    const std::vector<Case> cases = {
        {"binary", std::string("a\0b\n", 4), true},
        {"deleted", "", true, true},
        {"a commit's diff", "a\nB\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh repository per case keeps one case's commit out of the next diff, while the view
        // is deliberately the same throughout.
        quarn::test::GitRepo r;
        r.write("f.txt", "a\nb\n");
        r.commit_all();
        r.write("f.txt", c.new_bytes);
        // Deleting the file after the commit makes git report a deletion; an empty file would be a
        // different diff.
        if (c.remove) std::filesystem::remove(r.path() / "f.txt");
        view.set_mode(c.working_tree);
        view.set_diff(dv::parse_side_by_side_diff(r.diff("f.txt"), "f.txt"), "WORKTREE");
        EXPECT_FALSE(view.new_side_editable());
        // Ten heights from 32 to 122 cover the first rows, whichever kind of row the diff put
        // there.
        for (std::int32_t y = 32; y < 32 + 100; y += 10)
            EXPECT_FALSE(view.is_editable_row(y));
        // The drop is attempted even though no row is editable: it must leave the view unmodified,
        // and with it nothing to save.
        drop_at_end_of_row(0, "x");
        EXPECT_FALSE(view.modified());
        EXPECT_FALSE(view.request_save(false));
    }
    EXPECT_TRUE(saved.empty());
}

TEST_F(DiffViewTest, ScrollPositionsAreRememberedPerFileAndLabel) {
    // Builds 200 unchanged lines, far more than 600 pixels can show, so there is room to scroll.
    auto diff_of = [&](const std::string& path) {
        return dv::parse_side_by_side_diff(
            "@@ -1,200 +1,200 @@\n" +
                [&] {
                    std::string body;
                    for (int i = 0; i < 200; ++i)
                        body += " line " + std::to_string(i) + "\n";
                    return body;
                }(),
            path);
    };
    view.set_mode(false);
    view.set_diff(diff_of("a.rs"), "WORKTREE");
    view.on_mouse_wheel(quarn::ui::WheelEvent{10, 100, 0, -5, 0.0f, 0.0f});
    const std::int32_t a_scroll = view.layout().scroll_y();
    // A zero offset here would make the later checks meaningless, because a diff without a
    // remembered place also opens at 0.
    ASSERT_GT(a_scroll, 0);
    view.set_diff(diff_of("b.rs"), "WORKTREE");
    EXPECT_EQ(view.layout().scroll_y(), 0);
    view.set_diff(diff_of("a.rs"), "abc");  // another label keeps its own place
    EXPECT_EQ(view.layout().scroll_y(), 0);
    view.set_diff(diff_of("a.rs"), "WORKTREE");
    EXPECT_EQ(view.layout().scroll_y(), a_scroll);

    // A remembered offset beyond the content is cut to the end.
    view.set_diff(diff_of("b.rs"), "WORKTREE");
    // b.rs is on show while this entry changes, so going back to a.rs has to read it. 1 << 30
    // still fits in 32 bits but lies far beyond 200 rows.
    view.scroll_history["a.rs"]["WORKTREE"] = 1 << 30;
    view.set_diff(diff_of("a.rs"), "WORKTREE");
    EXPECT_EQ(view.layout().scroll_y(), view.layout().max_scroll_offset());

    // Persisted: integers only.
    quarn::ui::SessionPersistState state;
    // Only 120 survives: 3.5 is not an integer, and the value for b.rs is a number where a map of
    // labels is expected, so that file is dropped altogether.
    state.set("git_diff_view.scroll_history",
              boost::json::parse(R"({"a.rs": {"WORKTREE": 120, "abc": 3.5}, "b.rs": 7})"));
    GitDiffView restored;
    restored.restore_state(state);
    ASSERT_EQ(restored.scroll_history.size(), 1u);
    // The size is checked first because operator[] would itself add a missing "a.rs" entry.
    EXPECT_EQ(restored.scroll_history["a.rs"], (std::map<std::string, std::int32_t>{{"WORKTREE", 120}}));
    quarn::ui::SessionPersistState written;
    restored.save_state(written);
    EXPECT_EQ(boost::json::serialize(*written.get("git_diff_view.scroll_history")),
              R"({"a.rs":{"WORKTREE":120}})");
}

TEST_F(DiffViewTest, WheelOverADiffThatFitsBubbles) {
    view.set_mode(false);
    // Two short rows leave nothing to scroll, so the wheel event is handed on instead of being
    // consumed.
    view.set_diff(dv::parse_side_by_side_diff("@@ -1 +1 @@\n-a\n+b\n", "f"), "WORKTREE");
    EXPECT_EQ(view.on_mouse_wheel(quarn::ui::WheelEvent{10, 100, 0, -1, 0.0f, 0.0f}),
              quarn::ui::EventResult::Bubble);
}

TEST_F(DiffViewTest, PaintsNumbersAndTextOfVisibleRows) {
    view.set_mode(false);
    view.set_diff(dv::parse_side_by_side_diff("@@ -7,2 +7,2 @@\n keep\n-old\n+new\n", "f"), "WORKTREE");
    auto ctx = quarn::ui::DrawContext::begin_recording(1.0f);
    ASSERT_TRUE(ctx);
    view.paint(*ctx);
    std::vector<std::string> texts;
    for (const auto& command : ctx->commands())
        if (const auto* t = std::get_if<quarn::ui::cmd::DrawText>(&command)) texts.push_back(t->text);
    // The hunk starts at 7 on both sides, so "keep" shows 7 twice. The removed and the added line
    // are each number 8 on their own side, and each shows a single number.
    EXPECT_EQ(texts, (std::vector<std::string>{"7", "7", "keep", "8", "old", "8", "new"}));
}

TEST_F(DiffViewTest, ColouredLineIsDrawnOncePieceByPiece) {
    quarn::test::TempDir cache;
    quarn::app::syntax::test::use_build_grammars(cache.path() / "syntax", {"c"});
    // A fatal assertion inside a helper ends only that helper, so the test has to stop itself
    // here.
    if (HasFatalFailure()) return;
    repo.write("f.c", "int a;\n");
    repo.commit_all();
    repo.write("f.c", "int a;\n\tint b = 2; // two\n");
    view.set_mode(true);
    view.set_diff(dv::parse_side_by_side_diff(repo.diff("f.c"), "f.c"), "WORKTREE");
    // Row 1 is the added line; `right_index` gives its position in the right pane, which is how
    // the spans are looked up.
    const std::size_t line = *view.rows()[1].right_index;
    // Highlighting arrives later than the diff, so results are collected and the view repainted
    // until the line has spans or the deadline passes.
    ASSERT_TRUE(quarn::test::poll_until([&] {
        view.poll_highlight_results();
        auto ctx = quarn::ui::DrawContext::begin_recording(1.0f);
        view.paint(*ctx);
        return view.right_pane().spans_for_line(line) != nullptr;
    }));

    // A new recording is needed, because the ones made while waiting were local to the loop.
    auto ctx = quarn::ui::DrawContext::begin_recording(1.0f);
    ASSERT_TRUE(ctx);
    view.paint(*ctx);
    const float advance = ctx->measure_text("x").width;
    // The text commands right of the gutter on the added row, with the colour each is drawn in.
    const std::int32_t row_top = 32 + view.layout().line_height();
    std::vector<std::pair<quarn::ui::cmd::DrawText, quarn::ui::Color>> pieces;
    quarn::ui::Color colour{};
    for (const auto& command : ctx->commands()) {
        // A draw command carries no colour of its own here, so the last colour set before it is
        // remembered and paired with it.
        if (const auto* c = std::get_if<quarn::ui::cmd::SetTextColor>(&command)) colour = c->color;
        const auto* t = std::get_if<quarn::ui::cmd::DrawText>(&command);
        if (t && t->rect.x >= dv::text_origin_x(view.frame()) && t->rect.y >= row_top &&
            t->rect.y < row_top + view.layout().line_height())
            pieces.emplace_back(*t, colour);
    }
    // Every character once, the tab shown as spaces, each piece where its characters stand.
    std::string drawn;
    for (const auto& [text, c] : pieces) {
        // The expected x follows from the characters already drawn: after the four spaces that
        // replace the tab, the next piece starts four advances in. Counting bytes works because
        // the line is plain ASCII.
        EXPECT_EQ(text.rect.x, dv::text_origin_x(view.frame()) +
                                   static_cast<std::int32_t>(std::lround(advance * drawn.size())))
            << text.text;
        drawn += text.text;
    }
    EXPECT_EQ(drawn, "    int b = 2; // two");
    ASSERT_GE(pieces.size(), 3u);
    EXPECT_NE(pieces.front().second, pieces.back().second) << "the type and the comment share a colour";
}

}  // namespace
