// The layered pass: groups and ranks, dummy vertices for long edges, crossing reduction by median
// sweeps, and coordinates by median positioning with pushes.

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "mermaid/layout/layered/engine.hpp"
#include "mermaid/layout/layout.hpp"

namespace quarn::mermaid::layout::layered {

namespace {

// Dummy vertices of one pass beyond this many are not created (the long edges that would need them
// take no part in ordering): a link of a hundred thousand dashes stays within it, a cycle of long
// links that pushes ranks up without end does not exhaust memory.
constexpr std::size_t kMaxDummies = 250'000;

using Order = std::vector<std::vector<std::size_t>>;

// Computes one layered pass, from member sizes and edges to top-left positions and the channels
// between layers. The phases of lay_positions run in a fixed order because each reads what earlier
// ones filled: groups, ranks, dummies, layers, order, x and then y. Members keep the indices 0 to
// m-1 and dummies are appended after them, so comparing with m tells them apart. The lambdas share
// the local vectors by reference, and position must follow each change to layers. median_of sorts
// its argument in place, needs it non-empty and takes the upper middle value, so 1, 2, 3, 4 gives
// 3.
float median_of(std::vector<float>& values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

// Each edge between two consecutive layers becomes a pair of end positions, and two edges cross
// when their upper ends and lower ends are in opposite order. The neighbours in down must lie in
// the next layer, because their positions index a tree of that layer's size.
std::uint64_t count_crossings(const Order& layers, const std::vector<std::vector<std::size_t>>& down) {
    std::vector<std::size_t> position(down.size(), 0);
    for (const auto& layer : layers)
        for (std::size_t i = 0; i < layer.size(); ++i)
            position[layer[i]] = i;
    std::uint64_t total = 0;
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    std::vector<std::uint32_t> tree;
    for (std::size_t l = 0; l + 1 < layers.size(); ++l) {
        cancellation_point();
        pairs.clear();
        for (const std::size_t v : layers[l])
            for (const std::size_t w : down[v])
                pairs.emplace_back(position[v], position[w]);
        if (pairs.size() < 2) continue;
        std::sort(pairs.begin(), pairs.end());
        // Pairs i < j with lower(j) < lower(i): counted with a Fenwick tree over the lower positions.
        const std::size_t n = layers[l + 1].size();
        // One extra entry because index 0 is unused: an update starting at 0 would add a lowest
        // bit of 0 and never advance.
        tree.assign(n + 1, 0);
        std::uint64_t seen = 0;
        for (const auto& [upper, lower] : pairs) {
            std::uint64_t not_greater = 0;
            for (std::size_t i = lower + 1; i > 0; i -= i & (~i + 1))
                not_greater += tree[i];
            // Edges meeting in one lower vertex are part of not_greater and so add nothing. Lower
            // ends 2, 0, 1 in sorted order add 0, 1 and 1, two crossings in all.
            total += seen - not_greater;
            for (std::size_t i = lower + 1; i <= n; i += i & (~i + 1))
                ++tree[i];
            ++seen;
        }
    }
    return total;
}

// keys and enclosures need one entry per member, and the edges' ends must be below the member
// count. The result has one channel and one boundary flag per gap between layers, so a single
// layer yields neither.
PassResult lay_positions(const PassInput& in, const LayoutStyle& style) {
    const std::size_t m = in.sizes.size();
    PassResult result;
    result.positions.assign(m, {0.0f, 0.0f});
    if (m == 0) return result;

    // 1. Groups by enclosure.
    std::vector<std::size_t> group(m);
    std::size_t groups = 0;
    {
        std::unordered_map<std::size_t, std::size_t> by_enclosure;
        // Groups are numbered in order of first appearance: members with enclosures 7, none, 7, 4
        // get the groups 0, 1, 0, 2.
        for (std::size_t i = 0; i < m; ++i) {
            if (!in.enclosures[i]) {
                group[i] = groups++;
            } else if (auto [it, fresh] = by_enclosure.emplace(*in.enclosures[i], groups); fresh) {
                group[i] = groups++;
            } else {
                group[i] = it->second;
            }
        }
    }

    // 2. Cycle breaking on group edges: a depth-first search marks pairs that close a cycle.
    std::vector<std::pair<std::size_t, std::size_t>> group_edges;
    // Holds indices into group_edges per source group. Edges inside one group are left to the
    // local ranks, so a group never leads to itself here.
    std::vector<std::vector<std::size_t>> out_edges(groups);
    for (const auto& e : in.edges) {
        if (group[e.from] == group[e.to]) continue;
        out_edges[group[e.from]].push_back(group_edges.size());
        group_edges.emplace_back(group[e.from], group[e.to]);
    }
    std::vector<std::vector<std::size_t>> reversed_to(groups);  // per from-group, sorted to-groups
    auto is_reversed = [&](std::size_t from, std::size_t to) {
        return std::binary_search(reversed_to[from].begin(), reversed_to[from].end(), to);
    };
    {
        std::vector<std::uint8_t> state(groups, 0);  // 0 new, 1 on path, 2 done
        // An explicit stack of group and next edge replaces recursion, so a long chain of groups
        // does not deepen the call stack.
        std::vector<std::pair<std::size_t, std::size_t>> stack;
        for (std::size_t root = 0; root < groups; ++root) {
            if (state[root] != 0) continue;
            state[root] = 1;
            stack.emplace_back(root, 0);
            while (!stack.empty()) {
                auto& [g, next] = stack.back();
                if (next == out_edges[g].size()) {
                    state[g] = 2;
                    stack.pop_back();
                    continue;
                }
                // The edge is copied and next advanced before anything is pushed: emplace_back can
                // reallocate the stack and leave g and next dangling.
                const auto [from, to] = group_edges[out_edges[g][next++]];
                // A target still on the path closes a cycle: with A to B, B to C and C to A, the
                // search from A marks C to A. A finished target closes none and is left as it is.
                if (state[to] == 1) {
                    auto& list = reversed_to[from];
                    // Inserting at the lower bound keeps the list sorted, which the binary search
                    // in is_reversed needs. Parallel edges may enter the same target twice without
                    // changing its answer.
                    list.insert(std::lower_bound(list.begin(), list.end(), to), to);
                } else if (state[to] == 0) {
                    state[to] = 1;
                    stack.emplace_back(to, 0);
                }
            }
        }
    }

    // 3. Group ranks along the (possibly reversed) group edges.
    std::vector<std::vector<std::size_t>> successors(groups);
    // Turning the marked pairs round leaves the group graph without cycles. For A to B and B to A,
    // the second is turned and both edges then ask for B below A.
    for (const auto& [from, to] : group_edges) {
        if (is_reversed(from, to))
            successors[to].push_back(from);
        else
            successors[from].push_back(to);
    }
    std::vector<std::int64_t> group_rank(groups, 0);
    // Relaxation until nothing changes gives each group its longest distance from a source: with A
    // to B, B to C and A to C, C gets rank 2. A path has fewer edges than there are groups, so
    // this many passes suffice.
    for (std::size_t pass = 0; pass < groups; ++pass) {
        bool changed = false;
        for (std::size_t g = 0; g < groups; ++g) {
            cancellation_point();
            for (const std::size_t s : successors[g])
                if (group_rank[s] < group_rank[g] + 1) {
                    group_rank[s] = group_rank[g] + 1;
                    changed = true;
                }
        }
        if (!changed) break;
    }

    // 4. Local ranks inside groups, with the edges' lengths.
    std::vector<std::int64_t> local(m, 0);
    std::vector<const MemberEdge*> inner;
    for (const auto& e : in.edges)
        if (group[e.from] == group[e.to]) inner.push_back(&e);
    // Cycles inside a group are not broken, and their ranks would rise on every pass; the limit of
    // m passes is what ends the loop for them.
    for (std::size_t pass = 0; pass < m && !inner.empty(); ++pass) {
        bool changed = false;
        for (const MemberEdge* e : inner) {
            cancellation_point();
            // A length of zero or less still moves the target down one rank.
            const std::int64_t want = local[e->from] + std::max<std::int64_t>(1, e->length);
            if (local[e->to] < want) {
                local[e->to] = want;
                changed = true;
            }
        }
        if (!changed) break;
    }

    // 5. Member ranks, then groups pushed below the members that lead into them.
    std::vector<std::int64_t> rank(m);
    // A group moves as a whole: changing its group rank shifts its members alike and keeps their
    // local distances.
    auto recompute = [&] {
        for (std::size_t i = 0; i < m; ++i)
            rank[i] = group_rank[group[i]] + local[i];
    };
    recompute();
    // Group ranks ignore how deep a group is. If an edge leaves a member of local rank 2 in a
    // group at rank 0, a lone target at rank 1 has to move to 3. Reversed pairs are skipped, since
    // following them would push the groups of a cycle down in turn.
    for (std::size_t pass = 0; pass < groups + 2; ++pass) {
        bool changed = false;
        for (const auto& e : in.edges) {
            cancellation_point();
            const std::size_t gf = group[e.from], gt = group[e.to];
            if (gf == gt || is_reversed(gf, gt)) continue;
            // Solved for the group rank that puts the target member one rank below the source.
            // Edge lengths count inside groups only.
            const std::int64_t want = rank[e.from] - local[e.to] + 1;
            if (group_rank[gt] < want) {
                group_rank[gt] = want;
                changed = true;
            }
        }
        if (!changed) break;
        recompute();
    }

    // 6. Dummy vertices for edges spanning more than one rank.
    std::vector<std::int64_t> vrank(rank.begin(), rank.end());
    std::vector<std::vector<std::size_t>> up(m), down(m);
    std::size_t dummies = 0;
    for (const auto& e : in.edges) {
        if (rank[e.from] == rank[e.to]) continue;
        std::size_t upper = e.from, lower = e.to;
        // up and down follow the ranks and not the edge's direction, so an edge that runs upwards
        // is linked from its higher end as well.
        if (rank[upper] > rank[lower]) std::swap(upper, lower);
        const std::int64_t span = rank[lower] - rank[upper] - 1;
        // A skipped edge leaves no links at all, but later edges that still fit under the limit
        // are added, and edges between adjacent ranks need no dummy.
        if (span > 0 && dummies + static_cast<std::size_t>(span) > kMaxDummies) continue;
        std::size_t prev = upper;
        // An edge from rank 1 to rank 4 gets dummies at ranks 2 and 3, so each link joins
        // neighbouring ranks, as the crossing count and the sweeps require.
        for (std::int64_t r = rank[upper] + 1; r < rank[lower]; ++r) {
            const std::size_t d = vrank.size();
            vrank.push_back(r);
            // up and down grow together with vrank, so the index d is valid in all three before
            // the links are written.
            up.emplace_back();
            down.emplace_back();
            down[prev].push_back(d);
            up[d].push_back(prev);
            prev = d;
            ++dummies;
        }
        down[prev].push_back(lower);
        up[lower].push_back(prev);
    }
    // The vertex set is final from here on; the vectors below are sized by n.
    const std::size_t n = vrank.size();
    auto is_dummy = [m](std::size_t v) { return v >= m; };
    // keys and enclosures cover members only, so the dummy test has to come before the lookup.
    auto key_of = [&](std::size_t v) { return is_dummy(v) ? kDummyKey : in.keys[v]; };
    auto enclosure_of = [&](std::size_t v) -> std::optional<std::size_t> {
        return is_dummy(v) ? std::nullopt : in.enclosures[v];
    };

    // 7. Layers by distinct rank, sorted by cluster key.
    std::vector<std::int64_t> distinct(vrank);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    Order layers(distinct.size());
    std::vector<std::size_t> layer_of(n);
    for (std::size_t v = 0; v < n; ++v) {
        // Looking ranks up among the distinct ones closes gaps in the numbering: ranks 0, 1 and 4
        // become layers 0, 1 and 2.
        layer_of[v] = static_cast<std::size_t>(std::lower_bound(distinct.begin(), distinct.end(), vrank[v]) -
                                               distinct.begin());
        layers[layer_of[v]].push_back(v);
    }
    // The sort is stable, so vertices with equal keys stay in index order. Dummies come before
    // members keyed kNoClusterKey or kClusterMemberKey, whose values are greater.
    for (auto& layer : layers)
        std::stable_sort(layer.begin(), layer.end(),
                         [&](std::size_t a, std::size_t b) { return key_of(a) < key_of(b); });

    // 8. Crossing reduction: median sweeps, blocks of one enclosure kept together.
    std::vector<std::size_t> position(n);
    auto index_layer = [&](const std::vector<std::size_t>& layer) {
        for (std::size_t i = 0; i < layer.size(); ++i)
            position[layer[i]] = i;
    };
    for (const auto& layer : layers)
        index_layer(layer);
    Order best = layers;
    std::uint64_t best_count = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::int64_t> key(n);
    std::vector<std::int64_t> neighbour_positions;
    // Reads the positions of the adjacent layer, which must be current, and rewrites the order and
    // positions of layer li alone.
    auto reorder = [&](std::size_t li, bool against_above) {
        auto& layer = layers[li];
        for (std::size_t i = 0; i < layer.size(); ++i) {
            cancellation_point();
            const std::size_t v = layer[i];
            const auto& adjacent = against_above ? up[v] : down[v];
            // With no neighbours on that side there is no median, so the current index serves as
            // the key.
            if (adjacent.empty()) {
                key[v] = static_cast<std::int64_t>(i);
                continue;
            }
            neighbour_positions.clear();
            for (const std::size_t w : adjacent)
                neighbour_positions.push_back(static_cast<std::int64_t>(position[w]));
            std::sort(neighbour_positions.begin(), neighbour_positions.end());
            // For an even number of neighbours this is the upper middle one: positions 1 and 4
            // give 4.
            key[v] = neighbour_positions[neighbour_positions.size() / 2];
        }
        std::vector<std::vector<std::size_t>> blocks;
        std::unordered_map<std::size_t, std::size_t> block_of;
        for (const std::size_t v : layer) {
            const auto enc = enclosure_of(v);
            if (!enc) {
                // A vertex without an enclosure is a block by itself. It can move between other
                // blocks but cannot split the members of an enclosure.
                blocks.push_back({v});
            } else if (auto [it, fresh] = block_of.emplace(*enc, blocks.size()); fresh) {
                blocks.push_back({v});
            } else {
                blocks[it->second].push_back(v);
            }
        }
        for (auto& block : blocks)
            std::sort(block.begin(), block.end(), [&](std::size_t a, std::size_t b) {
                return key[a] != key[b] ? key[a] < key[b] : a < b;
            });
        std::vector<std::pair<std::int64_t, std::size_t>> block_keys(blocks.size());
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            std::int64_t greatest = std::numeric_limits<std::int64_t>::min();
            for (const std::size_t v : blocks[b])
                greatest = std::max(greatest, key[v]);
            // The greatest key decides a block's place and its front vertex breaks ties. Blocks
            // with greatest keys 5 and 3 therefore swap if the first stood on the left.
            block_keys[b] = {greatest, blocks[b].front()};
        }
        std::vector<std::size_t> block_order(blocks.size());
        for (std::size_t b = 0; b < blocks.size(); ++b)
            block_order[b] = b;
        std::sort(block_order.begin(), block_order.end(),
                  [&](std::size_t a, std::size_t b) { return block_keys[a] < block_keys[b]; });
        // The blocks hold their own copies of the vertex indices, so the layer can be emptied and
        // refilled from them.
        layer.clear();
        for (const std::size_t b : block_order)
            layer.insert(layer.end(), blocks[b].begin(), blocks[b].end());
        index_layer(layer);
    };
    if (layers.size() > 1) {
        // Downward sweeps leave layer 0 as it is and upward ones the last layer, since these have
        // no reference layer on that side.
        for (int sweep = 0; sweep < 16; ++sweep) {
            if (sweep % 2 == 0) {
                for (std::size_t li = 1; li < layers.size(); ++li)
                    reorder(li, true);
            } else {
                for (std::size_t li = layers.size() - 1; li-- > 0;)
                    reorder(li, false);
            }
            const std::uint64_t crossings = count_crossings(layers, down);
            // Only a strictly lower count replaces best, so the earliest of equal sweeps is kept.
            if (crossings < best_count) {
                best_count = crossings;
                best = layers;
            }
        }
        layers = std::move(best);
        // position still reflects the last sweep, and the straightening below uses it to find a
        // vertex within its layer.
        for (const auto& layer : layers)
            index_layer(layer);
    }

    // 10. Separation between neighbours of one layer.
    const float sep_same = style.node_spacing;
    // Also used between two members that are both outside any enclosure. With a node spacing of 50
    // and a cluster padding of 10 it comes to 82.
    const float sep_other = style.node_spacing + 2 * style.cluster_padding + 12;
    auto separation = [&](std::size_t a, std::size_t b) {
        if (is_dummy(a) || is_dummy(b)) return 8.0f;
        const auto ea = in.enclosures[a], eb = in.enclosures[b];
        return ea && eb && *ea == *eb ? sep_same : sep_other;
    };
    // Dummies have no size of their own; they take room in a layer only through their separation.
    auto extent = [&](std::size_t v) { return is_dummy(v) ? 0.0f : in.sizes[v].first; };
    auto thickness = [&](std::size_t v) { return is_dummy(v) ? 0.0f : in.sizes[v].second; };

    // 11. Initial x, each layer centred on the widest.
    std::vector<float> x(n, 0.0f);
    std::vector<float> widths(layers.size(), 0.0f);
    float widest = 0;
    for (std::size_t li = 0; li < layers.size(); ++li) {
        const auto& layer = layers[li];
        // The first vertex of each layer stays at 0 and the others follow from left to right, so
        // the last one's right edge is the layer's width.
        for (std::size_t i = 1; i < layer.size(); ++i)
            x[layer[i]] = x[layer[i - 1]] + extent(layer[i - 1]) + separation(layer[i - 1], layer[i]);
        widths[li] = layer.empty() ? 0.0f : x[layer.back()] + extent(layer.back());
        widest = std::max(widest, widths[li]);
    }
    for (std::size_t li = 0; li < layers.size(); ++li) {
        // Half the difference centres the layer: 60 wide under a widest of 100, it moves right by
        // 20.
        const float shift = std::max(0.0f, 0.5f * (widest - widths[li]));
        for (const std::size_t v : layers[li])
            x[v] += shift;
    }

    // 12. Six positioning passes: median of the neighbours' centres, then pushes apart.
    std::vector<float> centres;
    // Computes the wanted left edges apart from x and writes them back at the end. The order
    // within the layer stays fixed; only the distances change.
    auto position_layer = [&](std::size_t li, bool against_above) {
        const auto& layer = layers[li];
        std::vector<float> want(layer.size());
        for (std::size_t i = 0; i < layer.size(); ++i) {
            const std::size_t v = layer[i];
            const auto& adjacent = against_above ? up[v] : down[v];
            // A vertex without neighbours on the chosen side aims for its present centre.
            float centre = x[v] + 0.5f * extent(v);
            if (!adjacent.empty()) {
                centres.clear();
                for (const std::size_t w : adjacent)
                    centres.push_back(x[w] + 0.5f * extent(w));
                centre = median_of(centres);
            }
            want[i] = centre - 0.5f * extent(v);
        }
        // Each vertex is pushed right until it clears the one before it. Two vertices that both
        // want 0, with an extent of 40 and a separation of 50, end at 0 and 90.
        auto forward = [&] {
            for (std::size_t i = 1; i < layer.size(); ++i)
                want[i] = std::max(want[i],
                                   want[i - 1] + extent(layer[i - 1]) + separation(layer[i - 1], layer[i]));
        };
        // The mirror of forward, from the right end to the left. The condition i-- > 1 makes the
        // pair 0 and 1 the last one and skips layers of fewer than two vertices.
        auto backward = [&] {
            for (std::size_t i = layer.size(); i-- > 1;)
                want[i - 1] = std::min(want[i - 1],
                                       want[i] - separation(layer[i - 1], layer[i]) - extent(layer[i - 1]));
        };
        forward();
        backward();
        forward();
        backward();
        // Ending with a forward push means the separations hold in the values written to x.
        forward();
        for (std::size_t i = 0; i < layer.size(); ++i)
            x[layer[i]] = want[i];
    };
    if (layers.size() > 1) {
        for (int pass = 0; pass < 6; ++pass) {
            if (pass % 2 == 0) {
                // Layers are handled in sequence, so each one aligns with the already moved layer
                // above and a shift can travel through the whole chart in one pass.
                for (std::size_t li = 1; li < layers.size(); ++li)
                    position_layer(li, true);
            } else {
                for (std::size_t li = layers.size() - 1; li-- > 0;)
                    position_layer(li, false);
            }
        }
    }

    // 13. Straightening of the longest path in a transposed chart without enclosures.
    const bool any_enclosure =
        std::any_of(in.enclosures.begin(), in.enclosures.end(), [](const auto& e) { return e.has_value(); });
    if (in.straighten && !any_enclosure && !layers.empty()) {
        std::vector<std::size_t> depth(n, 0);
        // Working from the bottom layer upwards, the depths of all lower neighbours are final when
        // a vertex reads them. Depth counts links, so a long edge adds one for each dummy on its
        // way.
        for (std::size_t li = layers.size(); li-- > 0;)
            for (const std::size_t v : layers[li])
                for (const std::size_t w : down[v])
                    depth[v] = std::max(depth[v], depth[w] + 1);
        // Greater depth wins. At equal depth a dummy does not replace a member; otherwise the
        // later candidate replaces the current one.
        auto better = [&](std::size_t candidate, std::optional<std::size_t> current) {
            if (!current) return true;
            if (depth[candidate] != depth[*current]) return depth[candidate] > depth[*current];
            return !(is_dummy(candidate) && !is_dummy(*current));
        };
        std::optional<std::size_t> start;
        for (const auto& layer : layers)
            for (const std::size_t v : layer)
                if (better(v, start)) start = v;
        // start has a value here: there is at least one layer, each layer holds a vertex, and the
        // first vertex tested is accepted.
        std::vector<std::size_t> spine{*start};
        // Each step goes down one layer, so the walk ends at a vertex without lower neighbours.
        while (true) {
            std::optional<std::size_t> next;
            for (const std::size_t w : down[spine.back()])
                if (better(w, next)) next = w;
            if (!next) break;
            spine.push_back(*next);
        }
        if (spine.size() >= 2) {
            centres.clear();
            for (const std::size_t s : spine)
                centres.push_back(x[s] + 0.5f * extent(s));
            const float mid = median_of(centres);
            // The spine has one vertex in each layer it passes, so a layer is packed again at most
            // once, and layers beyond its ends keep their x.
            for (const std::size_t s : spine) {
                const auto& layer = layers[layer_of[s]];
                const std::size_t at = position[s];
                // The spine vertex is fixed first and the rest of its layer is packed outwards
                // from it at the exact separations. With mid at 100 and an extent of 40 it starts
                // at 80. Vertices to its left may get a negative x, which the final shift takes
                // out.
                x[s] = mid - 0.5f * extent(s);
                for (std::size_t i = at; i-- > 0;)
                    x[layer[i]] = x[layer[i + 1]] - separation(layer[i], layer[i + 1]) - extent(layer[i]);
                for (std::size_t i = at + 1; i < layer.size(); ++i)
                    x[layer[i]] = x[layer[i - 1]] + extent(layer[i - 1]) + separation(layer[i - 1], layer[i]);
            }
        }
    }

    // 14. y: layers stacked, wider gaps where the set of enclosing subgraphs changes.
    std::vector<float> y(n, 0.0f);
    std::vector<std::vector<std::size_t>> enclosure_sets(layers.size());
    for (std::size_t li = 0; li < layers.size(); ++li) {
        auto& set = enclosure_sets[li];
        for (const std::size_t v : layers[li])
            if (const auto e = enclosure_of(v)) set.push_back(*e);
        // Sorted and without duplicates, the lists can be compared as sets. Dummies add nothing,
        // so a layer made of dummies alone has an empty set.
        std::sort(set.begin(), set.end());
        set.erase(std::unique(set.begin(), set.end()), set.end());
    }
    float top = 0;
    for (std::size_t li = 0; li < layers.size(); ++li) {
        float band = 0;
        for (const std::size_t v : layers[li])
            band = std::max(band, thickness(v));
        // Thinner vertices are centred in the band: with a band of 40, a thickness of 20 starts 10
        // below the top.
        for (const std::size_t v : layers[li])
            y[v] = top + 0.5f * (band - thickness(v));
        top += band;
        if (li + 1 < layers.size()) {
            const bool boundary = enclosure_sets[li] != enclosure_sets[li + 1];
            // With a rank spacing of 50 and a cluster padding of 10, the gap is 94 at a boundary
            // and 50 elsewhere.
            const float gap =
                boundary ? style.rank_spacing + 2 * style.cluster_padding + 24 : style.rank_spacing;
            // The channel runs through the middle of the gap and must be taken before top moves
            // on: a top of 40 and a gap of 50 give 65.
            result.channels.push_back(top + 0.5f * gap);
            result.boundaries.push_back(boundary);
            top += gap;
        }
    }

    // 15. Left edge at 0.
    float min_x = std::numeric_limits<float>::max();
    // Dummies are left out, so a long edge lying further left than every member does not shift the
    // result.
    for (std::size_t v = 0; v < m; ++v)
        min_x = std::min(min_x, x[v]);
    for (std::size_t v = 0; v < m; ++v) {
        // An offset of at most 0.01 is left in place. y needs no shift because stacking starts at
        // 0.
        result.positions[v] = {std::fabs(min_x) > 0.01f ? x[v] - min_x : x[v], y[v]};
    }
    return result;
}

}  // namespace quarn::mermaid::layout::layered
