/*
 * Walks the laid-out nodes and their parsed blocks in step, drawing what meets the clip band and
 * appending runs and regions to whichever lists the caller supplied. Node coordinates are relative
 * to the layout; origin_x and origin_y turn them into window coordinates, and the recorded
 * rectangles are already in the window. The lists are appended to and not emptied here, so the
 * caller must clear them before a fresh paint. The functions after draw_layout answer pointer
 * questions from those recorded runs and regions, without the nodes. Text positions are byte
 * offsets, shared by the selection, the segments and the recorded runs.
 */
#include "app/ui/markdown/paint.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/widgets/theme/highlight_style.hpp"
#include "app/widgets/theme/style.hpp"
#include "ui/utf8.hpp"

namespace quarn::app::ui::markdown {

using quarn::ui::Color;
using quarn::ui::DrawContext;
using quarn::ui::Rect;

namespace {

// The roles of the theme the renderer paints with.
Color surface(const widgets::ThemeColors& c) {
    return c.bg_secondary;
}
Color raised(const widgets::ThemeColors& c) {
    return c.bg_elevated;
}
Color divider(const widgets::ThemeColors& c) {
    return c.border_subtle;
}
Color inline_code_bg(const widgets::ThemeColors& c) {
    return c.bg_sunken;
}
Color inline_code_text(const widgets::ThemeColors& c) {
    return c.accent_strong;
}
// Colour of selected text, drawn over the accent band.
constexpr Color kWhite{0xffffffff};

constexpr std::string_view kZoomOutIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.7" stroke-linecap="round"><circle cx="10.5" cy="10.5" r="6"/><path d="M15 15l5 5M8 10.5h5"/></svg>)";
constexpr std::string_view kZoomInIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.7" stroke-linecap="round"><circle cx="10.5" cy="10.5" r="6"/><path d="M15 15l5 5M8 10.5h5M10.5 8v5"/></svg>)";
constexpr std::string_view kFitIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.7" stroke-linecap="round"><path d="M4 9V4h5M15 4h5v5M20 15v5h-5M9 20H4v-5"/></svg>)";

// Returns the extents above and below the baseline for one size and style, measuring once and then
// answering from the cache. A miss changes the font set on ctx and a hit leaves it alone, so a
// caller must set its own font again before it draws text. The key holds no font name, which is
// why draw_layout empties the cache at the start of each paint.
std::pair<std::int32_t, std::int32_t> metrics_of(DrawContext& ctx, MarkdownPaint& paint, FontStyle style,
                                                 float size) {
    const auto key = std::make_pair(size, static_cast<int>(style));
    if (auto it = paint.metrics.find(key); it != paint.metrics.end()) return it->second;
    set_font_style(ctx, quarn::ui::intern_font_family(paint.font), size, style);
    return paint.metrics.emplace(key, font_metrics(ctx)).first->second;
}

// Packs the flags into the enum's number: 1 for bold, 2 for italic, 3 for both, 0 for neither.
// FontStyle's values have to keep this numbering for the cast to hold.
FontStyle style_of(const Span& span, bool force_bold) {
    return static_cast<FontStyle>(((span.bold || force_bold) ? 1 : 0) | (span.italic ? 2 : 0));
}

// Both ends are inclusive: with clip_top 100, a line at 80 that is 20 high still counts as
// visible.
bool line_visible(const MarkdownPaint& p, std::int32_t top, std::int32_t height) {
    return top + height >= p.clip_top && top <= p.clip_bottom;
}

// The band reaches one pixel below its line, so the bands of lines stacked directly under each
// other leave no seam. An empty or reversed range paints nothing.
void fill_sel_band(DrawContext& ctx, std::int32_t x0, std::int32_t x1, std::int32_t top, std::int32_t height,
                   Color color) {
    if (x0 < x1) ctx.fill_rect(Rect{x0, top, x1 - x0, height + 1}, color);
}

// Draws the whole run in its own colour, then the same run again in white, clipped to the selected
// pixels. Because the run is not split at the selection's edges, its glyphs stay where they are
// while the selection grows. The band behind it must already be painted.
void draw_text_sel(DrawContext& ctx, std::string_view text, Rect rect,
                   std::optional<std::pair<std::int32_t, std::int32_t>> sel, Color color) {
    ctx.draw_text_run(text, rect, color);
    if (sel) {
        ctx.push_clip(Rect{sel->first, rect.y, sel->second - sel->first, rect.h});
        ctx.draw_text_run(text, rect, kWhite);
        ctx.pop_clip();
    }
}

void record_frag(MarkdownPaint& p, const Seg& seg, Rect rect) {
    if (p.frags) p.frags->push_back(Frag{seg.char_map, seg.offset, seg.offset + seg.text.size(), rect});
}

// Paints in three passes, each over the last: inline code backgrounds, one selection band, then
// the text with its strike and underline. Merging the passes would let a later segment's
// background or band cover text already drawn.
void draw_line(DrawContext& ctx, const Line& line, const Spans& spans, bool force_bold,
               const widgets::ThemeColors& colors, MarkdownPaint& p, float size) {
    const std::int32_t top = p.origin_y + line.y;
    if (!line_visible(p, top, line.height)) return;
    const std::int32_t base = p.origin_y + line.baseline;
    const auto family = quarn::ui::intern_font_family(p.font);
    // Inline code backgrounds.
    for (const Seg& seg : line.segs) {
        // A segment whose span index is out of range is drawn as plain text, here and in the text
        // pass below.
        if (seg.span >= spans.size() || !spans[seg.span].code) continue;
        const auto [a, d] = metrics_of(ctx, p, style_of(spans[seg.span], force_bold), size);
        // The background reaches 2 pixels past the font's extents but stays inside the line. With
        // top 100, height 20, baseline 115 and extents 11 and 4, it starts at 102 and is cut at
        // 120 instead of 121, so it is 18 high.
        const std::int32_t y0 = std::max(base - 2 - a, top);
        const std::int32_t h = std::max(std::min(top + line.height, base + d + 2) - y0, 0);
        ctx.fill_rounded_rect(Rect{p.origin_x + seg.x - 3, y0, seg.width + 6, h},
                              widgets::metrics().box_radius, inline_code_bg(colors));
    }
    // One selection band over the selected runs.
    std::optional<std::int32_t> band0, band1;
    // Takes the smallest start and the largest end over the segments, so the band also covers gaps
    // between selected runs.
    for (const Seg& seg : line.segs) {
        if (auto r = sel_px_range(seg, p.origin_x + seg.x, p)) {
            band0 = std::min(band0.value_or(r->first), r->first);
            band1 = std::max(band1.value_or(r->second), r->second);
        }
    }
    if (band0) fill_sel_band(ctx, *band0, *band1, top, line.height, colors.accent);
    for (const Seg& seg : line.segs) {
        const Span* span = seg.span < spans.size() ? &spans[seg.span] : nullptr;
        const std::int32_t x = p.origin_x + seg.x;
        const Rect rect{x, top, seg.width, line.height};
        // A link outranks code: code inside a link keeps the code background but takes the accent
        // colour.
        const Color color = span && span->link   ? colors.accent
                            : span && span->code ? inline_code_text(colors)
                                                 : colors.text;
        set_font_style(ctx, family, size, span ? style_of(*span, force_bold) : FontStyle::Regular);
        draw_text_sel(ctx, seg.text, rect, sel_px_range(seg, x, p), color);
        if (span && span->strike) {
            // The strike sits 0.3 of the font size above the baseline, cut to whole pixels: size
            // 12 gives 3.
            const std::int32_t sy = base - static_cast<std::int32_t>(size * 0.3f);
            ctx.draw_line(x, sy, x + seg.width, sy, color);
        }
        if (span && span->link) {
            // The comparison is by span start, so pointing at one piece of a wrapped link
            // underlines all its visible pieces. An empty hovered_link matches no span.
            if (p.hovered_link == seg.span_start) ctx.draw_line(x, base + 2, x + seg.width, base + 2, color);
            if (p.link_regions) {
                // Each segment of a link adds its own region as tall as the line, so a link broken
                // over two lines gives two regions with the same id.
                LinkRegion region{*span->link, std::nullopt, seg.span_start, rect};
                if (span->link->starts_with('#')) region.anchor = heading_anchor(span->text);
                p.link_regions->push_back(std::move(region));
            }
        }
        record_frag(p, seg, rect);
    }
}

void draw_lines(DrawContext& ctx, const std::vector<Line>& lines, const Spans& spans, bool force_bold,
                const widgets::ThemeColors& colors, MarkdownPaint& p, float size) {
    for (const Line& line : lines)
        draw_line(ctx, line, spans, force_bold, colors, p, size);
}

// Works from the shape alone, without the block. The region recorded is the full block, even where
// part of it lies outside the clip band; only the note and the lines are tested one by one.
void draw_code(DrawContext& ctx, const Node& node, const CodeShape& code, const widgets::ThemeColors& colors,
               MarkdownPaint& p) {
    const Rect rect{p.origin_x + node.x, p.origin_y + node.y, code.width, code.height};
    ctx.fill_rounded_rect(rect, widgets::metrics().radius, surface(colors));
    if (p.code_regions) p.code_regions->push_back(CodeRegion{rect, code.offset});
    const float size = p.size * p.style.code_scale;
    // Set once for the note and all lines, since nothing below changes the font; highlighting
    // varies only the colour.
    set_font_style(ctx, quarn::ui::intern_font_family(p.font), size, FontStyle::Regular);
    if (!code.note.empty() && line_visible(p, p.origin_y + code.note_y, code.note_h)) {
        // The note may run to the block's right edge, and its width is kept at 1 or more when it
        // starts at or past that edge.
        const Rect note{p.origin_x + code.note_x, p.origin_y + code.note_y,
                        std::max(rect.x + rect.w - (p.origin_x + code.note_x), 1), code.note_h};
        ctx.draw_text_run(code.note, note, colors.text_secondary);
    }
    for (const Line& line : code.lines) {
        const std::int32_t top = p.origin_y + line.y;
        // A line without segments records no run, so a click level with it resolves to the nearest
        // row that has one.
        if (line.segs.empty() || !line_visible(p, top, line.height)) continue;
        std::optional<std::int32_t> band0, band1;
        for (const Seg& seg : line.segs) {
            if (auto r = sel_px_range(seg, p.origin_x + seg.x, p)) {
                band0 = std::min(band0.value_or(r->first), r->first);
                band1 = std::max(band1.value_or(r->second), r->second);
            }
        }
        if (band0) fill_sel_band(ctx, *band0, *band1, top, line.height, colors.accent);
        for (const Seg& seg : line.segs) {
            const std::int32_t x = p.origin_x + seg.x;
            const Rect r{x, top, seg.width, line.height};
            const Color color = seg.kind ? widgets::highlight_style_color(*seg.kind, colors) : colors.text;
            draw_text_sel(ctx, seg.text, r, sel_px_range(seg, x, p), color);
            record_frag(p, seg, r);
        }
    }
}

// Scales the model to the area's width, applies the stored zoom and pan, and draws it clipped.
// Unless the pointer is static, it then shows the control panel under the pointer and records a
// region. Without a model nothing is drawn or recorded.
void draw_diagram(DrawContext& ctx, const Node& node, const DiagramShape& d,
                  const widgets::ThemeColors& colors, MarkdownPaint& p) {
    if (!d.model) return;
    const bool is_static = std::holds_alternative<PointerStatic>(p.pointer);
    const DiagramKey key{p.owner, d.offset};
    float zoom = 1, pan_x = 0, pan_y = 0;
    // A diagram with no stored viewport is shown at zoom 1 with no pan.
    if (!is_static && p.viewports) {
        if (auto it = p.viewports->find(key); it != p.viewports->end()) {
            zoom = it->second.scale;
            pan_x = it->second.pan_x;
            pan_y = it->second.pan_y;
        }
    }
    // The picture's area, below the band of its controls; the region takes in both.
    const std::int32_t band = is_static ? 0 : d.controls;
    const Rect area{p.origin_x + node.x + d.dx, p.origin_y + node.y + d.pad + band, d.width, d.height};
    const Rect whole{area.x, area.y - band, area.w, area.h + band};
    // The floor of 1 keeps the division for fit away from zero.
    const float w = std::max(d.model->width, 1.0f), h = std::max(d.model->height, 1.0f);
    // Fit looks at the width only, so the scaled picture may be taller than the area. A model 400
    // wide in an area of 800 has fit 2; at zoom 1.5 the scale is 3 and the picture is 1200 wide.
    const float fit = static_cast<float>(area.w) / w;
    const float s = fit * zoom;
    // Limits the pan for this paint only; the stored viewport is not written back.
    std::tie(pan_x, pan_y) = DiagramViewport::clamped_pan(pan_x, pan_y, static_cast<float>(area.w),
                                                          static_cast<float>(area.h), w * s, h * s);
    // Pan moves the picture from its centred place. With an area 800 wide, a picture 1200 wide and
    // no pan, ox is area.x - 200, which hides 200 pixels on each side.
    const auto ox = static_cast<std::int32_t>(std::lround(pan_x + area.x + (area.w - w * s) / 2));
    const auto oy = static_cast<std::int32_t>(std::lround(pan_y + area.y + (area.h - h * s) / 2));
    const std::int32_t pic_top = std::max(area.y, p.clip_top);
    // The clip is the overlap of the picture's area and the visible band, so a zoomed picture
    // cannot paint over its neighbours. The outer max keeps the height from going negative when
    // the two do not meet.
    ctx.push_clip(
        Rect{area.x, pic_top, area.w, std::max(std::min(p.clip_bottom, area.bottom()) - pic_top, 0)});
    draw_prims(ctx, *d.model, s, ox, oy, colors);
    ctx.pop_clip();
    if (is_static) return;
    const std::int32_t vis_top = std::max(whole.y, p.clip_top);
    const Rect visible{whole.x, vis_top, whole.w,
                       std::max(std::min(p.clip_bottom, whole.bottom()) - vis_top, 0)};
    // The panel below is placed and hit-tested through this same value that is recorded at the
    // end, so later lookups on the recorded region find the buttons where they were drawn.
    DiagramRegion region{whole, fit, w, h, key, visible, band, d.corner};
    if (const auto* at = std::get_if<std::pair<std::int32_t, std::int32_t>>(&p.pointer);
        at && visible.contains(at->first, at->second)) {
        // 80 by 32 holds three buttons of 24 with a margin of 4 around them: 4 + 72 + 4 and 4 + 24
        // + 4. Smaller diagrams shrink the panel's frame but not the buttons.
        const Rect panel{diagram_panel_left(region), diagram_panel_top(region), std::min(area.w, 80),
                         std::min(visible.h, 32)};
        ctx.fill_rounded_rect(panel, widgets::metrics().radius, raised(colors));
        ctx.stroke_rounded_rect(panel, widgets::metrics().radius, colors.border);
        const auto hovered = diagram_control_at(region, at->first, at->second);
        const std::pair<DiagramControl, std::string_view> buttons[] = {
            {DiagramControl::ZoomOut, kZoomOutIcon},
            {DiagramControl::ZoomIn, kZoomInIcon},
            {DiagramControl::Fit, kFitIcon}};
        for (const auto& [control, icon] : buttons) {
            const Rect r = diagram_control_rect(region, control);
            if (hovered == control) ctx.fill_rounded_rect(r, widgets::metrics().field_radius, colors.hover);
            ctx.draw_svg_tint(icon, r, hovered == control ? colors.text : colors.text_secondary);
        }
    }
    if (p.diagram_regions) p.diagram_regions->push_back(region);
}

void draw_node(DrawContext& ctx, const Node& node, const Block& block, const widgets::ThemeColors& colors,
               MarkdownPaint& p);

// Pairs layout rows with the block's rows. Layout row 0 is the header and row r is block.rows[r -
// 1], so layout row 3 shows block.rows[2]. Rows with no counterpart are skipped.
void draw_table(DrawContext& ctx, const Node& node, const TableShape& t, const TableBlock& block,
                const widgets::ThemeColors& colors, MarkdownPaint& p) {
    const std::int32_t x = p.origin_x + node.x;
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        const RowNode& row = t.rows[r];
        const std::int32_t top = p.origin_y + row.y;
        if (!line_visible(p, top, row.height)) continue;
        const std::vector<Cell>* cells =
            r == 0 ? &block.header : (r - 1 < block.rows.size() ? &block.rows[r - 1] : nullptr);
        if (!cells) continue;
        if (row.separator) ctx.fill_rect(Rect{x, p.origin_y + *row.separator, t.width, 1}, divider(colors));
        if (row.header) ctx.fill_rect(Rect{x, top, t.width, row.height}, surface(colors));
        // Row and block may hold different numbers of cells; the smaller count is drawn.
        for (std::size_t c = 0; c < row.cells.size() && c < cells->size(); ++c) {
            const CellNode& cell = row.cells[c];
            if (cell.width < 1) continue;
            // Keeps text that is wider than its column from painting over the next cell.
            ctx.push_clip(Rect{p.origin_x + cell.x, top, cell.width, row.height});
            draw_lines(ctx, cell.lines, (*cells)[c], row.header, colors, p, p.size);
            ctx.pop_clip();
        }
    }
}

// The node's shape picks the branch, and the block must be of the matching kind; a mismatched pair
// draws nothing further. Code, diagram and rule shapes carry all they need and do not look at the
// block. Quotes call this again for their children, so each child is tested against the clip band
// on its own.
void draw_node(DrawContext& ctx, const Node& node, const Block& block, const widgets::ThemeColors& colors,
               MarkdownPaint& p) {
    if (p.origin_y + node.bottom < p.clip_top || p.origin_y + node.y > p.clip_bottom) return;
    const std::int32_t X = p.origin_x + node.x, Y = p.origin_y + node.y;
    if (auto* h = std::get_if<HeadingShape>(&node.shape)) {
        const auto* b = std::get_if<HeadingBlock>(&block);
        if (!b) return;
        draw_lines(ctx, h->lines, b->spans, true, colors, p, h->size);
        if (h->underline) ctx.fill_rect(Rect{X, p.origin_y + h->underline_y, h->width, 1}, divider(colors));
    } else if (auto* t = std::get_if<TextShape>(&node.shape)) {
        const auto* b = std::get_if<ParagraphBlock>(&block);
        if (!b) return;
        draw_lines(ctx, t->lines, b->spans, false, colors, p, p.size);
    } else if (auto* c = std::get_if<CodeShape>(&node.shape)) {
        draw_code(ctx, node, *c, colors, p);
    } else if (auto* d = std::get_if<DiagramShape>(&node.shape)) {
        draw_diagram(ctx, node, *d, colors, p);
    } else if (auto* q = std::get_if<QuoteShape>(&node.shape)) {
        const auto* b = std::get_if<QuoteBlock>(&block);
        if (!b) return;
        ctx.fill_rect(Rect{X, Y, 3, q->height}, colors.accent);
        for (std::size_t i = 0; i < q->children.size() && i < b->blocks.size(); ++i)
            draw_node(ctx, q->children[i], b->blocks[i], colors, p);
    } else if (auto* l = std::get_if<ListItemShape>(&node.shape)) {
        const auto* b = std::get_if<ListItemBlock>(&block);
        if (!b) return;
        if (l->marker) {
            // Whatever was drawn before may have left another font or size on ctx, so the marker
            // sets its own.
            set_font_style(ctx, quarn::ui::intern_font_family(p.font), p.size, FontStyle::Regular);
            // The marker takes the height of the item's first line to sit level with it; an item
            // without lines gives 0.
            const std::int32_t h = l->lines.empty() ? 0 : l->lines[0].height;
            ctx.draw_text_run(*l->marker, Rect{p.origin_x + l->marker_x, Y, 64, h}, colors.text_secondary);
        } else {
            const Rect dot{p.origin_x + l->bullet_x, p.origin_y + l->bullet_y, 6, 6};
            // Depth changes the bullet: filled round, outlined round, filled square, then outlined
            // square for 3 and deeper.
            switch (l->depth) {
                case 0:
                    ctx.fill_rounded_rect(dot, widgets::metrics().box_radius, colors.text_secondary);
                    break;
                case 1:
                    ctx.stroke_rounded_rect(dot, widgets::metrics().box_radius, colors.text_secondary);
                    break;
                case 2:
                    ctx.fill_rect(dot, colors.text_secondary);
                    break;
                default:
                    // A square list bullet: no corner at all.
                    ctx.stroke_rounded_rect(dot, 0, colors.text_secondary);
                    break;
            }
        }
        draw_lines(ctx, l->lines, b->spans, false, colors, p, p.size);
    } else if (auto* r = std::get_if<RuleShape>(&node.shape)) {
        ctx.fill_rect(Rect{X, Y + 5, r->width, 1}, colors.border);
    } else if (auto* tb = std::get_if<TableShape>(&node.shape)) {
        const auto* b = std::get_if<TableBlock>(&block);
        if (!b) return;
        draw_table(ctx, node, *tb, *b, colors, p);
    }
}

// Letters, numbers and the underscore make words. The CJK test has to come first, because Unicode
// files ideographs under "other letter" and they would otherwise join into one long word.
bool is_word_char(char32_t c) {
    if (is_cjk(c)) return false;
    if (c == '_') return true;
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
           cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_LO || cat == UTF8PROC_CATEGORY_ND ||
           cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
}

// Rows of runs: consecutive frags with the same top.
std::vector<std::pair<std::size_t, std::size_t>> rows_of(const std::vector<Frag>& frags) {
    // Each pair is a half-open index range into frags. Only neighbours are joined, in the order
    // they were painted: tops of 10, 10, 30, 10 give three rows, not two.
    std::vector<std::pair<std::size_t, std::size_t>> rows;
    for (std::size_t i = 0; i < frags.size(); ++i) {
        if (rows.empty() || frags[rows.back().first].rect.y != frags[i].rect.y) {
            rows.emplace_back(i, i + 1);
        } else {
            rows.back().second = i + 1;
        }
    }
    return rows;
}

// Zero inside the row, otherwise the number of pixels to reach it. The bottom edge is outside: for
// a row from 10 to 30, y 9 and y 30 are both at distance 1. The tallest run sets the bottom, and
// 64-bit arithmetic keeps far-off points from overflowing.
std::int64_t row_distance(const std::vector<Frag>& frags, std::pair<std::size_t, std::size_t> row,
                          std::int32_t y) {
    const Rect& r = frags[row.first].rect;
    std::int32_t bottom = r.bottom();
    for (std::size_t i = row.first; i < row.second; ++i)
        bottom = std::max(bottom, frags[i].rect.bottom());
    if (y < r.y) return std::int64_t{r.y} - y;
    if (y >= bottom) return std::int64_t{y} - bottom + 1;
    return 0;
}

std::optional<std::pair<std::size_t, std::size_t>> nearest_row(const std::vector<Frag>& frags,
                                                               std::int32_t y) {
    std::optional<std::pair<std::size_t, std::size_t>> best;
    std::int64_t best_d = 0;
    for (const auto& row : rows_of(frags)) {
        const std::int64_t d = row_distance(frags, row, y);
        // The strict comparison keeps the earlier row on a tie. The result is empty only when
        // there are no runs.
        if (!best || d < best_d) {
            best = row;
            best_d = d;
        }
    }
    return best;
}

}  // namespace

void draw_layout(DrawContext& ctx, const std::vector<Node>& nodes, const std::vector<Block>& blocks,
                 const widgets::ThemeColors& colors, MarkdownPaint& paint) {
    // Drops measurements from the last paint, which may have used another font.
    paint.metrics.clear();
    // Top-level nodes run down the page: start at the first one that reaches the visible band and stop
    // after the last, so a long document costs what is on screen.
    const std::size_t count = std::min(nodes.size(), blocks.size());
    const auto end = nodes.begin() + static_cast<std::ptrdiff_t>(count);
    // This is a binary search, so it needs top-level nodes whose bottoms do not decrease down the
    // list.
    const auto first = std::partition_point(
        nodes.begin(), end, [&](const Node& n) { return paint.origin_y + n.bottom < paint.clip_top; });
    for (std::size_t i = static_cast<std::size_t>(first - nodes.begin()); i < count; ++i) {
        if (paint.origin_y + nodes[i].y > paint.clip_bottom) break;
        draw_node(ctx, nodes[i], blocks[i], colors, paint);
    }
}

// Cuts the selection to the segment's bytes and turns both ends into pixels through the character
// map. A segment at offset 10 with 5 bytes and a selection of 12 to 40 gives 12 to 15, which is
// bytes 2 to 5 of its text. A cut that is empty, or has no width in pixels, returns none.
std::optional<std::pair<std::int32_t, std::int32_t>> sel_px_range(const Seg& seg, std::int32_t seg_x,
                                                                  const MarkdownPaint& paint) {
    if (!paint.selection) return std::nullopt;
    const std::size_t s = std::max(paint.selection->first, seg.offset);
    const std::size_t e = std::min(paint.selection->second, seg.offset + seg.text.size());
    if (s >= e) return std::nullopt;
    // Both ends are moved back to a character boundary, so a position inside a multi-byte
    // character does not split it.
    const std::size_t ls = floor_char_boundary(seg.text, s - seg.offset);
    const std::size_t le = floor_char_boundary(seg.text, e - seg.offset);
    const std::int32_t x0 = char_map_x(seg.char_map, seg.offset + ls);
    const std::int32_t x1 = char_map_x(seg.char_map, seg.offset + le);
    if (x0 >= x1) return std::nullopt;
    return std::make_pair(seg_x + x0, seg_x + x1);
}

// Measures from the visible part, so the panel stays on screen while a tall diagram scrolls. In a
// bottom corner, 38 is the panel's 32 plus a margin of 6: a visible part from 100 to 300 puts the
// top at 262 and the panel's end at 294. The max keeps it from rising above a short visible part.
std::int32_t diagram_panel_top(const DiagramRegion& region) {
    if (region.controls > 0) return region.visible.y + 3;
    if (region.corner == DiagramCorner::BottomRight || region.corner == DiagramCorner::BottomLeft)
        return std::max(region.visible.bottom() - 38, region.visible.y);
    return region.visible.y + 6;
}

// 86 is the panel's 80 plus a margin of 6. In a diagram 400 wide the right-hand place is 314 and
// the panel ends at 394. When room runs out the margin shrinks first: a width of 90 leaves 4 on
// the left, and 86 or less leaves none.
std::int32_t diagram_panel_left(const DiagramRegion& region) {
    const std::int32_t room = std::max(region.rect.w - 86, 0);
    if (region.corner == DiagramCorner::TopLeft || region.corner == DiagramCorner::BottomLeft)
        return region.rect.x + std::min(6, room);
    return region.rect.x + room;
}

// Buttons lie side by side at 4, 28 and 52, each 24 wide. Painting and hit-testing both take the
// rectangle from here, so a change moves the two together.
Rect diagram_control_rect(const DiagramRegion& region, DiagramControl control) {
    const std::int32_t panel_x = diagram_panel_left(region);
    const std::int32_t offset = control == DiagramControl::ZoomOut  ? 4
                                : control == DiagramControl::ZoomIn ? 28
                                                                    : 52;
    return Rect{panel_x + offset, diagram_panel_top(region) + 4, 24, 24};
}

// A point on the panel's margin, outside the three buttons, gives none.
std::optional<DiagramControl> diagram_control_at(const DiagramRegion& region, std::int32_t x,
                                                 std::int32_t y) {
    for (auto control : {DiagramControl::ZoomOut, DiagramControl::ZoomIn, DiagramControl::Fit}) {
        if (diagram_control_rect(region, control).contains(x, y)) return control;
    }
    return std::nullopt;
}

// Picks the nearest row by y first and then looks only inside it by x. Left of the row gives its
// first run's start, right of it the last run's end, and no runs at all gives 0.
std::size_t hit_test_doc(const std::vector<Frag>& frags, std::string_view doc, std::int32_t x,
                         std::int32_t y) {
    const auto row = nearest_row(frags, y);
    if (!row) return 0;
    const Frag& first = frags[row->first];
    if (x < first.rect.x) return first.start;
    for (std::size_t i = row->first; i < row->second; ++i) {
        const Frag& f = frags[i];
        if (x >= f.rect.x && x < f.rect.right()) {
            if (!f.char_map.empty()) {
                std::size_t best = f.char_map.front().first;
                std::int64_t best_d = std::llabs(std::int64_t{f.rect.x} + f.char_map.front().second - x);
                // Chooses the closest character edge, the earlier one on a tie. With edges at 0, 8
                // and 16, an x of 3 or 4 goes to the first and 5 to the second.
                for (const auto& [pos, cx] : f.char_map) {
                    const std::int64_t d = std::llabs(std::int64_t{f.rect.x} + cx - x);
                    if (d < best_d) {
                        best = pos;
                        best_d = d;
                    }
                }
                return best;
            }
            if (f.rect.w <= 0) return f.start;
            const auto dx = std::clamp<std::int64_t>(x - f.rect.x, 0, f.rect.w);
            // Without a map the position is estimated from the width: bytes 100 to 120 over 50
            // pixels, hit 10 pixels in, give 100 + 20 * 10 / 50 = 104. That may land inside a
            // character, so it is moved back to a boundary.
            return floor_char_boundary(doc, f.start + (f.end - f.start) * static_cast<std::size_t>(dx) /
                                                          static_cast<std::size_t>(f.rect.w));
        }
        if (i + 1 < row->second) {
            const Frag& next = frags[i + 1];
            if (x >= f.rect.right() && x < next.rect.x) {
                // A point in a gap goes to the nearer run, and the middle goes to the left one:
                // between 100 and 110, 105 gives the left run's end and 106 the next run's start.
                return (next.rect.x - x) < (x - f.rect.right()) ? next.start : f.end;
            }
        }
    }
    return frags[row->second - 1].end;
}

// Looks only at runs whose height contains y and takes the closest one sideways; when none does,
// hit_test_doc decides.
std::size_t hit_test_doc_char(const std::vector<Frag>& frags, std::string_view doc, std::int32_t x,
                              std::int32_t y) {
    const Frag* best = nullptr;
    std::int64_t best_d = 0;
    for (const Frag& f : frags) {
        if (y < f.rect.y || y >= f.rect.bottom()) continue;
        const std::int64_t d = x < f.rect.x ? f.rect.x - x : x >= f.rect.right() ? x - f.rect.right() + 1 : 0;
        if (!best || d < best_d) {
            best = &f;
            best_d = d;
        }
    }
    if (!best) return hit_test_doc(frags, doc, x, y);
    const auto& map = best->char_map;
    for (std::size_t i = 0; i + 1 < map.size(); ++i) {
        // Takes the character whose right edge lies beyond x, rather than the nearest edge. With
        // edges at 0, 8 and 16, an x of 7 still belongs to the first character, where hit_test_doc
        // would give the second edge.
        if (x < best->rect.x + map[i + 1].second) return map[i].first;
    }
    if (x >= best->rect.x && x < best->rect.right()) return map.empty() ? best->start : map.back().first;
    return best->end;
}

// Returns a half-open byte range. Each decoding step works on a copy of the index, so start and
// end move only once a character has been accepted. In "foo bar", position 5 gives 4 to 7 and
// position 3, the space, gives 3 to 4.
std::pair<std::size_t, std::size_t> word_at(std::string_view doc, std::size_t position) {
    if (doc.empty()) return {0, 0};
    std::size_t p = floor_char_boundary(doc, std::min(position, doc.size()));
    // A position at the end of the text steps back to the last character, so a hit after the last
    // word still selects it.
    if (p >= doc.size()) p = floor_char_boundary(doc, doc.size() - 1);
    std::size_t next = p;
    const char32_t c = quarn::ui::next_code_point(doc, next);
    if (!is_word_char(c)) return {p, next};
    std::size_t start = p, end = next;
    while (start > 0) {
        // Going backwards means finding the boundary before start and decoding forward from there.
        const std::size_t prev = floor_char_boundary(doc, start - 1);
        std::size_t q = prev;
        if (!is_word_char(quarn::ui::next_code_point(doc, q))) break;
        start = prev;
    }
    while (end < doc.size()) {
        std::size_t q = end;
        if (!is_word_char(quarn::ui::next_code_point(doc, q))) break;
        end = q;
    }
    return {start, end};
}

std::optional<std::pair<std::size_t, std::size_t>> row_at(const std::vector<Frag>& frags, std::int32_t y) {
    const auto row = nearest_row(frags, y);
    if (!row) return std::nullopt;
    std::size_t lo = frags[row->first].start, hi = frags[row->first].end;
    // Looks at every run of the row, since the order on screen need not be the order in the text.
    for (std::size_t i = row->first; i < row->second; ++i) {
        lo = std::min(lo, frags[i].start);
        hi = std::max(hi, frags[i].end);
    }
    return std::make_pair(lo, hi);
}

}  // namespace quarn::app::ui::markdown
