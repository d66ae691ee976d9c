/*
 * Turns parsed pie, gantt, journey, quadrant and XY charts into positioned text nodes and drawn
 * shapes such as wedges, bars, lines and circles. Each layout function stands alone: it reads its
 * model, appends to a fresh DiagramLayout, tracks how far the drawing reaches and sets width and
 * height at the end. Most geometry is fixed in pixels with y growing downwards, while row heights
 * and text offsets follow the font size. The pie, gantt and journey layouts measure text to widen
 * the canvas or place labels; the quadrant and XY layouts take no measurer and have a fixed width.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "mermaid/layout/kinds.hpp"
#include "mermaid/parser/common.hpp"

namespace quarn::mermaid::layout::chart {

using output::LaidNode;
using output::ShapeLine;
using output::ShapeRect;

namespace {

// The shape field of a laid node takes a byte rather than the enum, hence the cast.
constexpr std::uint8_t kTextOnly = static_cast<std::uint8_t>(model::NodeShape::TextOnly);

// The centre and the box are passed separately and nothing here reconciles them, so a caller must
// hand over a box that is really centred on (cx, cy) if both are to agree.
LaidNode placed_label(std::string id, model::Lines lines, float cx, float cy, float x, float y, float w,
                      float h) {
    LaidNode n;
    n.id = std::move(id);
    n.lines = std::move(lines);
    n.cx = cx, n.cy = cy;
    n.x = x, n.y = y, n.w = w, n.h = h;
    n.shape = kTextOnly;
    return n;
}

// The box is 120 wide and 1.4 font sizes tall whatever the text holds. With a font size of 10, a
// label centred on (230, 100) gets x 170, y 93, width 120 and height 14.
LaidNode quadrant_label(std::string id, model::Lines lines, float cx, float cy, float fs) {
    return placed_label(std::move(id), std::move(lines), cx, cy, cx - 60, cy - 0.7f * fs, 120, 1.4f * fs);
}

// Same scheme as quadrant_label with a box 80 wide, so x is cx - 40.
LaidNode chart_label(std::string id, model::Lines lines, float cx, float cy, float fs) {
    return placed_label(std::move(id), std::move(lines), cx, cy, cx - 40, cy - 0.7f * fs, 80, 1.4f * fs);
}

// The index is not checked against the palette, so callers reduce it first. The largest modulus in
// use is 12, which means the palette must keep at least 12 entries.
std::string color(std::size_t i) {
    return std::string(kPalette[i]);
}

// The separator goes in only once something has been written, so empty lines at the front leave no
// leading space.
std::string joined(const model::Lines& lines) {
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) out += ' ';
        out += line;
    }
    return out;
}

}  // namespace

// Slice labels sit on their wedges; one wider than the pie, or over the label of a larger slice, is
// left out (the legend names every slice). Legend texts start after their swatches.
output::DiagramLayout layout_pie(const model::PieChart& pie, const LayoutStyle& style,
                                 const output::TextMeasurer& measurer) {
    const float fs = style.font_size;
    output::DiagramLayout out;
    // Negative values count as zero both here and in the sweep below; the two must agree or the
    // angles would not add up.
    float total = 0;
    for (const auto& slice : pie.slices)
        total += std::max(slice.second, 0.0f);
    // Avoids a division by zero when there are no slices or all of them are zero.
    total = std::max(1.0f, total);
    const float cy = pie.title ? 150 + 1.6f * fs : 150;
    std::vector<LaidNode> slice_labels;
    std::vector<float> sweeps;
    // Angles are in degrees. As y grows downwards, -90 points straight up and increasing angles
    // run clockwise. Values 1 and 3 give a total of 4, so the first wedge sweeps 90 degrees from
    // -90 to 0 and fills the upper right quarter.
    float a = -90;
    for (std::size_t i = 0; i < pie.slices.size(); ++i) {
        const float sweep = std::max(pie.slices[i].second, 0.0f) / total * 360;
        const float end = a + sweep;
        out.shapes.emplace_back(output::ShapeWedge{color(i % 12), 150, cy, 110, a, end});
        // The label sits on the bisector of its wedge, converted to radians for cos and sin, at
        // 65% of the radius (71.5 of 110).
        const float m = (a + end) / 2 * std::numbers::pi_v<float> / 180;
        const float ax = 150 + 71.5f * std::cos(m), ay = cy + 71.5f * std::sin(m);
        slice_labels.push_back(label_node("slice-" + std::to_string(i), pie.slices[i].first, ax, ay,
                                          LabelAlign::Centre, fs, measurer));
        // Kept in step with slice_labels, so one index addresses both in the sort and the loops
        // below.
        sweeps.push_back(sweep);
        a = end;
    }
    // Indices are sorted rather than the labels themselves, so that the original slice order is
    // still there when the nodes are emitted.
    std::vector<std::size_t> by_size(slice_labels.size());
    for (std::size_t i = 0; i < by_size.size(); ++i)
        by_size[i] = i;
    // Larger slices claim their space first. The sort is stable, so among equal slices the earlier
    // one wins.
    std::stable_sort(by_size.begin(), by_size.end(),
                     [&](std::size_t p, std::size_t q) { return sweeps[p] > sweeps[q]; });
    std::vector<bool> kept(slice_labels.size(), false);
    std::vector<LabelBox> taken;
    for (const std::size_t i : by_size) {
        const LabelBox box = label_text_box(slice_labels[i], fs, measurer);
        // Only the horizontal extent is compared with the pie, which spans x 40 to 260.
        if (box.x < 150 - 110 || box.x + box.w > 150 + 110) continue;
        if (std::any_of(taken.begin(), taken.end(), [&](const LabelBox& t) { return t.overlaps(box); }))
            continue;
        // Only labels that are kept block later ones; a rejected label takes up no room.
        taken.push_back(box);
        kept[i] = true;
    }
    // Kept labels are emitted in slice order, not by size. Their strings are moved out, so
    // slice_labels must not be read after this loop.
    for (std::size_t i = 0; i < slice_labels.size(); ++i)
        if (kept[i]) out.nodes.push_back(std::move(slice_labels[i]));
    if (pie.title) {
        LaidNode title =
            label_node("title", *pie.title, 150, 0.7f * fs + 8, LabelAlign::Centre, fs, measurer);
        // A title centred on x 150 runs off the left edge once it is wide enough. It is pushed
        // right until it starts at the margin, and cx moves by the same amount so that box and
        // centre still match.
        if (const float shift = kLabelMargin - title.x; shift > 0) title.x += shift, title.cx += shift;
        out.nodes.push_back(std::move(title));
    }
    // Centres the legend on the pie. Rows are 1.4 font sizes apart, so half the legend is 0.7 per
    // slice: four slices at font size 10 start 28 above cy.
    float ly = cy - 0.7f * fs * static_cast<float>(pie.slices.size());
    float right = 500;
    for (std::size_t i = 0; i < pie.slices.size(); ++i) {
        // Uses the same index rule as the wedge, which is what ties a swatch to its slice.
        out.shapes.emplace_back(ShapeRect{color(i % 12), std::nullopt, 300, ly, 12, 12});
        const auto& [label, value] = pie.slices[i];
        LaidNode legend = label_node("legend-" + std::to_string(i),
                                     {joined(label) + " (" + parser::common::no_decimals(value) + ")"}, 320,
                                     ly + 6, LabelAlign::Start, fs, measurer);
        right = std::max(right, legend.x + legend.w);
        out.nodes.push_back(std::move(legend));
        ly += 1.4f * fs;
    }
    // Catches the title as well, which can reach further right than the legend.
    for (const auto& node : out.nodes)
        right = std::max(right, node.x + node.w);
    out.width = right;
    // Either the pie with 40 pixels below its radius of 110, or a legend long enough to run past
    // it, decides the height.
    out.height = std::max(cy + 150, ly + 20);
    return out;
}

// Rows of bars on a time axis; each section opens with a row of its own for its title, and the task
// names end before the axis, which moves right for the widest of them.
output::DiagramLayout layout_gantt(const model::Gantt& gantt, const LayoutStyle& style,
                                   const output::TextMeasurer& measurer) {
    const float fs = style.font_size;
    output::DiagramLayout out;
    // Starting at 1 keeps the scale finite when there are no tasks or when they all end at or
    // before zero.
    float span = 1;
    for (const auto& t : gantt.tasks)
        span = std::max(span, t.start + t.duration);
    const float scale = 420 / span;
    const float top = gantt.title ? 2 * fs : 8, rh = 1.9f * fs;
    float widest = 0;
    for (const auto& t : gantt.tasks)
        for (const auto& line : t.label)
            widest = std::max(widest, measurer.measure_line(line, fs).first);
    // Leaves room for the widest name, a margin on both sides and the 8 pixels by which the names
    // stop short of the axis.
    const float axis = std::max(170.0f, widest + 2 * kLabelMargin + 8);
    if (gantt.title)
        out.nodes.push_back(
            label_node("title", *gantt.title, axis + 210, 0.9f * fs, LabelAlign::Centre, fs, measurer));
    // A section index beyond the list counts as untitled. This check is also what permits indexing
    // gantt.sections in the loop below.
    auto titled = [&](std::size_t s) {
        if (s >= gantt.sections.size()) return false;
        return std::any_of(gantt.sections[s].begin(), gantt.sections[s].end(),
                           [](const std::string& l) { return !l.empty(); });
    };
    float r = top;
    std::size_t run = 0;
    for (std::size_t i = 0; i < gantt.tasks.size(); ++i) {
        const auto& t = gantt.tasks[i];
        // A heading belongs to a run of consecutive tasks, not to a section: tasks in sections 0,
        // 1, 0 open three runs, and section 0 is titled twice.
        if (i == 0 || t.section != gantt.tasks[i - 1].section) {
            // The run number advances for untitled runs too, and it keeps the ids distinct when a
            // section comes back.
            const std::size_t k = run++;
            if (titled(t.section)) {
                out.nodes.push_back(label_node("section-" + std::to_string(k), gantt.sections[t.section], 8,
                                               r + 0.5f * rh, LabelAlign::Start, fs, measurer));
                out.shapes.emplace_back(ShapeLine{{{axis, r}, {axis + 420, r}}});
                r += rh;
            }
        }
        out.nodes.push_back(label_node("task-" + std::to_string(i), t.label, axis - 8, r + 0.5f * rh,
                                       LabelAlign::End, fs, measurer));
        ShapeRect bar;
        // Done outranks critical, so a task with both flags is drawn in the done colour. Active
        // only adds an outline and combines with either.
        bar.fill = t.done ? "#9AA5B1" : t.crit ? "#E74C3C" : color(0);
        if (t.active) bar.stroke = "#2E86C1";
        // Starts and durations far from the span (huge negative ones) would overflow the float range.
        auto bounded = [](double v) { return static_cast<float>(std::clamp(v, -1e30, 1e30)); };
        // The sum is formed in double and narrowed only after clamping; doing it in float would
        // overflow before the clamp could act.
        bar.x = bounded(static_cast<double>(axis) + static_cast<double>(scale) * t.start);
        bar.y = r + 0.2f * rh;
        // At least 3 pixels wide, so that a task of zero or negative duration still shows. With a
        // span of 10 the scale is 42, and a duration of 2 gives 84.
        bar.w = std::max(bounded(static_cast<double>(scale) * t.duration), 3.0f);
        bar.h = 0.6f * rh;
        out.shapes.emplace_back(std::move(bar));
        r += rh;
    }
    // Drawn after the rows because its lower end is known only once r has passed the last one.
    out.shapes.emplace_back(ShapeLine{{{axis, top}, {axis, r}}});
    float right = axis + 440;
    for (const auto& node : out.nodes)
        right = std::max(right, node.x + node.w);
    out.width = right;
    out.height = r + 10;
    return out;
}

// Each section becomes a horizontal row of task cards, with its heading above when it has a name.
// A card holds the label at the top, a circle per actor under it and a score bar along the bottom.
output::DiagramLayout layout_journey(const model::Journey& journey, const LayoutStyle& style,
                                     const output::TextMeasurer& measurer) {
    const float fs = style.font_size;
    output::DiagramLayout out;
    if (journey.title) out.nodes.push_back(timeline::text_node("title", *journey.title, 60, 0.9f * fs, fs));
    float y = journey.title ? 2.2f * fs : 14;
    // Runs on across sections, so the four colours keep cycling from one row to the next, while
    // the column counter j restarts in each section.
    std::size_t number = 0;
    float widest = 0;
    for (std::size_t k = 0; k < journey.sections.size(); ++k) {
        if (!journey.sections[k].empty()) {
            out.nodes.push_back(timeline::text_node("section-" + std::to_string(k), {journey.sections[k]}, 60,
                                                    y + 0.7f * fs, fs));
            y += 1.8f * fs;
        }
        const float r = y;
        std::size_t j = 0;
        for (const auto& task : journey.tasks) {
            if (task.section != k) continue;
            // Cards are 190 wide with a gap of 24, hence the step of 214.
            const float x = 30 + 214 * static_cast<float>(j++);
            const std::string fill = color(number++ % 4);
            LaidNode node;
            // The number is the count of nodes so far, including title and headings: after a title
            // and one heading the first task is "task-2". Such ids are unique but are not task
            // indices.
            node.id = "task-" + std::to_string(out.nodes.size());
            node.lines = {task.label};
            node.shape = static_cast<std::uint8_t>(model::NodeShape::Rounded);
            node.x = x, node.y = r, node.w = 190, node.h = 2.6f * fs;
            // The text centre lies above the middle of the card, which leaves the lower part to
            // the circles and the bar.
            node.cx = x + 95, node.cy = r + 0.8f * fs;
            out.nodes.push_back(std::move(node));
            // Scores are scaled against 5 and clamped, so a score of 3 fills 102 of 170 pixels and
            // one above 5 stays inside the card.
            out.shapes.emplace_back(ShapeRect{fill, std::nullopt, x + 10, r + 2.6f * fs - 14,
                                              170 * std::clamp(task.score / 5, 0.0f, 1.0f), 6});
            for (std::size_t a = 0; a < task.actors.size(); ++a)
                out.shapes.emplace_back(
                    output::ShapeCircle{fill, x + 10 + 16 * static_cast<float>(a), r + 2.6f * fs - 26, 5});
            widest = std::max(widest, measurer.measure_line(task.label, fs).first);
        }
        // Steps past the card height of 2.6 font sizes and leaves 1.6 before the next section.
        y = r + 4.2f * fs;
    }
    // Counts the tasks of all sections, an upper bound for a single row: n cards end at 214n + 6,
    // which stays below 244n.
    out.width = std::max(244 * static_cast<float>(journey.tasks.size()), widest + 60);
    out.height = y + 10;
    return out;
}

// The plot is a square of 360 pixels from x 50 to 410, split by two lines through its middle at x
// 230 and y mid.
output::DiagramLayout layout_quadrant(const model::QuadrantChart& chart, const LayoutStyle& style) {
    const float fs = style.font_size;
    output::DiagramLayout out;
    const float top = chart.title ? 2 * fs + 50 : 50, bottom = top + 360, mid = (top + bottom) / 2;
    out.shapes.emplace_back(ShapeLine{{{50, mid}, {410, mid}}});
    out.shapes.emplace_back(ShapeLine{{{230, top}, {230, bottom}}});
    // Absent labels produce no node at all, so a consumer cannot count on every one of these ids
    // being there.
    auto label = [&](const char* id, const std::optional<model::Lines>& lines, float cx, float cy) {
        if (lines) out.nodes.push_back(quadrant_label(id, *lines, cx, cy, fs));
    };
    label("title", chart.title, 230, 0.8f * fs);
    label("xl", chart.x_left, 50, bottom + 1.2f * fs);
    label("xr", chart.x_right, 410, bottom + 1.2f * fs);
    label("yt", chart.y_top, 230, top - fs);
    label("yb", chart.y_bottom, 230, bottom + fs);
    // The quadrants run anticlockwise from the upper right, and each label sits at the centre of
    // its 180 pixel square.
    label("q0", chart.quadrants[0], 320, top + 90);
    label("q1", chart.quadrants[1], 140, top + 90);
    label("q2", chart.quadrants[2], 140, top + 270);
    label("q3", chart.quadrants[3], 320, top + 270);
    for (std::size_t j = 0; j < chart.points.size(); ++j) {
        const auto& p = chart.points[j];
        // Point coordinates are fractions of the square, and y is flipped because the screen axis
        // points down: (0.25, 0.75) lands at x 140 and y top + 90, the centre of the upper left
        // quadrant.
        const float x = 50 + 360 * p.x, y = bottom - 360 * p.y;
        out.shapes.emplace_back(output::ShapeCircle{std::nullopt, x, y, 4});
        out.nodes.push_back(quadrant_label("p" + std::to_string(j), p.label, x, y - 0.9f * fs, fs));
    }
    out.width = 460;
    out.height = bottom + 50 + 1.5f * fs;
    return out;
}

output::DiagramLayout layout_xychart(const model::XyChart& chart, const LayoutStyle& style) {
    const float fs = style.font_size;
    output::DiagramLayout out;
    const float top = (chart.title ? 2 * fs : 12) + (chart.y_title ? 4.0f : 0.0f), base = top + 220;
    // Optionals keep "no values at all" apart from a real extreme, so that an all-negative series
    // does not report a greatest value of zero.
    std::optional<float> smallest, greatest;
    for (const auto& s : chart.series)
        for (const float v : s.values) {
            smallest = smallest ? std::min(*smallest, v) : v;
            greatest = greatest ? std::max(*greatest, v) : v;
        }
    // Without an explicit minimum the axis reaches down to zero at least, so bars of positive
    // values grow from zero.
    const float lo = chart.y_min ? *chart.y_min : std::min(0.0f, smallest.value_or(0.0f));
    float hi = chart.y_max ? *chart.y_max : greatest.value_or(0.0f);
    // Forces a span for empty or flat data and for a given maximum that is not above the minimum.
    hi = std::max(hi, lo + 1);
    // Values outside the axis land on its nearest edge. With lo 0 and hi 8 the value 3 gives t
    // 0.375, which is y top + 137.5.
    auto map = [&](float v) {
        // Near the ends of the float range the span can be zero or overflow: such a value sits on the axis.
        float t = (v - lo) / (hi - lo);
        if (std::isnan(t)) t = 0;
        return top + 220 * (1 - std::clamp(t, 0.0f, 1.0f));
    };
    out.shapes.emplace_back(ShapeLine{{{60, top}, {60, base}}});
    out.shapes.emplace_back(ShapeLine{{{60, base}, {480, base}}});
    if (chart.title) out.nodes.push_back(chart_label("title", *chart.title, 270, 0.8f * fs, fs));
    // Halves first: lo + hi can overflow where their mean does not.
    const std::pair<float, float> ticks[] = {{lo, 0.0f}, {lo / 2 + hi / 2, 0.5f}, {hi, 1.0f}};
    for (const auto& [value, fraction] : ticks) {
        const float y = top + 220 * (1 - fraction);
        const std::string text = parser::common::no_decimals(value);
        out.nodes.push_back(chart_label("yt-" + text, {text}, 50, y, fs));
        out.shapes.emplace_back(ShapeLine{{{56, y}, {480, y}}});
    }
    // At least 1, because both the slot positions and the bar width divide by it.
    const float n = static_cast<float>(std::max<std::size_t>(1, chart.x_categories.size()));
    // Returns the middle of a slot: four categories are 105 pixels wide each, so the first two
    // centres are x 112.5 and 217.5.
    auto slot = [&](std::size_t i) { return 60 + 420 * (static_cast<float>(i) + 0.5f) / n; };
    for (std::size_t i = 0; i < chart.x_categories.size(); ++i)
        out.nodes.push_back(
            chart_label("xc-" + std::to_string(i), {chart.x_categories[i]}, slot(i), base + fs, fs));
    const auto bars =
        static_cast<float>(std::count_if(chart.series.begin(), chart.series.end(),
                                         [](const auto& s) { return s.kind == model::XySeries::Bar; }));
    for (std::size_t s = 0; s < chart.series.size(); ++s) {
        const auto& series = chart.series[s];
        if (series.kind == model::XySeries::Line) {
            // A single value gives no segment to draw.
            if (series.values.size() < 2) continue;
            output::ShapePolyline line;
            for (std::size_t j = 0; j < series.values.size(); ++j)
                line.points.emplace_back(slot(j), map(series.values[j]));
            line.stroke = "#E67E22";
            out.shapes.emplace_back(std::move(line));
            continue;
        }
        // A bar takes 55% of its slot, at most 42 pixels: ten categories give 23.1, four are
        // capped at 42.
        const float bw = std::min(0.55f * 420 / n, 42.0f);
        // Spreads bars evenly about the slot centre with 4 pixels between them. Two bar series at
        // positions 0 and 1, each 42 wide, are shifted by -23 and +23.
        const float offset = bars < 2 ? 0 : (bw + 4) * (static_cast<float>(s) - (bars - 1) / 2);
        for (std::size_t j = 0; j < series.values.size(); ++j) {
            // When categories exist, bars beyond the last of them are dropped rather than drawn
            // past the axis.
            if (!chart.x_categories.empty() && j >= chart.x_categories.size()) break;
            const float y = map(series.values[j]);
            out.shapes.emplace_back(
                ShapeRect{color(s % 3), std::nullopt, slot(j) + offset - bw / 2, y, bw, base - y});
        }
    }
    out.width = 510;
    out.height = base + 2.6f * fs + 10;
    return out;
}

}  // namespace quarn::mermaid::layout::chart
