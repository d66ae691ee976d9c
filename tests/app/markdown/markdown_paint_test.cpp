// Painting a laid-out document into a recording context: what is recorded for pointer handling, the
// selection, culling to the visible band, and hit-testing over the recorded runs.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/ui/markdown/diagram_bridge.hpp"
#include "app/ui/markdown/paint.hpp"
#include "ui/draw_command.hpp"

namespace md = quarn::app::ui::markdown;
namespace cmd = quarn::ui::cmd;
using quarn::ui::DrawContext;
using quarn::ui::FixedAdvanceTextMeasurer;

namespace {

// Runs text through parsing, layout and painting once, in the constructor, and keeps what each
// stage produced for the checks. The layout is drawn into a recording context, so tests read
// commands and pointer regions instead of pixels.
struct Painted {
    // Has to stay declared before doc: members are initialised in declaration order, and doc is
    // built from these blocks.
    std::vector<md::Block> blocks;
    std::string doc;
    md::Layout layout;
    std::vector<md::Frag> frags;
    std::vector<md::CodeRegion> codes;
    std::vector<md::LinkRegion> links;
    std::vector<md::DiagramRegion> diagrams;
    // The painter receives a pointer to this map, as it does to the region lists above, so they
    // are members that outlive the local paint settings.
    std::map<md::DiagramKey, md::DiagramViewport> viewports;
    std::vector<quarn::ui::DrawCommand> commands;

    // Paints at origin (16, 16 - scroll) with the visible band [0, band).
    Painted(std::string_view text, std::uint32_t width = 300,
            std::optional<std::pair<std::size_t, std::size_t>> selection = std::nullopt,
            std::int32_t scroll = 0, std::int32_t band = 1000)
        : blocks(md::parse(text)), doc(md::doc_text(blocks)) {
        // Layout and painting share one measurer. With two different ones, the recorded positions
        // could disagree with the widths the lines were broken at.
        const auto measurer = std::make_shared<FixedAdvanceTextMeasurer>();
        auto measuring = DrawContext::new_measuring(measurer);
        layout = md::build_layout(measuring, blocks, width, "Mono", md::preview_style(), 10.0f);
        auto ctx = DrawContext::begin_recording(1.0f, measurer);
        md::MarkdownPaint paint;
        paint.selection = selection;
        paint.viewports = &viewports;
        paint.diagram_regions = &diagrams;
        paint.frags = &frags;
        paint.code_regions = &codes;
        paint.link_regions = &links;
        paint.font = "Mono";
        paint.style = md::preview_style();
        paint.size = 10.0f;
        paint.clip_top = 0;
        paint.clip_bottom = band;
        paint.origin_x = 16;
        // Scrolling moves the origin up while the clip stays put: with a scroll of 1000 the
        // document starts at y -984 and the band still begins at 0.
        paint.origin_y = 16 - scroll;
        md::draw_layout(*ctx, layout.nodes, blocks, quarn::app::widgets::ThemeColors{}, paint);
        commands = std::move(*ctx).finish_recording();
    }

    // Counts runs whose text matches exactly, not as a substring. A run is one token with its
    // trailing blank, so the blank belongs in the argument.
    std::size_t count_text(std::string_view text) const {
        std::size_t n = 0;
        for (const auto& c : commands) {
            if (auto* t = std::get_if<cmd::DrawTextRun>(&c); t && t->text == text) ++n;
        }
        return n;
    }
};

}  // namespace

TEST(MarkdownPaint, RecordsRunsLinksAndCodeBlocks) {
    const Painted p("see [docs](https://x.test) and [up](#Top Part)\n\n```\nab\n\ncd\n```");
    ASSERT_EQ(p.links.size(), 2u);
    EXPECT_EQ(p.links[0].url, "https://x.test");
    EXPECT_FALSE(p.links[0].anchor);
    EXPECT_EQ(p.links[1].url, "#Top Part");
    // For a target starting with "#" the anchor is set and holds the text of the link, "up", while
    // the url keeps the target as written, blank included.
    EXPECT_EQ(p.links[1].anchor, "up");
    EXPECT_EQ(p.links[0].rect.x, 16 + 20);  // after "see "
    ASSERT_EQ(p.codes.size(), 1u);
    // The region carries an offset and no text; the layout turns that offset back into the source
    // of the block, empty line included.
    EXPECT_EQ(p.layout.code_text(p.codes[0].offset), "ab\n\ncd");
    // Every run is recorded, the empty code line too, with its text positions.
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (const auto& f : p.frags)
        ranges.emplace_back(f.start, f.end);
    const std::size_t code = p.doc.find("ab");
    // Guards the subtractions below, which would wrap around on an unsigned size smaller than 3.
    ASSERT_GE(ranges.size(), 3u);
    EXPECT_EQ(ranges[ranges.size() - 3], std::make_pair(code, code + 2));
    // The newline after "ab" sits at code + 2, so the empty line starts and ends at code + 3, and
    // "cd" begins one newline later at code + 4.
    EXPECT_EQ(ranges[ranges.size() - 2], std::make_pair(code + 3, code + 3));
    EXPECT_EQ(ranges.back(), std::make_pair(code + 4, code + 6));
}

TEST(MarkdownPaint, SelectionIsDrawnAgainInWhiteOverABand) {
    // "héllo" selected from inside "é" (byte 2) to byte 4: the start moves down to "é", so "él" is selected.
    const Painted p("héllo world", 300, std::make_pair<std::size_t, std::size_t>(2, 4));
    // The run is drawn whole both times, first in its normal colour and again for the selection,
    // so the text is found twice although two of its characters are selected.
    EXPECT_EQ(p.count_text("héllo "), 2u);
    bool band = false;
    for (const auto& c : p.commands) {
        // "h" is 5 pixels wide, so the band starts 5 to the right of the origin at 16 and spans
        // the two characters of "él", 10 pixels.
        if (auto* f = std::get_if<cmd::FillRect>(&c); f && f->rect.x == 16 + 5 && f->rect.w == 10)
            band = true;
    }
    EXPECT_TRUE(band);
    const md::Seg& seg = std::get<md::TextShape>(p.layout.nodes[0].shape).lines[0].segs[0];
    md::MarkdownPaint sel;
    sel.selection = std::make_pair<std::size_t, std::size_t>(2, 4);
    // The range is relative to the run, without the origin of 16: 5 to 15 here is the band from 21
    // to 31 above.
    EXPECT_EQ(md::sel_px_range(seg, 0, sel), std::make_pair(5, 15));
}

TEST(MarkdownPaint, OnlyTheVisibleBandIsPaintedAndRecorded) {
    std::string text;
    for (int i = 0; i < 100; ++i)
        text += "line " + std::to_string(i) + "\n\n";
    const Painted p(text, 300, std::nullopt, 1000, 200);
    ASSERT_FALSE(p.frags.empty());
    // A band of 200 pixels holds 200 / 27, about 7.4 paragraphs; the bound of 9 leaves room for
    // one cut off at either edge.
    EXPECT_LE(p.frags.size(), 2u * 9);  // two runs per paragraph, 27 pixels apart
    for (const auto& f : p.frags) {
        // A run that is partly visible counts, so its bottom is checked against the top of the
        // band and its top against the bottom, not the reverse.
        EXPECT_GE(f.rect.bottom(), 0);
        EXPECT_LE(f.rect.y, 200);
    }
    EXPECT_EQ(p.count_text("line 0"), 0u);
}

TEST(MarkdownPaint, StaleNodesDrawNothingForAnotherBlockKind) {
    const auto measurer = std::make_shared<FixedAdvanceTextMeasurer>();
    auto measuring = DrawContext::new_measuring(measurer);
    const auto layout =
        md::build_layout(measuring, md::parse("# Head"), 300, "Mono", md::preview_style(), 10);
    // Stands for a document that changed after its layout was made: nodes and blocks are passed
    // separately, so the heading node now meets a paragraph block.
    const auto other = md::parse("para");
    std::vector<md::Frag> frags;
    md::MarkdownPaint paint;
    paint.frags = &frags;
    // The open band matters: without it, an empty recording could come from culling and would say
    // nothing about the mismatch in kind.
    paint.clip_bottom = 1000;
    auto ctx = DrawContext::begin_recording(1.0f, measurer);
    md::draw_layout(*ctx, layout.nodes, other, quarn::app::widgets::ThemeColors{}, paint);
    // Nothing may be recorded for pointer handling either, or a click could land on text that was
    // not drawn.
    EXPECT_TRUE(frags.empty());
    EXPECT_TRUE(std::move(*ctx).finish_recording().empty());
}

TEST(MarkdownPaint, HitTestingWordsAndRows) {
    const Painted p("alpha beta_2 中文\n\nsecond line");
    // Frags of row one start at x 16, y 16; a character is 5 pixels wide.
    EXPECT_EQ(md::hit_test_doc(p.frags, p.doc, 0, 20), 0u);
    // Twelve pixels into the row lies between the boundaries at 10 and 15, whose middle is 12.5,
    // so 12 goes back to position 2 and 13 goes on to 3.
    EXPECT_EQ(md::hit_test_doc(p.frags, p.doc, 16 + 12, 20), 2u);  // nearer the boundary at 10
    EXPECT_EQ(md::hit_test_doc(p.frags, p.doc, 16 + 13, 20), 3u);
    // Right of the row the position is the end of that row, just before the newline, and not the
    // start of the next one.
    EXPECT_EQ(md::hit_test_doc(p.frags, p.doc, 2000, 20), p.doc.find('\n'));
    // Below the last row the last row still answers, with x deciding the position inside it.
    EXPECT_EQ(md::hit_test_doc(p.frags, p.doc, 16, 5000), p.doc.find("second"));
    EXPECT_EQ(md::hit_test_doc({}, p.doc, 16, 20), 0u);
    // This variant returns the character under the pointer, not the nearest boundary: 14 pixels is
    // inside the character from 10 to 15, so it gives 2 where the other would give 3.
    EXPECT_EQ(md::hit_test_doc_char(p.frags, p.doc, 16 + 14, 20), 2u);

    // Positions are byte offsets. Underscores and digits belong to a word, a blank is returned by
    // itself, and a CJK character is a word of its own, from byte 13 here.
    const std::pair<std::size_t, const char*> words[] = {{1, "alpha"}, {8, "beta_2"}, {5, " "}, {13, "中"}};
    for (const auto& [pos, want] : words) {
        const auto [s, e] = md::word_at(p.doc, pos);
        EXPECT_EQ(p.doc.substr(s, e - s), want) << pos;
    }
    const auto row = md::row_at(p.frags, 20);
    ASSERT_TRUE(row);
    // The range spans the whole row from its first run to its last, across the separate runs of
    // its words.
    EXPECT_EQ(p.doc.substr(row->first, row->second - row->first), "alpha beta_2 中文");
}

TEST(MarkdownPaint, ZoomControlsTakeAFreeCornerOrABandAboveThePicture) {
    const auto measurer = std::make_shared<FixedAdvanceTextMeasurer>();
    auto measuring = DrawContext::new_measuring(measurer);
    auto laid_out = [&](const std::vector<md::Block>& blocks) {
        // Makes the layout wait for the picture. Without it a new diagram would be pending and its
        // node would hold a code block instead of a DiagramShape.
        const md::DiagramWaitScope here;
        return md::build_layout(measuring, blocks, 300, "Mono", md::preview_style(), 10.0f);
    };
    // Nothing in the top right (one node over a wide row): the controls float there, no band.
    const auto open = laid_out(
        md::parse("```mermaid\ngraph TD\n%% open corner\nA --> B\nA --> C\nA --> D\nA --> E\n```\n"));
    const auto* free = std::get_if<md::DiagramShape>(&open.nodes.at(0).shape);
    ASSERT_TRUE(free);
    // A height of 0 means no band is reserved, so the picture keeps the full block and the
    // controls float over its empty corner.
    EXPECT_EQ(free->controls, 0);
    EXPECT_EQ(free->corner, md::DiagramCorner::TopRight);
    // The same turned upside down fills its top right: the controls go to the free bottom right.
    const auto turned = laid_out(
        md::parse("```mermaid\ngraph BT\n%% open corner\nA --> B\nA --> C\nA --> D\nA --> E\n```\n"));
    const auto* below = std::get_if<md::DiagramShape>(&turned.nodes.at(0).shape);
    ASSERT_TRUE(below);
    EXPECT_EQ(below->controls, 0);
    EXPECT_EQ(below->corner, md::DiagramCorner::BottomRight);

    // Two nodes side by side fill every corner, the top right where the controls used to be drawn too.
    const auto blocks = md::parse("```mermaid\ngraph LR\n%% controls band\nA --> B\n```\n");
    const md::Layout layout = laid_out(blocks);
    const auto& node = layout.nodes.at(0);
    const auto* d = std::get_if<md::DiagramShape>(&node.shape);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->controls, md::preview_style().diagram_controls);
    // The reserved band adds to the height of the node, on top of the picture and the padding
    // above and below, so the blocks that follow move down.
    EXPECT_EQ(node.bottom, node.y + d->height + d->controls + 2 * md::preview_style().code_pad);

    struct Case {
        const char* where;
        std::int32_t dy;  // pointer below the picture's top; negative: in the band
    };
    // The pointer is placed 4 below the top edge of the picture and then 8 above it; the controls
    // have to appear in the same place both times.
    for (const Case k : {Case{"over the picture's top right", 4}, Case{"in the band", -8}}) {
        std::vector<md::DiagramRegion> regions;
        std::map<md::DiagramKey, md::DiagramViewport> viewports;
        md::MarkdownPaint paint;
        paint.viewports = &viewports;
        paint.diagram_regions = &regions;
        paint.font = "Mono";
        paint.style = md::preview_style();
        paint.size = 10.0f;
        paint.clip_top = 0;
        paint.clip_bottom = 1000;
        paint.origin_x = 16;
        paint.origin_y = 16;
        // Adds up the offsets in the order they are stacked: origin, node, padding, then the band,
        // with the picture starting under it.
        const std::int32_t picture_top = 16 + node.y + d->pad + d->controls;
        paint.pointer = std::make_pair(16 + node.x + d->dx + d->width - 4, picture_top + k.dy);
        auto ctx = DrawContext::begin_recording(1.0f, measurer);
        md::draw_layout(*ctx, layout.nodes, blocks, quarn::app::widgets::ThemeColors{}, paint);
        const auto commands = std::move(*ctx).finish_recording();
        ASSERT_EQ(regions.size(), 1u) << k.where;
        const md::DiagramRegion& region = regions[0];
        const quarn::ui::Rect picture{16 + node.x + d->dx, picture_top, d->width, d->height};
        // The region covers band and picture together, so a pointer moving from the picture up to
        // the buttons does not leave it.
        EXPECT_EQ(region.rect.y + region.controls, picture.y) << k.where;
        EXPECT_EQ(region.rect.bottom(), picture.bottom()) << k.where;
        std::size_t panels = 0;
        // The panel behind the buttons is told apart from other rounded rectangles by its corner
        // radius of 6; a new radius in the painter has to be repeated here.
        for (const auto& c : commands)
            if (const auto* r = std::get_if<cmd::FillRoundedRect>(&c); r && r->radii[0] == 6) {
                ++panels;
                EXPECT_TRUE(r->rect.intersection(picture).is_empty()) << k.where;
            }
        EXPECT_EQ(panels, 1u) << k.where;
        for (const auto control :
             {md::DiagramControl::ZoomOut, md::DiagramControl::ZoomIn, md::DiagramControl::Fit}) {
            const auto r = md::diagram_control_rect(region, control);
            EXPECT_TRUE(r.intersection(picture).is_empty()) << k.where;
            // Drawing and hit-testing must agree: a point 12 pixels inside the rectangle of a
            // control has to lead back to that same control.
            EXPECT_EQ(md::diagram_control_at(region, r.x + 12, r.y + 12), control) << k.where;
        }
    }
}
