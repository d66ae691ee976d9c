// The outer level of the layered engine: node sizes, extracted clusters laid out bottom-up, the top
// level, and the placement of everything.

#include "mermaid/layout/layered/engine.hpp"

#include <algorithm>
#include <climits>

#include "mermaid/layout/layered/pass.hpp"
#include "mermaid/layout/orientation.hpp"

namespace quarn::mermaid::layout::layered {

using model::Direction;

// Builds the lookup tables in order of dependence: descendants needs both node_index_ and
// children_, and the layout steps need all of them. With repeated ids the first one is kept.
Engine::Engine(const model::Flowchart& chart, const LayoutStyle& style, const output::TextMeasurer& measurer)
    : chart_(chart), style_(style), measurer_(measurer) {
    const std::size_t nodes = chart.nodes.size(), subgraphs = chart.subgraphs.size();
    for (std::size_t n = 0; n < nodes; ++n)
        node_index_.emplace(chart.nodes[n].id, n);
    for (std::size_t s = 0; s < subgraphs; ++s)
        subgraph_index_.emplace(chart.subgraphs[s].id, s);
    stacked_ = independent_clusters_stack_vertically(chart);
    // Charts that run sideways are laid out with the axes exchanged, unless their clusters are
    // stacked, in which case screen orientation is kept.
    transposed_ = (chart.direction == Direction::LR || chart.direction == Direction::RL) && !stacked_;

    // Node sizes, in screen orientation.
    const float fs = style.font_size;
    sizes_.resize(nodes);
    for (std::size_t n = 0; n < nodes; ++n) {
        const auto& node = chart.nodes[n];
        // The line height is the tallest measured line, but at least 1.25 times the font size. Two
        // ordinary lines at font size 16 with padding 8 give 2 * 20 + 16 = 56.
        float line_h = 1.25f * fs, text_w = 0;
        for (const auto& line : node.label) {
            const auto [w, h] = measurer.measure_line(line, fs);
            text_w = std::max(text_w, w);
            line_h = std::max(line_h, h);
        }
        // A node without label lines still gets the height of one line.
        const float lines = static_cast<float>(std::max<std::size_t>(1, node.label.size()));
        float h = line_h * lines + 2 * style.node_padding_y;
        float w = text_w + 2 * style.node_padding_x;
        // The slanted sides leave less room for the text, so the box is made wider.
        if (node.shape == model::NodeShape::Rhombus || node.shape == model::NodeShape::Hexagon) w *= 1.45f;
        if (node.shape == model::NodeShape::Circle) w = h = std::max(w, h);
        sizes_[n] = {w, h};
    }
    positions_.assign(nodes, {0.0f, 0.0f});

    // Node parents: the first subgraph that lists the node.
    parent_.assign(nodes, std::nullopt);
    for (std::size_t s = 0; s < subgraphs; ++s)
        for (const auto& id : chart.subgraphs[s].members)
            if (const auto it = node_index_.find(id); it != node_index_.end() && !parent_[it->second])
                parent_[it->second] = s;

    children_.resize(subgraphs);
    // A parent that is out of range or the subgraph itself is ignored here, so children_ holds
    // valid indexes.
    for (std::size_t s = 0; s < subgraphs; ++s)
        if (const auto p = chart.subgraphs[s].parent; p && *p < subgraphs && *p != s)
            children_[*p].push_back(s);
    descendants_.resize(subgraphs);
    for (std::size_t s = 0; s < subgraphs; ++s)
        descendants_[s] = descendants(s);
    // A frame stays empty until place_member sets it; a subgraph without placed content keeps
    // none.
    frames_.assign(subgraphs, std::nullopt);
}

// Collects the nodes of s and of all subgraphs below it, the direct members first. A node listed
// by several of these subgraphs appears more than once, so callers that need a set must remove
// duplicates.
std::vector<std::size_t> Engine::descendants(std::size_t s) const {
    std::vector<std::size_t> out;
    std::vector<std::size_t> stack{s};
    std::vector<bool> visited(chart_.subgraphs.size(), false);
    while (!stack.empty()) {
        const std::size_t top = stack.back();
        stack.pop_back();
        if (visited[top]) continue;  // a hand-built model may have cyclic parents
        visited[top] = true;
        for (const auto& id : chart_.subgraphs[top].members)
            if (const auto it = node_index_.find(id); it != node_index_.end()) out.push_back(it->second);
        for (const std::size_t c : children_[top])
            stack.push_back(c);
    }
    return out;
}

std::optional<std::size_t> Engine::subgraph_of(std::string_view id) const {
    const auto it = subgraph_index_.find(std::string(id));
    if (it == subgraph_index_.end()) return std::nullopt;
    return it->second;
}

// Stands in for an edge end by a node: the node with that id, or else the first descendant of the
// subgraph with that id. A subgraph without known nodes gives nothing, and callers then skip the
// edge.
std::optional<std::size_t> Engine::anchor_of(std::string_view id) const {
    if (const auto it = node_index_.find(std::string(id)); it != node_index_.end()) return it->second;
    const auto s = subgraph_of(id);
    if (!s || descendants_[*s].empty()) return std::nullopt;
    return descendants_[*s].front();
}

std::optional<std::size_t> Engine::represent(const std::vector<Member>& members, std::size_t node) const {
    if (std::find(members.begin(), members.end(), Member{false, node}) != members.end())
        return std::find(members.begin(), members.end(), Member{false, node}) - members.begin();
    std::optional<std::size_t> s = parent_[node];
    for (std::size_t steps = 0; s && steps <= chart_.subgraphs.size(); ++steps) {
        const auto it = std::find(members.begin(), members.end(), Member{true, *s});
        if (it != members.end()) return it - members.begin();
        s = chart_.subgraphs[*s].parent;
    }
    return std::nullopt;
}

// Translates chart edges into edges between positions in members. An edge inside an extracted
// cluster has both ends on one member at the outer level and is dropped there; it appears when
// that cluster is laid out itself.
std::vector<MemberEdge> Engine::member_edges(const std::vector<Member>& members) const {
    // Member lookups through maps: the ends are represented by a node or by an enclosing cluster.
    std::unordered_map<std::size_t, std::size_t> node_member, cluster_member;
    // Two maps are needed because node and subgraph indexes overlap: node 0 and subgraph 0 are
    // different members.
    for (std::size_t i = 0; i < members.size(); ++i)
        (members[i].cluster ? cluster_member : node_member).emplace(members[i].index, i);
    auto representing = [&](std::size_t node) -> std::optional<std::size_t> {
        if (const auto it = node_member.find(node); it != node_member.end()) return it->second;
        std::optional<std::size_t> s = parent_[node];
        // The step limit ends the climb when parents form a cycle; the other climbs in this class
        // are bounded the same way.
        for (std::size_t steps = 0; s && steps <= chart_.subgraphs.size(); ++steps) {
            if (const auto it = cluster_member.find(*s); it != cluster_member.end()) return it->second;
            s = chart_.subgraphs[*s].parent;
        }
        return std::nullopt;
    };
    std::vector<MemberEdge> out;
    for (std::size_t e = 0; e < chart_.edges.size(); ++e) {
        const auto& edge = chart_.edges[e];
        const auto a = anchor_of(edge.from), b = anchor_of(edge.to);
        if (!a || !b) continue;
        const auto ma = representing(*a), mb = representing(*b);
        if (!ma || !mb || *ma == *mb) continue;
        // The length is capped before the cast, so a huge unsigned value cannot turn negative. The
        // last field is the chart edge's index; edges added merely to order members carry -1.
        out.push_back(MemberEdge{
            *ma, *mb, static_cast<std::int32_t>(std::min<std::uint32_t>(edge.extra_len, INT32_MAX)),
            static_cast<std::int64_t>(e)});
    }
    return out;
}

// A cluster with its own direction keeps it. In a TB chart, an outer cluster without one takes one
// turn and becomes LR, and a cluster inside that takes two and is TB again.
Direction Engine::cluster_direction(std::size_t s) const {
    // Up to the nearest level with a direction of its own (or the chart), then the perpendicular once
    // for every level below it.
    std::size_t turns = 0;
    std::optional<std::size_t> level = s;
    Direction d = chart_.direction;
    while (level && turns <= chart_.subgraphs.size()) {
        if (chart_.subgraphs[*level].direction != Direction::NotGiven) {
            d = chart_.subgraphs[*level].direction;
            break;
        }
        ++turns;
        level = chart_.subgraphs[*level].parent;
    }
    // After a turn the result is LR or TB, so BT and RL come only from a direction that was given.
    for (std::size_t i = 0; i < turns; ++i)
        d = (d == Direction::TB || d == Direction::BT) ? Direction::LR : Direction::TB;
    return d;
}

// sizes_ stays in screen orientation; the exchange happens here, so callers must not apply
// transposed_ a second time.
std::pair<float, float> Engine::display_size(std::size_t node) const {
    const auto [w, h] = sizes_[node];
    return transposed_ ? std::pair{h, w} : std::pair{w, h};
}

// A cluster has its real size only after lay_cluster has run for it, which is why inner clusters
// are laid out first.
std::pair<float, float> Engine::member_size(const Member& m) const {
    if (!m.cluster) return display_size(m.index);
    const auto& e = extracts_.at(m.index);
    return {e.width, e.height};
}

// The search starts with s itself, so an extracted s is its own answer.
std::optional<std::size_t> Engine::nearest_extracted(std::optional<std::size_t> s) const {
    for (std::size_t steps = 0; s && steps <= chart_.subgraphs.size(); ++steps) {
        if (extracts_.contains(*s)) return s;
        s = chart_.subgraphs[*s].parent;
    }
    return std::nullopt;
}

// Gives one key per member, in member order. A node takes the number of the first subgraph above
// it that is not extracted; extracted clusters share one key, and nodes outside such subgraphs
// share another.
std::vector<std::uint64_t> Engine::member_cluster_keys(const std::vector<Member>& members) const {
    std::vector<std::uint64_t> keys;
    std::unordered_map<std::size_t, std::uint64_t> dense;
    for (const auto& m : members) {
        if (m.cluster) {
            keys.push_back(kClusterMemberKey);
            continue;
        }
        std::optional<std::size_t> s = parent_[m.index];
        for (std::size_t steps = 0; s && extracts_.contains(*s) && steps <= chart_.subgraphs.size(); ++steps)
            s = chart_.subgraphs[*s].parent;
        if (!s) {
            keys.push_back(kNoClusterKey);
            continue;
        }
        // Numbers are handed out on first sight: subgraphs 5, 2, 5 give 0, 1, 0.
        keys.push_back(dense.emplace(*s, dense.size()).first->second);
    }
    return keys;
}

// For each member, finds the outermost enclosing subgraph that is not extracted, looking no higher
// than stop. If plain subgraph a holds plain subgraph b, a node in b gets a.
std::vector<std::optional<std::size_t>> Engine::member_enclosures(const std::vector<Member>& members,
                                                                  std::optional<std::size_t> stop) const {
    std::vector<std::optional<std::size_t>> out;
    for (const auto& m : members) {
        // A cluster is not its own enclosure, so its climb starts at its parent.
        std::optional<std::size_t> s = m.cluster ? chart_.subgraphs[m.index].parent : parent_[m.index];
        std::optional<std::size_t> outermost;
        for (std::size_t steps = 0; s && steps <= chart_.subgraphs.size(); ++steps) {
            if (stop && *s == *stop) break;
            if (!extracts_.contains(*s)) outermost = s;
            s = chart_.subgraphs[*s].parent;
        }
        out.push_back(outermost);
    }
    return out;
}

std::vector<Member> Engine::scope_members(std::optional<std::size_t> scope) const {
    // Members of a scope (the top level or an extracted cluster): the nodes whose nearest extracted
    // ancestor is the scope, and the extracted subgraphs whose nearest extracted ancestor above them is.
    std::vector<Member> out;
    std::vector<bool> taken(chart_.nodes.size(), false);
    // Several subgraphs may list the same node. The taken flag admits it once, and the test
    // against scope rejects nodes that belong to a deeper extracted cluster.
    auto add_node = [&](std::size_t n) {
        if (taken[n] || nearest_extracted(parent_[n]) != scope) return;
        taken[n] = true;
        out.push_back({false, n});
    };
    // Finds extracted clusters that lie below a subgraph which is not extracted itself; they still
    // belong to the current scope.
    auto inner_clusters = [&](std::size_t within) {
        for (std::size_t s = 0; s < chart_.subgraphs.size(); ++s) {
            if (s == within || !extracts_.contains(s)) continue;
            if (nearest_extracted(chart_.subgraphs[s].parent) != scope) continue;
            if (lies_within(s, within)) out.push_back({true, s});
        }
    };
    // The order of this list matters: positions in it are the indexes used by member edges and by
    // the results of the pass.
    if (!scope) {
        for (std::size_t n = 0; n < chart_.nodes.size(); ++n)
            add_node(n);
        for (std::size_t s = 0; s < chart_.subgraphs.size(); ++s)
            if (extracts_.contains(s) && !nearest_extracted(chart_.subgraphs[s].parent))
                out.push_back({true, s});
        return out;
    }
    const std::size_t v = *scope;
    for (const auto& id : chart_.subgraphs[v].members)
        if (const auto it = node_index_.find(id); it != node_index_.end()) add_node(it->second);
    for (const std::size_t c : children_[v]) {
        if (extracts_.contains(c)) {
            out.push_back({true, c});
            continue;
        }
        // A child that is not extracted is dissolved into its nodes here; lay_cluster puts a frame
        // around them afterwards.
        for (const std::size_t n : descendants_[c])
            add_node(n);
        inner_clusters(c);
    }
    return out;
}

// Sizes, keys, enclosures and the resulting positions all run parallel to members. With swapped
// set, widths and heights are exchanged on the way in, and the caller has to exchange x and y of
// the result.
PassResult Engine::pass(const std::vector<Member>& members, std::vector<MemberEdge> edges, bool swapped,
                        std::optional<std::size_t> stop) {
    PassInput in;
    for (const auto& m : members) {
        const auto [w, h] = member_size(m);
        in.sizes.push_back(swapped ? std::pair{h, w} : std::pair{w, h});
    }
    in.edges = std::move(edges);
    in.keys = member_cluster_keys(members);
    in.enclosures = member_enclosures(members, stop);
    in.straighten = transposed_;
    return lay_positions(in, style_);
}

// Runs the phases in a fixed order over one shared PassState. They communicate through that state
// alone, so moving a phase changes what the later ones find there.
PassResult lay_positions(const PassInput& in, const LayoutStyle& style) {
    PassState s(in, style);
    // With no members the phases are skipped and the position list is empty.
    if (s.m == 0) {
        s.result.positions.clear();
        return std::move(s.result);
    }
    static constexpr std::pair<std::string_view, void (*)(PassState&)> kPhases[] = {
        {"groups", group_by_enclosure},
        {"cycles", break_cycles},
        {"group ranks", rank_groups},
        {"local ranks", rank_inside_groups},
        {"member ranks", rank_members},
        {"dummies", insert_dummies},
        {"layers", build_layers},
        {"crossings", reduce_crossings},
        {"initial x", place_initial_x},
        {"alignment", align_with_neighbours},
        {"straightening", straighten_longest_path},
        {"stacking", stack_layers},
        {"left edge", shift_to_origin},
    };
    for (const auto& [name, phase] : kPhases) {
        // Lives for one turn of the loop, so its scope covers exactly one phase.
        const Phase timed(name);
        phase(s);
    }
    // The result is a member of s, not a local of its own, so it would be copied without the move.
    return std::move(s.result);
}

// Leaves p at the left, right and bottom, and the title height plus half of p on top. With p 10
// and title height 20, content from (0, 0) to (100, 50) gets a frame at (-10, -25) of 120 by 85.
Rect Engine::frame_around(float min_x, float min_y, float max_x, float max_y) const {
    const float p = style_.cluster_padding, t = style_.cluster_title_height;
    return Rect{min_x - p, min_y - (t + 0.5f * p), max_x - min_x + 2 * p, (max_y - min_y) + t + 1.5f * p};
}

// Strict: a subgraph does not lie within itself unless its parents form a cycle.
bool Engine::lies_within(std::size_t s, std::size_t ancestor) const {
    std::optional<std::size_t> p = chart_.subgraphs[s].parent;
    for (std::size_t steps = 0; p && steps <= chart_.subgraphs.size(); ++steps) {
        if (*p == ancestor) return true;
        p = chart_.subgraphs[*p].parent;
    }
    return false;
}

// Lays out one extracted cluster in coordinates relative to its own content and stores the result
// in extracts_. Clusters nested in it must already be done, because their sizes are read here.
void Engine::lay_cluster(std::size_t v) {
    const std::vector<Member> members = scope_members(v);
    const Direction d = cluster_direction(v);
    std::vector<MemberEdge> edges = member_edges(members);
    // Without edges nothing would order the members from top to bottom, so they are chained: three
    // members get the edges 0 to 1 and 1 to 2.
    if (d == Direction::TB && edges.empty())
        for (std::size_t i = 0; i + 1 < members.size(); ++i)
            edges.push_back({i, i + 1, 1, -1});
    // A sideways cluster is laid out in its own transposed frame: the pass sees each member's extent
    // across the cluster's flow, so that the exchanged positions fit the members' real sizes.
    const bool sideways = d == Direction::LR || d == Direction::RL;
    const PassResult laid = pass(members, std::move(edges), sideways, v);

    Extract extract;
    float content_w = 0, content_h = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        auto [x, y] = laid.positions[i];
        // Undoes the exchange of axes made for a sideways pass; the sizes from member_size were
        // not exchanged and need no such step.
        if (sideways) std::swap(x, y);
        const auto [w, h] = member_size(members[i]);
        content_w = std::max(content_w, x + w);
        content_h = std::max(content_h, y + h);
        extract.members.push_back({members[i], x, y});
    }
    // Child subgraphs that were not extracted get a frame around the members that ended up inside
    // them. A child with no placed member gets none.
    for (const std::size_t c : children_[v]) {
        if (extracts_.contains(c)) continue;
        // Extreme starting values, so that the first member found replaces all four bounds.
        float min_x = std::numeric_limits<float>::max(), min_y = min_x;
        float max_x = std::numeric_limits<float>::lowest(), max_y = max_x;
        bool any = false;
        const auto& inside = descendants_[c];
        for (const auto& placed : extract.members) {
            // Extracted clusters are matched through their parents, nodes through the list of
            // descendants.
            const bool within = placed.member.cluster ? lies_within(placed.member.index, c)
                                                      : std::find(inside.begin(), inside.end(),
                                                                  placed.member.index) != inside.end();
            if (!within) continue;
            const auto [w, h] = member_size(placed.member);
            min_x = std::min(min_x, placed.x);
            min_y = std::min(min_y, placed.y);
            max_x = std::max(max_x, placed.x + w);
            max_y = std::max(max_y, placed.y + h);
            any = true;
        }
        if (any) extract.frames.emplace_back(c, frame_around(min_x, min_y, max_x, max_y));
    }
    float title_w = 0;
    for (const auto& line : chart_.subgraphs[v].title)
        title_w = std::max(title_w, measurer_.measure_line(line, style_.font_size).first);
    const float p = style_.cluster_padding, t = style_.cluster_title_height;
    // The wider of content and title decides: content of 100 and a title of 140 with padding 10
    // give 160.
    extract.width = std::max(content_w + 2 * p, title_w + 2 * p);
    // The same vertical sum as in frame_around; the two have to change together.
    extract.height = content_h + t + 1.5f * p;
    // Replaces the empty entry that extracted_clusters registered.
    extracts_[v] = std::move(extract);
}

// Places a member with its upper left corner at (x, y). A cluster passes its offset on to its
// contents, so nested relative positions become absolute on the way down to the nodes.
void Engine::place_member(const Member& m, float x, float y) {
    if (!m.cluster) {
        positions_[m.index] = {x, y};
        return;
    }
    const Extract& e = extracts_.at(m.index);
    frames_[m.index] = Rect{x, y, e.width, e.height};
    // The content begins below the title: with padding 10 and title height 20, a cluster at (100,
    // 50) has its content origin at (110, 75). These offsets match the space counted in
    // extract.width and extract.height.
    const float ox = x + style_.cluster_padding;
    const float oy = y + style_.cluster_title_height + 0.5f * style_.cluster_padding;
    for (const auto& placed : e.members)
        place_member(placed.member, ox + placed.x, oy + placed.y);
    // These frames were stored relative to the content origin, just like the members.
    for (const auto& [s, f] : e.frames)
        frames_[s] = Rect{ox + f.x, oy + f.y, f.w, f.h};
}

// Subgraphs that no edge crosses, innermost first: each is laid out on its own and then placed as one
// member of the level around it.
std::vector<std::size_t> Engine::extracted_clusters() {
    const std::size_t subgraphs = chart_.subgraphs.size();
    // For each node, all the subgraphs around it, from the innermost to the outermost.
    std::vector<std::vector<std::size_t>> containing(chart_.nodes.size());
    for (std::size_t s = 0; s < subgraphs; ++s)
        for (const std::size_t n : descendants_[s])
            containing[n].push_back(s);
    // set_symmetric_difference needs sorted input, and a node reached twice within one subgraph
    // would otherwise be counted twice.
    for (auto& list : containing) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    std::vector<bool> crossed(subgraphs, false);
    std::vector<std::size_t> only_one;
    for (const auto& edge : chart_.edges) {
        const auto a = anchor_of(edge.from), b = anchor_of(edge.to);
        if (!a || !b) continue;
        only_one.clear();
        // Finds the subgraphs that hold just one end of the edge. If the ends lie in {0, 2} and
        // {0, 1}, then 1 and 2 are crossed, while 0 holds both ends and is not.
        std::set_symmetric_difference(containing[*a].begin(), containing[*a].end(), containing[*b].begin(),
                                      containing[*b].end(), std::back_inserter(only_one));
        for (const std::size_t s : only_one)
            crossed[s] = true;
    }
    std::vector<std::size_t> order;
    std::vector<std::size_t> depth(subgraphs, 0);
    for (std::size_t s = 0; s < subgraphs; ++s) {
        if (crossed[s]) continue;
        // All extracted clusters are registered before the first one is laid out, because the
        // membership tests ask extracts_ which subgraphs count as units.
        extracts_.emplace(s, Extract{});
        order.push_back(s);
        for (auto p = chart_.subgraphs[s].parent; p && depth[s] <= subgraphs; p = chart_.subgraphs[*p].parent)
            ++depth[s];
    }
    // Deeper clusters come first, so an inner cluster has its size before the one around it asks
    // for it. Equal depths keep index order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return depth[a] > depth[b]; });
    return order;
}

void Engine::lay_top_level() {
    std::vector<Member> members;
    std::vector<MemberEdge> edges;
    {
        const Phase timed("members");
        members = scope_members(std::nullopt);
        edges = member_edges(members);
    }
    // Stacked clusters are chained in member order, in addition to the edges the chart already
    // has.
    if (stacked_)
        for (std::size_t i = 0; i + 1 < members.size(); ++i)
            edges.push_back({i, i + 1, 1, -1});
    // No swap here: in a transposed chart display_size has already exchanged the node sizes.
    PassResult laid = pass(members, std::move(edges), false, std::nullopt);
    // Kept from this pass alone; the passes inside clusters drop their channels and boundaries.
    channels_ = std::move(laid.channels);
    boundaries_ = std::move(laid.boundaries);
    // Members get absolute positions here, and clusters hand them down to everything inside.
    for (std::size_t i = 0; i < members.size(); ++i)
        place_member(members[i], laid.positions[i].first, laid.positions[i].second);
}

// The order is fixed: extraction fills extracts_, the clusters get their sizes from the inside
// out, the top level turns them into positions, and output comes last.
output::DiagramLayout Engine::run() {
    std::vector<std::size_t> clusters;
    {
        const Phase timed("extraction");
        clusters = extracted_clusters();
    }
    for (const std::size_t s : clusters)
        lay_cluster(s);
    lay_top_level();
    return output();
}

output::DiagramLayout layout_flowchart(const model::Flowchart& chart, const LayoutStyle& style,
                                       const output::TextMeasurer& measurer) {
    // The optional lets the engine be built inside the timed block and still live on for run.
    std::optional<Engine> engine;
    {
        const Phase timed("node sizes");
        engine.emplace(chart, style, measurer);
    }
    return engine->run();
}

}  // namespace quarn::mermaid::layout::layered
