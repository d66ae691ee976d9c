/*
 * Turns a parsed diagram into positioned output by sending each diagram kind to its own layout
 * routine, then reorienting flowcharts to suit their direction. The overloads wrap one another:
 * the one taking times installs a collector and calls the one taking a stop callback, which
 * installs that callback and calls the plain dispatcher. Both are passed down through thread-local
 * pointers, so cancellation_point and Phase reach them without extra parameters, and concurrent
 * layouts on different threads stay separate. The rest builds and measures text-only label nodes.
 */
#include "mermaid/layout/layout.hpp"

#include <algorithm>

#include "mermaid/layout/kinds.hpp"
#include "mermaid/layout/layered/engine.hpp"
#include "mermaid/layout/orientation.hpp"

namespace quarn::mermaid::layout {

using model::Direction;

output::DiagramLayout layout(const model::Diagram& diagram, const LayoutStyle& style,
                             const output::TextMeasurer& measurer) {
    if (const auto* chart = std::get_if<model::Flowchart>(&diagram)) {
        output::DiagramLayout laid = layered::layout_flowchart(*chart, style, measurer);
        switch (chart->direction) {
            case Direction::BT:
                return mirror_y(std::move(laid));
            case Direction::LR:
                // A chart whose independent clusters stack vertically keeps the engine's result as
                // it is, so LR does not always mean a transpose.
                if (independent_clusters_stack_vertically(*chart)) return laid;
                return transpose(std::move(laid));
            case Direction::RL:
                // RL is the LR turn followed by a flip in x, so the transpose has to come first.
                return mirror_x(transpose(std::move(laid)));
            default:
                return laid;
        }
    }
    // The explicit return type is needed because the final empty braces give the compiler nothing
    // to deduce from. A variant alternative without a branch here still compiles and yields a
    // default-constructed layout, so a new diagram kind must be added to this chain.
    return std::visit(
        [&](const auto& d) -> output::DiagramLayout {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, model::Sequence>)
                return sequence::layout_sequence(d, style, measurer);
            if constexpr (std::is_same_v<T, model::ClassDiagram>)
                return classes::layout_class(d, style, measurer);
            if constexpr (std::is_same_v<T, model::StateDiagram>)
                return classes::layout_state(d, style, measurer);
            if constexpr (std::is_same_v<T, model::ErDiagram>) return er::layout_er(d, style, measurer);
            if constexpr (std::is_same_v<T, model::PieChart>) return chart::layout_pie(d, style, measurer);
            if constexpr (std::is_same_v<T, model::Gantt>) return chart::layout_gantt(d, style, measurer);
            if constexpr (std::is_same_v<T, model::Timeline>)
                return timeline::layout_timeline(d, style, measurer);
            if constexpr (std::is_same_v<T, model::Journey>) return chart::layout_journey(d, style, measurer);
            if constexpr (std::is_same_v<T, model::GitGraph>)
                return misc::layout_gitgraph(d, style, measurer);
            if constexpr (std::is_same_v<T, model::Mindmap>) return misc::layout_mindmap(d, style, measurer);
            if constexpr (std::is_same_v<T, model::QuadrantChart>) return chart::layout_quadrant(d, style);
            if constexpr (std::is_same_v<T, model::XyChart>) return chart::layout_xychart(d, style);
            return {};  // flowcharts are handled above
        },
        diagram);
}

namespace {

// Carries no data; it only unwinds the stack from cancellation_point to the overload that
// installed the callback, which turns it into nullopt.
struct Stopped {};

// Borrowed from the caller of layout, and null while no stoppable layout runs on this thread.
thread_local const std::function<bool()>* current_stop = nullptr;
thread_local PhaseTimes* current_times = nullptr;
thread_local unsigned calls_since_asked = 0;

}  // namespace

void cancellation_point() {
    // The callback is asked on every 256th call: calls 1 to 255 return here, call 256 resets the
    // count and asks. With no callback installed the counter is not touched.
    if (!current_stop || ++calls_since_asked < 256) return;
    calls_since_asked = 0;
    if ((*current_stop)()) throw Stopped{};
}

std::optional<output::DiagramLayout> layout(const model::Diagram& diagram, const LayoutStyle& style,
                                            const output::TextMeasurer& measurer,
                                            const std::function<bool()>& stop) {
    // Keeping the previous pointer lets a stoppable layout run inside another; the inner callback
    // replaces the outer one until it is put back.
    const auto* outer = current_stop;
    current_stop = &stop;
    calls_since_asked = 0;
    try {
        auto laid = layout(diagram, style, measurer);
        current_stop = outer;
        return laid;
    } catch (const Stopped&) {
        current_stop = outer;
        return std::nullopt;
    }
}

// A stopped run returns nullopt but leaves in times whatever its phases had recorded, since Phase
// destructors also run during unwinding.
std::optional<output::DiagramLayout> layout(const model::Diagram& diagram, const LayoutStyle& style,
                                            const output::TextMeasurer& measurer,
                                            const std::function<bool()>& stop, PhaseTimes& times) {
    // A destructor puts the outer collector back after the return expression is evaluated, and
    // also if an exception leaves the function.
    struct Restore {
        PhaseTimes* outer;
        ~Restore() { current_times = outer; }
    } const restore{current_times};
    current_times = &times;
    return layout(diagram, style, measurer, stop);
}

// Repeated names add up in one entry, and entries keep the order in which names were first seen.
// The search is linear.
void PhaseTimes::add(std::string_view name, std::chrono::nanoseconds spent) {
    for (auto& [known, total] : phases)
        if (known == name) {
            total += spent;
            return;
        }
    phases.emplace_back(name, spent);
}

// The collector is captured once, so the destructor reports to the one active at construction.
// Without a collector the clock is never read.
Phase::Phase(std::string_view name) : name_(name), times_(current_times) {
    if (times_) start_ = std::chrono::steady_clock::now();
}

Phase::~Phase() {
    if (times_) times_->add(name_, std::chrono::steady_clock::now() - start_);
}

namespace {
float widest_line(const model::Lines& lines, float fs, const output::TextMeasurer& measurer) {
    float widest = 0;
    for (const auto& line : lines)
        widest = std::max(widest, measurer.measure_line(line, fs).first);
    return widest;
}
}  // namespace

// x is the anchor that align refers to, while cy is always the vertical centre.
output::LaidNode label_node(std::string_view id, const model::Lines& lines, float x, float cy,
                            LabelAlign align, float fs, const output::TextMeasurer& measurer) {
    const float tw = widest_line(lines, fs, measurer);
    output::LaidNode node;
    node.id = std::string(id);
    node.lines = lines;
    // With x = 100 and a text width of 40, Centre gives cx = 100, Start 120 and the remaining case
    // 80. The margin is added afterwards, so the text, not the box, touches the anchor.
    node.cx = align == LabelAlign::Centre ? x : align == LabelAlign::Start ? x + 0.5f * tw : x - 0.5f * tw;
    node.cy = cy;
    node.w = tw + 2 * kLabelMargin;
    node.x = node.cx - 0.5f * node.w;
    // An empty label still gets the height of one line.
    node.h =
        std::max(1.4f * fs, kLabelLineHeight) * static_cast<float>(std::max<std::size_t>(1, lines.size()));
    node.y = cy - 0.5f * node.h;
    node.shape = static_cast<std::uint8_t>(model::NodeShape::TextOnly);
    return node;
}

// Measures the text alone, without the margin label_node adds; no lines give a zero-sized box at
// the node's centre.
LabelBox label_text_box(const output::LaidNode& node, float fs, const output::TextMeasurer& measurer) {
    const float tw = widest_line(node.lines, fs, measurer);
    const float th = kLabelLineHeight * static_cast<float>(node.lines.size());
    return LabelBox{node.cx - 0.5f * tw, node.cy - 0.5f * th, tw, th};
}

namespace timeline {
output::LaidNode text_node(std::string_view id, const model::Lines& lines, float cx, float cy, float fs) {
    output::LaidNode node;
    node.id = std::string(id);
    node.lines = lines;
    node.cx = cx;
    node.cy = cy;
    node.x = cx - 100;
    // The first line is centred on cy and further lines extend downwards. With fs = 10 and cy =
    // 50, one line spans 43 to 57 and three span 43 to 85.
    node.y = cy - 0.7f * fs;
    node.w = 200;
    node.h = 1.4f * fs * static_cast<float>(std::max<std::size_t>(1, lines.size()));
    node.shape = static_cast<std::uint8_t>(model::NodeShape::TextOnly);
    return node;
}
}  // namespace timeline

}  // namespace quarn::mermaid::layout
