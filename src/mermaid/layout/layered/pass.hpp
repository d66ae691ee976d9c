#pragma once
// The state of one layered pass as its phases fill it in: groups and ranks (rank.cpp), layers and
// their order (order.cpp), then coordinates (position.cpp). Vertices 0 .. m-1 are the members; the
// dummies of long edges follow them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "mermaid/layout/layered/engine.hpp"

namespace quarn::mermaid::layout::layered {

using Order = std::vector<std::vector<std::size_t>>;

struct PassState {
    PassState(const PassInput& input, const LayoutStyle& layout_style)
        : in(input), style(layout_style), m(input.sizes.size()) {}

    const PassInput& in;
    const LayoutStyle& style;
    const std::size_t m;

    // Groups: members of one enclosure share a group; a member without one is a group alone.
    std::vector<std::size_t> group;
    std::size_t groups = 0;
    std::vector<std::pair<std::size_t, std::size_t>> group_edges;
    std::vector<std::vector<std::size_t>> out_edges;    // per group, indices into group_edges
    std::vector<std::vector<std::size_t>> reversed_to;  // per from-group, sorted to-groups closing a cycle

    // Ranks.
    std::vector<std::int64_t> group_rank;
    std::vector<std::int64_t> local;  // rank inside the group
    std::vector<std::int64_t> rank;   // member rank

    // Vertices (members, then dummies) with their ranks and neighbours one rank up and down.
    std::vector<std::int64_t> vrank;
    std::vector<std::vector<std::size_t>> up, down;

    // Layers and each vertex's place in them.
    Order layers;
    std::vector<std::size_t> layer_of;
    std::vector<std::size_t> position;

    // Coordinates: x along the layer, y across.
    std::vector<float> x, y;

    PassResult result;

    std::size_t vertices() const { return vrank.size(); }
    bool is_dummy(std::size_t v) const { return v >= m; }
    bool is_reversed(std::size_t from, std::size_t to) const {
        return std::binary_search(reversed_to[from].begin(), reversed_to[from].end(), to);
    }
    std::uint64_t key_of(std::size_t v) const { return is_dummy(v) ? kDummyKey : in.keys[v]; }
    std::optional<std::size_t> enclosure_of(std::size_t v) const {
        return is_dummy(v) ? std::nullopt : in.enclosures[v];
    }
    float extent(std::size_t v) const { return is_dummy(v) ? 0.0f : in.sizes[v].first; }
    float thickness(std::size_t v) const { return is_dummy(v) ? 0.0f : in.sizes[v].second; }
    // The gap between neighbours of one layer.
    float separation(std::size_t a, std::size_t b) const {
        if (is_dummy(a) || is_dummy(b)) return 8.0f;
        const auto ea = in.enclosures[a], eb = in.enclosures[b];
        return ea && eb && *ea == *eb ? style.node_spacing
                                      : style.node_spacing + 2 * style.cluster_padding + 12;
    }
    void index_layer(const std::vector<std::size_t>& layer) {
        for (std::size_t i = 0; i < layer.size(); ++i)
            position[layer[i]] = i;
    }
};

// rank.cpp
void group_by_enclosure(PassState& s);
void break_cycles(PassState& s);
void rank_groups(PassState& s);
void rank_inside_groups(PassState& s);
void rank_members(PassState& s);
void insert_dummies(PassState& s);

// order.cpp
void build_layers(PassState& s);
void reduce_crossings(PassState& s);

// position.cpp
void place_initial_x(PassState& s);
void align_with_neighbours(PassState& s);
void straighten_longest_path(PassState& s);
void stack_layers(PassState& s);
void shift_to_origin(PassState& s);

}  // namespace quarn::mermaid::layout::layered
