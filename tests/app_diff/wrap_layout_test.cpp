// The diff view's wrapping on the shared worker thread and its layout state, measured with the
// fixed-advance measurer (half the font size per character).

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/ui/git/diff_view/diff_layout.hpp"
#include "app/ui/git/diff_view/wrap_worker.hpp"
#include "common/test_deadline.hpp"
#include "ui/text_measurer.hpp"

namespace dv = quarn::app::ui::git::diff_view;
using quarn::ui::Rect;

namespace {

// The worker is one instance shared by the whole process, so each test installs its measurer and
// hook before it starts and takes both away at the end.
class WrapLayout : public ::testing::Test {
protected:
    void SetUp() override {
        quarn::ui::set_text_measurer(std::make_shared<quarn::ui::FixedAdvanceTextMeasurer>());
        dv::WrapLayoutWorker::instance().set_result_hook([this] { ++results_; });
    }
    // The hook captures this fixture. It has to be gone before the fixture is destroyed, or a late
    // result would count into freed memory.
    void TearDown() override {
        dv::WrapLayoutWorker::instance().set_result_hook(nullptr);
        quarn::ui::set_text_measurer(nullptr);
    }

    // At size 10 the fixed measurer gives 5 points a character, the figure behind the widths in
    // the tests that use this context.
    static quarn::ui::DrawContext measure() {
        quarn::ui::DrawContext ctx = quarn::ui::DrawContext::new_measuring();
        ctx.set_font(std::nullopt, 10.0f, false);
        return ctx;
    }

    // The layout's lines once the worker has answered for the current width.
    static dv::VisualLines wait_for_layout(dv::DiffLayout& layout) {
        // visual_lines() both asks for a layout and picks it up, so calling it in the poll is what
        // moves things on. If the poll runs out, the null stays in place, which is why the callers
        // assert on the result before reading it.
        dv::VisualLines lines;
        quarn::test::poll_until([&] { return (lines = layout.visual_lines()) != nullptr; });
        return lines;
    }

    // Both sides get the same text. Indexes count from 0 and line numbers from 1.
    static std::vector<dv::SideBySideLine> rows(const std::vector<std::string>& texts) {
        std::vector<dv::SideBySideLine> out;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            dv::SideBySideLine row;
            row.left_index = row.right_index = i;
            row.left_text = row.right_text = texts[i];
            row.old_line = row.new_line = static_cast<std::uint32_t>(i + 1);
            out.push_back(row);
        }
        return out;
    }

    // Atomic because the hook counts results while the test's own thread polls the value.
    std::atomic<int> results_{0};
};

// At 5 points a character, 500 points hold 100 characters, so the 500 characters that are wrapped
// give five lines. The other 1500 of row 0 belong to no visual line.
TEST_F(WrapLayout, LongRowWrapsOnlyItsFirst500Characters) {
    std::string greek;
    for (int i = 0; i < 2000; ++i)
        greek += "\xce\xb1";  // α, two bytes each
    dv::WrapLayoutJob job;
    job.texts = {std::string(2000, 'a'), std::nullopt, std::string(""), greek};
    job.width = 500;  // 100 characters a line
    job.tab_width = 4;
    // The callback tells whether the job is still wanted; answering true throughout lets it run to
    // the end.
    auto lines = dv::compute_wrap_layout(job, measure(), [](std::size_t) { return true; });
    ASSERT_TRUE(lines);
    std::vector<dv::VisualLine> first, greek_lines;
    for (const auto& l : *lines) {
        if (l.row == 0) first.push_back(l);
        if (l.row == 3) greek_lines.push_back(l);
    }
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(first.front().start, 0u);
    EXPECT_EQ(first.back().end, 500u);
    // Each line starts where the one before ended, so no character is lost or shown twice at a
    // break.
    for (std::size_t i = 1; i < first.size(); ++i)
        EXPECT_EQ(first[i].start, first[i - 1].end);
    // The limit counts characters while start and end count bytes: 500 characters of two bytes end
    // at byte 1000.
    EXPECT_EQ(greek_lines.back().end, 1000u);
    // A row without text and an empty row are one empty line each.
    EXPECT_EQ((*lines)[5], (dv::VisualLine{1, 0, 0}));
    EXPECT_EQ((*lines)[6], (dv::VisualLine{2, 0, 0}));
}

// A job that went stale gives no layout at all, not the part wrapped so far. The recorded rows
// show how often it asks.
TEST_F(WrapLayout, StaleJobStopsWithin64Rows) {
    dv::WrapLayoutJob job;
    for (int i = 0; i < 1000; ++i)
        job.texts.push_back("some text");
    job.width = 500;
    std::vector<std::size_t> asked;
    auto lines = dv::compute_wrap_layout(job, measure(), [&](std::size_t row) {
        asked.push_back(row);
        return row < 100;  // the view moved on while row 100 was near
    });
    EXPECT_FALSE(lines);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), 0u);
    for (std::size_t i = 1; i < asked.size(); ++i)
        EXPECT_LE(asked[i] - asked[i - 1], dv::kStaleCheckRows);
    // The job must reach a stale row to notice it, and then stop at that first refusal. With asks
    // 64 rows apart the record would be 0, 64, 128, and 128 lies within 100 to 163.
    EXPECT_GE(asked.back(), 100u);
    EXPECT_LT(asked.back(), 100u + dv::kStaleCheckRows);
}

// Both jobs are requested before either is awaited, so they are under way on the shared worker
// together. The views differ in row count and width, so a swapped result would show in the sizes
// below.
TEST_F(WrapLayout, TwoViewsNeverReceiveEachOthersLayout) {
    auto rows_a = rows({"a", "a", "a"});
    auto rows_b = rows({"b", "b", "b", "b", "b", std::string(300, 'b')});
    dv::DiffLayout a, b;
    a.set_rows(&rows_a, true);
    b.set_rows(&rows_b, true);
    a.set_frame(Rect{0, 0, 800, 600});
    b.set_frame(Rect{0, 0, 400, 600});
    EXPECT_EQ(a.visual_lines(), nullptr);
    EXPECT_EQ(b.visual_lines(), nullptr);
    dv::VisualLines la = wait_for_layout(a);
    dv::VisualLines lb = wait_for_layout(b);
    ASSERT_TRUE(la && lb);
    ASSERT_EQ(la->size(), 3u);
    EXPECT_EQ(la->back().row, 2u);
    // The 300 characters need seven lines of 47, which makes 12 visual lines with the five short
    // rows.
    EXPECT_GT(lb->size(), 6u);  // the long row wraps at 400 - 110 - 8 = 282 points, 47 characters
    EXPECT_EQ(lb->back().row, 5u);
    EXPECT_EQ(a.visual_line_count(), 3u);
}

// The first width leaves 282 points, or 47 characters, so the long row would take three lines and
// the layout four. The two lines expected after the resize can therefore not come from the old
// job.
TEST_F(WrapLayout, ResizeWhileAJobIsPendingDropsItsResult) {
    auto texts = rows({std::string(120, 'x'), "y"});
    dv::DiffLayout layout;
    layout.set_rows(&texts, false);
    layout.set_frame(Rect{0, 0, 400, 300});
    EXPECT_EQ(layout.visual_lines(), nullptr);
    // Kept to tell the request made after the resize from this one.
    const auto first = layout.pending_wrap();
    ASSERT_TRUE(first);
    // Let the old width's result arrive, unclaimed, then resize.
    ASSERT_TRUE(quarn::test::poll_until([&] { return results_ >= 1; }));
    layout.set_frame(Rect{0, 0, 1000, 300});
    // The old width's result has arrived by now, yet it is not handed out; this call asks for the
    // new width instead.
    EXPECT_EQ(layout.visual_lines(), nullptr);
    ASSERT_TRUE(layout.pending_wrap());
    EXPECT_NE(layout.pending_wrap()->first, first->first);
    dv::VisualLines lines = wait_for_layout(layout);
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->size(), 2u);  // 120 characters of 6 points fit 882 points

    // Narrower than the gutter and scrollbar: no viewport, the last layout stays and no job goes out.
    layout.set_frame(Rect{0, 0, 118, 300});
    // 118 - 110 - 8 leaves exactly 0 points for text.
    EXPECT_EQ(dv::text_viewport_rect(layout.frame()).w, 0);
    EXPECT_EQ(layout.visual_lines(), lines);

    // An edit invalidates: one visual line per row until the worker answers again.
    layout.set_frame(Rect{0, 0, 1000, 300});
    // The kept layout was made for this width, so it is valid at once, without waiting for the
    // worker.
    EXPECT_EQ(layout.visual_lines(), lines);
    layout.invalidate_wrap_layout();
    EXPECT_EQ(layout.visual_line_count(), 2u);
    EXPECT_EQ(layout.visual_line_at(0), (dv::VisualLine{0, 0, 120}));
}

TEST_F(WrapLayout, WrappedPositionsMapToRows) {
    auto texts = rows({"a", std::string(250, 'w'), "c"});
    dv::DiffLayout layout;
    layout.set_rows(&texts, true);
    layout.set_font("", 10);
    layout.set_frame(Rect{0, 0, 110 + 8 + 500, 32 + 40});  // 100 characters a line, two lines high
    dv::VisualLines lines = wait_for_layout(layout);
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 5u);  // a, w×100, w×100, w×50, c
    EXPECT_EQ(layout.visual_index_for_row(1), 1u);
    EXPECT_EQ(layout.visual_index_for_row(2), 4u);
    // Row 1 breaks at 100 and 200, so position 150 is on its second piece. Position 250 is the end
    // of the text and still belongs to the last piece.
    EXPECT_EQ(layout.visual_index_for_pos(1, 150), 2u);
    EXPECT_EQ(layout.visual_index_for_pos(1, 250), 3u);
    EXPECT_EQ(layout.row_from_y(32 + 25), std::optional<std::size_t>(1));
    EXPECT_EQ(layout.row_from_y(10), std::nullopt);
    EXPECT_EQ(layout.max_scroll_offset(), 5 * 20 - 40);
    layout.scroll_to_row(2);  // visual 4 centred: 80 - 20, clamped to 60
    EXPECT_EQ(layout.scroll_y(), 60);
    EXPECT_EQ(layout.current_top_row(), 1u);
    // A positive delta scrolls towards the start, and the result is clamped at 0.
    layout.scroll_by(1000);
    EXPECT_EQ(layout.scroll_y(), 0);
}

TEST_F(WrapLayout, ANewFontSizeWrapsWithItsOwnWidths) {
    // The worker remembers character widths between jobs: never those of another size.
    auto texts = rows({std::string(250, 'w')});
    dv::DiffLayout layout;
    layout.set_rows(&texts, false);
    layout.set_font("", 10);
    layout.set_frame(Rect{0, 0, 110 + 8 + 500, 400});
    dv::VisualLines lines = wait_for_layout(layout);
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->size(), 3u);  // 100 characters a line
    layout.set_font("", 20);
    // A changed font size must drop the current layout, otherwise the first poll would return the
    // three old lines. At size 20 a character is 10 points wide, so 500 points hold 50.
    lines = wait_for_layout(layout);
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->size(), 5u);  // 50
    layout.set_font("", 10);
    lines = wait_for_layout(layout);
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->size(), 3u);
}

TEST_F(WrapLayout, ScrollbarThumbAndEmptyContent) {
    std::vector<dv::SideBySideLine> none;
    dv::DiffLayout layout;
    layout.set_rows(&none, false);
    layout.set_frame(Rect{0, 0, 600, 400});
    EXPECT_FALSE(layout.is_scrollbar_visible());
    // With no content there is nowhere to scroll, so neither a drag nor a wheel step may move the
    // offset from 0.
    layout.set_scroll_offset_from_y(300);
    layout.scroll_by(-500);
    EXPECT_EQ(layout.scroll_y(), 0);

    std::vector<std::string> many(100, "line");
    auto texts = rows(many);
    layout.set_rows(&texts, false);
    EXPECT_TRUE(layout.is_scrollbar_visible());
    // The track begins at y 36, four points below the content's top at 32, and 36 itself counts as
    // a hit.
    EXPECT_TRUE(layout.scrollbar_hit_test(590, 36));
    EXPECT_FALSE(layout.scrollbar_hit_test(585, 36));
    EXPECT_FALSE(layout.scrollbar_hit_test(590, 35));
    // Content 2000, area 368: track 360, thumb 66; the top of the track is offset 0, its end the maximum.
    layout.set_scroll_offset_from_y(36 + 33);
    EXPECT_EQ(layout.scroll_y(), 0);
    // The pointer holds the middle of the thumb, hence the 33, half of 66. The thumb can travel
    // 360 - 66 = 294 points, so 147 is halfway and gives 816 of 1632.
    layout.set_scroll_offset_from_y(36 + 33 + 147);
    EXPECT_EQ(layout.scroll_y(), 1632 * 147 / 294);
    layout.set_scroll_offset_from_y(10000);
    EXPECT_EQ(layout.scroll_y(), 1632);
}

// The longest row has 45 characters and fits the width, so a visual index is also a row index and
// texts[v] is the right text. The texts all differ, so geometry kept for another line would be
// noticed.
TEST_F(WrapLayout, GlyphPositionsStayBoundedWhileScrollingALargeDiff) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < 50'000; ++i)
        texts.push_back("row " + std::to_string(i) + std::string(i % 37, 'x'));
    auto many = rows(texts);
    dv::DiffLayout layout;
    layout.set_rows(&many, false);
    layout.set_frame(Rect{0, 0, 600, 400});
    const quarn::ui::DrawContext ctx = measure();
    const std::int32_t lh = layout.line_height();
    // Two extra lines cover those cut off at the top and bottom edge.
    const std::size_t page = static_cast<std::size_t>(dv::content_rect(layout.frame()).h / lh) + 2;
    const std::size_t bound = 4 * layout.line_geometry_margin() + 64;
    std::size_t largest = 0;
    auto paint = [&] {
        const std::size_t first = static_cast<std::size_t>(layout.scroll_y() / lh);
        for (std::size_t v = first; v < std::min(first + page, many.size()); ++v) {
            const auto g = layout.line_geometry_for(ctx, v, texts[v]);
            // A failed ASSERT inside this lambda returns from the lambda, not from the test.
            ASSERT_EQ(g->text, texts[v]);
            ASSERT_EQ(g->x_at_byte(texts[v].size()), static_cast<std::int32_t>(5 * texts[v].size()));
        }
        largest = std::max(largest, layout.cached_line_geometry_count());
    };
    while (true) {
        paint();
        // Tested after painting, so the last page is painted too. Scrolling is clamped to the
        // maximum, so the equality is reached even when the last step is shorter than three lines.
        if (layout.scroll_y() == layout.max_scroll_offset()) break;
        layout.scroll_by(-lh * 3);  // three lines a wheel step
    }
    EXPECT_LE(largest, bound);
    // More lines are kept than one page shows, so the bound above is met by eviction and not
    // because nothing is cached.
    EXPECT_GT(largest, page);
    // Back at the top, evicted lines are measured again from their own text.
    layout.set_scroll_y(0);
    paint();
    EXPECT_LE(layout.cached_line_geometry_count(), bound);
}

}  // namespace
