// A diff side's document at the real highlight worker, with this build's grammar bundles: the first
// parse and its window, windows around visible lines, stale answers and failures.

#include "app/ui/git/diff_view/diff_pane.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app_syntax/support.hpp"

namespace dv = quarn::app::ui::git::diff_view;
namespace syntax = quarn::app::syntax;

namespace {

class DiffPaneTest : public ::testing::Test {
protected:
    void SetUp() override { syntax::test::use_build_grammars(dir_ / "syntax", {"c"}); }
    void TearDown() override { syntax::pause_highlight_worker(false); }

    // Feeds the pane its results until `done` holds (under the deadline).
    template <class F>
    void pump(dv::DiffPane& pane, F done) {
        quarn::test::poll_until([&] {
            const syntax::HighlightKey keys[] = {*pane.highlight_key()};
            for (auto& r : syntax::drain_highlight_results_for(keys))
                pane.handle_result(r);
            return done();
        });
    }

    static std::string c_source(int lines) {
        std::string text;
        for (int i = 0; i < lines; ++i)
            text += "int v" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
        return text;
    }

    quarn::test::TempDir dir_;
    syntax::HighlightKey key_{quarn::core::SessionId::new_random(), "f.c#diff-right"};
};

TEST_F(DiffPaneTest, ColoursTheFirstWindowThenWindowsAroundVisibleLines) {
    dv::DiffPane pane;
    pane.set_content(key_, c_source(400), "f.c");
    pump(pane, [&] { return pane.spans_for_line(0) != nullptr; });
    EXPECT_TRUE(pane.has_highlighter());
    ASSERT_FALSE(pane.spans_for_line(0)->empty());
    EXPECT_EQ(pane.spans_for_line(0)->front().style, quarn::app::widgets::HighlightStyle::Type);
    EXPECT_EQ(pane.spans_for_line(300), nullptr);

    // The same text again sends nothing.
    syntax::pause_highlight_worker(true);
    pane.set_content(key_, c_source(400), "f.c");
    EXPECT_EQ(syntax::queued_highlight_jobs(), 0u);
    // Lines already covered ask for nothing; lines further down ask once, with a margin.
    pane.ensure_highlight_cache(10, 40);
    EXPECT_EQ(syntax::queued_highlight_jobs(), 0u);
    pane.ensure_highlight_cache(300, 320);
    ASSERT_TRUE(pane.pending_window());
    EXPECT_EQ(pane.pending_window()->first, 270u);
    EXPECT_EQ(pane.pending_window()->end, 351u);
    pane.ensure_highlight_cache(300, 320);
    EXPECT_EQ(syntax::queued_highlight_jobs(), 1u);
    syntax::pause_highlight_worker(false);
    pump(pane, [&] { return pane.spans_for_line(300) != nullptr; });

    // An edit goes to the worker as an edit; spans of the older text are never shown for the new one.
    std::string edited = c_source(400);
    edited.insert(0, "// top\n");
    pane.set_content(key_, edited, "f.c");
    EXPECT_EQ(pane.spans_for_line(0), nullptr);
    pump(pane, [&] { return pane.has_highlighter(); });
    pane.ensure_highlight_cache(0, 10);
    pump(pane, [&] { return pane.spans_for_line(0) != nullptr; });
    ASSERT_FALSE(pane.spans_for_line(0)->empty());
    EXPECT_EQ(pane.spans_for_line(0)->front().style, quarn::app::widgets::HighlightStyle::Comment);
}

TEST_F(DiffPaneTest, StaleAnswersFailuresAndSingleLines) {
    dv::DiffPane pane;
    pane.set_content(key_, c_source(3), "f.c");
    pump(pane, [&] { return pane.has_highlighter(); });
    const std::uint64_t old_generation = pane.parse_generation();
    pane.set_content(key_, c_source(4), "f.c");
    syntax::HighlightResult stale{key_, syntax::HighlightWindow{0, 3, {{}, {}, {}}}, old_generation};
    EXPECT_TRUE(pane.handle_result(stale));  // taken, and ignored
    EXPECT_EQ(pane.spans_for_line(0), nullptr);
    syntax::HighlightResult other{syntax::HighlightKey{key_.session_id, "g.c#diff-left"}, syntax::Parsed{},
                                  0};
    EXPECT_FALSE(pane.handle_result(other));

    // After a failure nothing more is asked for that key.
    syntax::HighlightResult failure{key_, syntax::Unavailable{}, 0};
    pane.handle_result(failure);
    EXPECT_TRUE(pane.failed());
    syntax::pause_highlight_worker(true);
    pane.ensure_highlight_cache(0, 4);
    EXPECT_FALSE(pane.pending_window());

    // A one-line document is parsed but never asks for windows.
    dv::DiffPane single;
    single.set_content(syntax::HighlightKey{key_.session_id, "one.c#diff-left"}, "int x;", "one.c");
    syntax::pause_highlight_worker(false);
    pump(single, [&] { return single.has_highlighter(); });
    single.ensure_highlight_cache(0, 1);
    EXPECT_FALSE(single.pending_window());
}

}  // namespace
