/*
 * Lays out a sequence diagram in one sweep down the page. The participant boxes fix the x of each
 * lifeline, then a cursor `y` passes notes, frame titles and messages and leaves each message's
 * heights in `sweep`. Arrows, activation bars and frames are drawn from those records, so the
 * sweep has to finish before them. The bottom boxes come after it too, since their height on the
 * page depends on where the cursor stopped.
 */
#include <algorithm>
#include <unordered_map>

#include "mermaid/layout/kinds.hpp"

namespace quarn::mermaid::layout::sequence {

using output::LaidEdge;
using output::LaidNode;

// Called for the top and the bottom row with the same boxes; the prefix keeps the ids of the two
// rows apart. `boxes` runs parallel to `participants`, and the shorter of the two sets the count.
void push_participants(std::vector<LaidNode>& nodes, const std::vector<model::Participant>& participants,
                       const std::vector<Box>& boxes, float top, std::string_view prefix) {
    for (std::size_t i = 0; i < std::min(participants.size(), boxes.size()); ++i) {
        const auto& p = participants[i];
        const Box& b = boxes[i];
        LaidNode node;
        node.id = std::string(prefix) + p.id;
        node.lines = p.label;
        node.x = b.x, node.y = top, node.w = b.w, node.h = b.h;
        node.cx = b.x + b.w / 2;
        node.shape =
            static_cast<std::uint8_t>(p.actor ? model::NodeShape::Actor : model::NodeShape::Rectangle);
        // An actor's cy lies near the foot of its box: at top 0 and height 58 it is 46, where a
        // rectangle's would be 29.
        node.cy = p.actor ? top + b.h - 12 : top + b.h / 2;
        nodes.push_back(std::move(node));
    }
}

// Draws a bar 10 wide centred on the lifeline, at least 8 tall so that a very short activation
// still shows.
void push_activation(std::vector<output::LaidShape>& shapes, float x, float y1, float y2) {
    shapes.emplace_back(
        output::ShapeRect{std::nullopt, std::nullopt, x - 5, y1, 10, std::max(y2 - y1, 8.0f)});
}

output::DiagramLayout layout_sequence(const model::Sequence& seq, const LayoutStyle& style,
                                      const output::TextMeasurer& measurer) {
    const float fs = style.font_size, px = style.node_padding_x, py = style.node_padding_y;
    const float ns = style.node_spacing, rs = style.rank_spacing, cp = style.cluster_padding;
    output::DiagramLayout out;

    // The keys are views into the ids held by `seq`, which outlives the map. Of duplicate ids the
    // first participant wins.
    std::unordered_map<std::string_view, std::size_t> index;
    for (std::size_t i = 0; i < seq.participants.size(); ++i)
        index.emplace(seq.participants[i].id, i);
    auto resolve = [&](std::string_view id) -> std::optional<std::size_t> {
        const auto it = index.find(id);
        if (it == index.end()) return std::nullopt;
        return it->second;
    };

    // 1. Participant boxes.
    std::vector<Box> boxes;
    // Height of the tallest participant box; the lifelines start here and the sweep begins below
    // it.
    float H = 0;
    for (const auto& p : seq.participants) {
        float widest = 0, height = 0;
        for (const auto& line : p.label) {
            const auto [w, h] = measurer.measure_line(line, fs);
            widest = std::max(widest, w);
            height += h;
        }
        Box b;
        // Boxes stand two node spacings apart: with a spacing of 40, a first box of width 64 at 24
        // puts the second at 24 + 64 + 80 = 168.
        b.x = boxes.empty() ? 24 : boxes.back().x + boxes.back().w + 2 * ns;
        b.w = std::max(widest + 2 * px, p.actor ? 44.0f : 64.0f);
        b.h = std::max(height + 2 * py, p.actor ? 58.0f : 40.0f);
        H = std::max(H, b.h);
        boxes.push_back(b);
    }
    auto lifeline = [&](std::size_t i) { return boxes[i].x + boxes[i].w / 2; };

    // 2. Top boxes.
    push_participants(out.nodes, seq.participants, boxes, 0, "");

    // 3-4. The sweep, with the notes placed between the messages.
    std::vector<std::vector<std::size_t>> notes_at(seq.messages.size() + 1);
    for (std::size_t k = 0; k < seq.notes.size(); ++k)
        if (seq.notes[k].at <= seq.messages.size()) notes_at[seq.notes[k].at].push_back(k);
    std::size_t notes_placed = 0;
    float y = H + 0.5f * rs;
    // Places the notes of one slot below each other and moves the shared cursor `y` past them, so
    // whatever follows starts underneath.
    auto add_notes_at = [&](std::size_t at) {
        for (const std::size_t k : notes_at[at]) {
            const auto& note = seq.notes[k];
            float widest = 0, height = 0;
            for (const auto& line : note.lines) {
                const auto [w, h] = measurer.measure_line(line, 0.9f * fs);
                widest = std::max(widest, w);
                height += h;
            }
            const float w = widest + 28, h = height + 18;
            std::vector<std::size_t> known;
            // Ids that name no participant are skipped; if none is left, a note of placement 0
            // starts at x = 0.
            for (const auto& id : note.participants)
                if (const auto i = resolve(id)) known.push_back(*i);
            float L = 0, R = w;
            if (!known.empty()) {
                if (note.placement != 0) {
                    L = boxes[known[0]].x, R = boxes[known[0]].x + w;
                } else if (known.size() == 1) {
                    L = lifeline(known[0]) - w / 2, R = lifeline(known[0]) + w / 2;
                } else {
                    // A note over several participants is centred between the outermost lifelines
                    // but not stretched to them: lifelines 56 and 200 with a note 100 wide give x
                    // = (256 - 100) / 2 = 78.
                    L = R = lifeline(known[0]);
                    for (const std::size_t i : known)
                        L = std::min(L, lifeline(i)), R = std::max(R, lifeline(i));
                }
            }
            const float x = note.placement == 0 ? (L + R - w) / 2 : note.placement == 1 ? L - w - 12 : R + 12;
            LaidNode node;
            node.id = "note-" + std::to_string(at) + "-" + std::to_string(notes_placed++);
            node.lines = note.lines;
            node.x = x, node.y = y, node.w = w, node.h = h;
            node.cx = x + w / 2, node.cy = y + h / 2;
            node.style.fill = "#fff3bf";
            node.style.stroke = "#d8b85a";
            node.style.color = "#5f4b16";
            out.nodes.push_back(std::move(node));
            y += h + 0.4f * rs;
        }
    };
    // A frame's title takes a band of its own at the frame's top, above the first message inside it;
    // frames opening at one message stack their bands, the outer one first.
    static constexpr std::string_view kinds[] = {"loop", "alt", "opt", "par", "critical", "break", "rect"};
    // The kind's name is the title's first line and the label's lines follow. Kinds above 6 are
    // clamped to the last name, which keeps the lookup inside the array.
    auto frame_lines = [&](const model::SequenceFrame& f) {
        model::Lines lines{std::string(kinds[std::min<std::size_t>(f.kind, 6)])};
        lines.insert(lines.end(), f.label.begin(), f.label.end());
        return lines;
    };
    // Must match the title's placement in step 9: 4 above the text, 20 per line and 4 below, so
    // two lines take 48.
    auto title_band = [](const model::Lines& lines) {
        return kLabelLineHeight * static_cast<float>(lines.size()) + 8;
    };
    std::vector<std::vector<std::size_t>> frames_at(seq.messages.size());
    for (std::size_t f = 0; f < seq.frames.size(); ++f)
        if (seq.frames[f].start < seq.messages.size()) frames_at[seq.frames[f].start].push_back(f);
    // The frame that ends later is the outer one; at equal ends it is the frame with the higher
    // index.
    for (auto& list : frames_at)
        std::stable_sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
            return seq.frames[a].end != seq.frames[b].end ? seq.frames[a].end > seq.frames[b].end : a > b;
        });
    // Frames that start past the last message are never reached by the sweep and keep H as their
    // top.
    std::vector<float> frame_top(seq.frames.size(), H);
    // For one message: the arrow's y, the label's height, and the cursor after the message.
    struct Sweep {
        float my = 0, lh = 0, ay = 0;
    };
    std::vector<Sweep> sweep(seq.messages.size());
    for (std::size_t i = 0; i < seq.messages.size(); ++i) {
        const auto& m = seq.messages[i];
        // The order here is the order on the page: notes, then the bands of frames opening here,
        // then the message. Notes of the same slot therefore lie above such a frame.
        add_notes_at(i);
        for (const std::size_t f : frames_at[i]) {
            frame_top[f] = y;
            y += title_band(frame_lines(seq.frames[f]));
        }
        float lh = 0;
        if (m.label)
            for (const auto& line : *m.label)
                lh += measurer.measure_line(line, fs).second;
        // The label sits above its arrow. With y = 100, a label 20 high and a rank spacing of 56,
        // the arrow is at 126 and the cursor goes on to 156.8, or to 190.4 for a message to
        // itself, whose loop needs room.
        const float my = y + lh + 6;
        y = my + 0.55f * rs;
        if (m.from == m.to) y += 0.6f * rs;
        sweep[i] = {my, lh, y};
    }
    add_notes_at(seq.messages.size());

    // 5. Arrows and activation bars.
    std::vector<std::vector<float>> active(seq.participants.size());
    std::vector<LaidEdge> arrows;
    for (std::size_t i = 0; i < seq.messages.size(); ++i) {
        const auto& m = seq.messages[i];
        const auto from = resolve(m.from), to = resolve(m.to);
        // A message with an unknown end draws nothing, though the sweep has already given it its
        // space.
        if (!from || !to) continue;
        const float x1 = lifeline(*from), x2 = lifeline(*to), my = sweep[i].my;
        // Each participant has a stack of open bars, and this closes the sender's latest. It runs
        // before the activation below, so a self-message that does both ends the older bar, not
        // the one it opens.
        if (m.deactivate && !active[*from].empty()) {
            push_activation(out.shapes, x1, active[*from].back(), my + 4);
            active[*from].pop_back();
        }
        if (m.activate) active[*to].push_back(my - 4);
        LaidEdge e;
        if (m.from != m.to) {
            e.points = {{x1, my}, {x2, my}};
            if (m.label) e.label_pos = output::Point{(x1 + x2) / 2, my - sweep[i].lh / 2 - 4};
        } else {
            e.points = {{x1, my}, {x1 + 44, my}, {x1 + 44, my + 0.6f * rs}, {x1, my + 0.6f * rs}};
            if (m.label) e.label_pos = output::Point{x1 + 22, my - 6};
        }
        e.label = m.label;
        e.line = m.dashed ? 1 : 0;
        e.arrow_end = 1;
        arrows.push_back(std::move(e));
    }

    // 6. Activations never closed end just below the last message.
    const float y_end = y + 12;
    for (std::size_t p = 0; p < active.size(); ++p)
        while (!active[p].empty()) {
            push_activation(out.shapes, lifeline(p), active[p].back(), y_end);
            active[p].pop_back();
        }

    // 7-8. Bottom boxes and lifelines, the lifelines first in reverse participant order.
    const float B = y_end + 20;
    push_participants(out.nodes, seq.participants, boxes, B, "bottom-");
    // The test comes before the decrement, so index 0 is still visited and an empty list ends at
    // once without wrapping.
    for (std::size_t p = seq.participants.size(); p-- > 0;) {
        LaidEdge e;
        e.points = {{lifeline(p), H}, {lifeline(p), B}};
        e.line = 1;
        out.edges.push_back(std::move(e));
    }
    std::move(arrows.begin(), arrows.end(), std::back_inserter(out.edges));

    // 9. Frames across every lifeline, each title starting 8 in from the frame's left edge (the painter
    // centres it on the label point).
    if (!boxes.empty())
        for (std::size_t k = 0; k < seq.frames.size(); ++k) {
            const auto& f = seq.frames[k];
            const float t = frame_top[k];
            // `end` is one past the last message inside, so a frame with end 2 closes at the
            // cursor after message 1. An end of 0 or beyond the messages gets a short default
            // height.
            const float b = f.end >= 1 && f.end - 1 < sweep.size() ? sweep[f.end - 1].ay : t + 1.25f * fs;
            output::LaidSubgraph s;
            s.x = lifeline(0) - cp;
            s.w = lifeline(boxes.size() - 1) + cp - s.x;
            s.y = t;
            s.lines = frame_lines(f);
            // The frame is never lower than its title band, even when it holds no messages.
            s.h = std::max({b - t, 1.5f * fs, title_band(s.lines)});
            float widest = 0;
            for (const auto& line : s.lines)
                widest = std::max(widest, measurer.measure_line(line, fs).first);
            // A title too wide for the frame is centred in it. For a frame at 42 that is 172 wide,
            // a title of 60 gives 42 + 8 + 30 = 80, and one of 300 is capped at 156 and gives 128,
            // the frame's middle.
            s.label_x = s.x + 8 + 0.5f * std::min(widest, std::max(s.w - 16, 1.0f));
            s.label_y = t + 4 + 0.5f * kLabelLineHeight * static_cast<float>(s.lines.size());
            out.subgraphs.push_back(std::move(s));
        }

    // 10. Size.
    float width = boxes.empty() ? 0 : boxes.back().x + boxes.back().w + 24;
    // Notes can reach past the last participant, so they may widen the picture.
    for (const auto& n : out.nodes)
        width = std::max(width, n.x + n.w);
    out.width = std::max(width, 1.0f);
    out.height = std::max(B + H + 24, 1.0f);
    return out;
}

}  // namespace quarn::mermaid::layout::sequence
