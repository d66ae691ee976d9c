/*
 * Stacks the periods of a timeline down a vertical line at x = 160, with one cursor `y` that
 * starts below the title, if there is one. The line is added last because its end is known only
 * then.
 */
#include <algorithm>

#include "mermaid/layout/kinds.hpp"

namespace quarn::mermaid::layout::timeline {

output::DiagramLayout layout_timeline(const model::Timeline& timeline, const LayoutStyle& style,
                                      const output::TextMeasurer& measurer) {
    const float fs = style.font_size, rs = style.rank_spacing;
    output::DiagramLayout out;
    const float y0 = timeline.title ? 2.2f * fs : 14;
    if (timeline.title) out.nodes.push_back(text_node("title", *timeline.title, 160, 0.9f * fs, fs));
    float y = y0, widest = 0;
    for (const auto& [label, events] : timeline.periods) {
        // The number in the id counts the nodes laid so far, title and events included, so it is
        // unique but not consecutive among periods.
        out.nodes.push_back(
            text_node("period-" + std::to_string(out.nodes.size()), label, 120, y + 0.7f * fs, fs));
        out.shapes.emplace_back(output::ShapeCircle{std::nullopt, 160, y + 0.7f * fs, 5});
        for (std::size_t e = 0; e < events.size(); ++e) {
            out.nodes.push_back(text_node("event-" + std::to_string(out.nodes.size()), events[e], 200,
                                          y + 1.5f * fs * static_cast<float>(e) + 0.7f * fs, fs));
            std::string text;
            for (const auto& line : events[e])
                text += (text.empty() ? "" : " ") + line;
            widest = std::max(widest, measurer.measure_line(text, fs).first + 80);
        }
        // At font size 16 and rank spacing 56, a period with two events takes 56 + 48 = 104.
        y += rs + 1.5f * fs * static_cast<float>(events.size());
    }
    out.shapes.emplace_back(output::ShapeLine{{{160, y0}, {160, y}}});
    out.width = std::max(widest, 200.0f) + 180;
    out.height = y + 10;
    return out;
}

}  // namespace quarn::mermaid::layout::timeline
