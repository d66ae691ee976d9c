#pragma once
// The single entry from a parsed diagram to its positioned picture, and what the layouts share.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "mermaid/model/diagram.hpp"
#include "mermaid/output/layout.hpp"

namespace quarn::mermaid::layout {

struct LayoutStyle {
    float font_size = 16;
    float node_padding_x = 16;
    float node_padding_y = 8;
    float node_spacing = 40;
    float rank_spacing = 56;
    float cluster_padding = 14;
    float cluster_title_height = 24;
};

// The diagram palette; chart kinds cycle through its first n entries.
inline constexpr std::array<std::string_view, 12> kPalette = {
    "#6FB1E0", "#82E0AA", "#F7DC6F", "#F1948A", "#BB8FCE", "#85C1E9",
    "#F8C471", "#A3E4D7", "#FAD7A0", "#D7BDE2", "#A9CCE3", "#ABEBC6",
};

// Reads the diagram without changing it and keeps no state between calls.
output::DiagramLayout layout(const model::Diagram& diagram, const LayoutStyle& style,
                             const output::TextMeasurer& measurer);

// The same, asking `stop` now and then between steps of the work; nothing once it answered true. A
// large diagram takes long to lay out: its caller gives it a time budget this way.
std::optional<output::DiagramLayout> layout(const model::Diagram& diagram, const LayoutStyle& style,
                                            const output::TextMeasurer& measurer,
                                            const std::function<bool()>& stop);

// The time each named phase of one layout took, summed over its passes, in the order first reached.
struct PhaseTimes {
    std::vector<std::pair<std::string_view, std::chrono::nanoseconds>> phases;

    void add(std::string_view name, std::chrono::nanoseconds spent);
};

// The same as the entry above, recording each phase's time in `times` as well.
std::optional<output::DiagramLayout> layout(const model::Diagram& diagram, const LayoutStyle& style,
                                            const output::TextMeasurer& measurer,
                                            const std::function<bool()>& stop, PhaseTimes& times);

// Times its own life as the named phase while a layout records phases on this thread; reads no clock
// otherwise. `name` must outlive the layout (a literal).
class Phase {
public:
    explicit Phase(std::string_view name);
    ~Phase();
    Phase(const Phase&) = delete;
    Phase& operator=(const Phase&) = delete;

private:
    std::string_view name_;
    PhaseTimes* times_;
    std::chrono::steady_clock::time_point start_;
};

// Called inside the layouts' longer loops: ends a layout whose `stop` answered true (by an exception
// that the entry above catches). Cheap: the question is asked every few hundred calls.
void cancellation_point();

namespace timeline {
// A text-only label node anchored at the centre of its first line, 200 wide.
output::LaidNode text_node(std::string_view id, const model::Lines& lines, float cx, float cy, float fs);
}  // namespace timeline

// Where a free-standing label's text goes: centred on the anchor, starting at it, or ending at it.
enum class LabelAlign : std::uint8_t { Centre, Start, End };

// A text-only label node by the painter's one rule: the text is centred on (cx, cy) and fitted into
// the box less a margin of 16 on each side, so the box is the measured text plus that margin and
// `align` only moves cx. Its lines are measured at `fs`.
output::LaidNode label_node(std::string_view id, const model::Lines& lines, float x, float cy,
                            LabelAlign align, float fs, const output::TextMeasurer& measurer);

// The rectangle a text-only node's text takes (its widest line by the measurer, 20 per line, as the
// painter draws node labels), for keeping labels apart.
struct LabelBox {
    float x = 0, y = 0, w = 0, h = 0;
    bool overlaps(const LabelBox& other) const {
        return x < other.x + other.w && other.x < x + w && y < other.y + other.h && other.y < y + h;
    }
};
LabelBox label_text_box(const output::LaidNode& node, float fs, const output::TextMeasurer& measurer);
inline constexpr float kLabelMargin = 16;
inline constexpr float kLabelLineHeight = 20;

}  // namespace quarn::mermaid::layout
