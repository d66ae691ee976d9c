// The layered pass's ordering: layers by rank sorted by cluster key, then crossing reduction by median
// sweeps that keep the vertices of one enclosure together, counted with a Fenwick tree.

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "mermaid/layout/layered/pass.hpp"
#include "mermaid/layout/layout.hpp"

namespace quarn::mermaid::layout::layered {

// Turns ranked vertices into ordered layers and permutes each layer to lower the number of edge
// crossings. build_layers groups the vertices by rank, then reduce_crossings sweeps over the
// layers with Sweep, scores each round with count_crossings and keeps the best order seen. The
// shared state is position: a layer's sort keys come from the positions in its neighbour layer, so
// a layer has to be re-indexed as soon as its order changes. Ranks and the up and down links must
// be complete, dummies included, before build_layers runs.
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
        // Sorting by upper and then lower position puts edges that share an upper vertex in
        // ascending lower order, so they do not count as crossing each other.
        std::sort(pairs.begin(), pairs.end());
        // Pairs i < j with lower(j) < lower(i): counted with a Fenwick tree over the lower positions.
        const std::size_t n = layers[l + 1].size();
        tree.assign(n + 1, 0);
        std::uint64_t seen = 0;
        for (const auto& [upper, lower] : pairs) {
            std::uint64_t not_greater = 0;
            // The tree is 1-based, hence lower + 1. The expression i & (~i + 1) isolates the
            // lowest set bit, so a query from 6 reads entries 6 and 4.
            for (std::size_t i = lower + 1; i > 0; i -= i & (~i + 1))
                not_greater += tree[i];
            // Earlier edges with a strictly greater lower end cross this one; equal ends land in
            // not_greater and do not. For the pairs (0,1) and (1,0), the second finds seen = 1 and
            // not_greater = 0, which adds one crossing.
            total += seen - not_greater;
            for (std::size_t i = lower + 1; i <= n; i += i & (~i + 1))
                ++tree[i];
            ++seen;
        }
    }
    return total;
}

// One layer per distinct rank, its vertices sorted by cluster key.
void build_layers(PassState& s) {
    const std::size_t n = s.vertices();
    std::vector<std::int64_t> distinct(s.vrank);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    s.layers.assign(distinct.size(), {});
    s.layer_of.assign(n, 0);
    for (std::size_t v = 0; v < n; ++v) {
        // Ranks are compressed to consecutive layer numbers, so ranks 0, 2 and 5 become layers 0,
        // 1 and 2 and no layer is empty.
        s.layer_of[v] = static_cast<std::size_t>(
            std::lower_bound(distinct.begin(), distinct.end(), s.vrank[v]) - distinct.begin());
        s.layers[s.layer_of[v]].push_back(v);
    }
    for (auto& layer : s.layers)
        std::stable_sort(layer.begin(), layer.end(),
                         [&](std::size_t a, std::size_t b) { return s.key_of(a) < s.key_of(b); });
    s.position.assign(n, 0);
    for (const auto& layer : s.layers)
        s.index_layer(layer);
}

namespace {

// Sorts one layer by the median position of each vertex's neighbours in the layer above (or below),
// moving the blocks of one enclosure as wholes.
class Sweep {
public:
    // The keys are indexed by vertex, dummies included, and are rewritten for a layer each time it
    // is reordered.
    explicit Sweep(PassState& s) : s_(s), key_(s.vertices()) {}

    void reorder(std::size_t li, bool against_above) {
        auto& layer = s_.layers[li];
        for (std::size_t i = 0; i < layer.size(); ++i) {
            cancellation_point();
            const std::size_t v = layer[i];
            const auto& adjacent = against_above ? s_.up[v] : s_.down[v];
            // A vertex without neighbours on the reference side uses its present index as its key,
            // which tends to hold it near its place.
            if (adjacent.empty()) {
                key_[v] = static_cast<std::int64_t>(i);
                continue;
            }
            neighbour_positions_.clear();
            for (const std::size_t w : adjacent)
                neighbour_positions_.push_back(static_cast<std::int64_t>(s_.position[w]));
            std::sort(neighbour_positions_.begin(), neighbour_positions_.end());
            key_[v] = neighbour_positions_[neighbour_positions_.size() / 2];
        }
        std::vector<std::vector<std::size_t>> blocks;
        std::unordered_map<std::size_t, std::size_t> block_of;
        for (const std::size_t v : layer) {
            const auto enc = s_.enclosure_of(v);
            if (!enc) {
                blocks.push_back({v});
            } else if (auto [it, fresh] = block_of.emplace(*enc, blocks.size()); fresh) {
                blocks.push_back({v});
            } else {
                blocks[it->second].push_back(v);
            }
        }
        for (auto& block : blocks)
            std::sort(block.begin(), block.end(), [&](std::size_t a, std::size_t b) {
                // The vertex index breaks ties, so the result does not depend on how std::sort
                // treats equal elements.
                return key_[a] != key_[b] ? key_[a] < key_[b] : a < b;
            });
        std::vector<std::pair<std::int64_t, std::size_t>> block_keys(blocks.size());
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            std::int64_t greatest = std::numeric_limits<std::int64_t>::min();
            for (const std::size_t v : blocks[b])
                greatest = std::max(greatest, key_[v]);
            // A block is placed by its greatest key: one with keys 1 and 5 goes after a lone
            // vertex with key 3. Blocks share no vertex, so the front vertex settles every tie.
            block_keys[b] = {greatest, blocks[b].front()};
        }
        std::vector<std::size_t> block_order(blocks.size());
        for (std::size_t b = 0; b < blocks.size(); ++b)
            block_order[b] = b;
        std::sort(block_order.begin(), block_order.end(),
                  [&](std::size_t a, std::size_t b) { return block_keys[a] < block_keys[b]; });
        layer.clear();
        for (const std::size_t b : block_order)
            layer.insert(layer.end(), blocks[b].begin(), blocks[b].end());
        s_.index_layer(layer);
    }

private:
    PassState& s_;
    std::vector<std::int64_t> key_;
    std::vector<std::int64_t> neighbour_positions_;
};

}  // namespace

// 16 sweeps, alternately downwards and upwards; the order with the fewest crossings wins.
void reduce_crossings(PassState& s) {
    if (s.layers.size() < 2) return;
    Sweep sweep(s);
    Order best = s.layers;
    // The first round's count falls below this maximum, so best then holds a swept order and not
    // the starting one.
    std::uint64_t best_count = std::numeric_limits<std::uint64_t>::max();
    for (int round = 0; round < 16; ++round) {
        if (round % 2 == 0) {
            for (std::size_t li = 1; li < s.layers.size(); ++li)
                sweep.reorder(li, true);
        } else {
            for (std::size_t li = s.layers.size() - 1; li-- > 0;)
                sweep.reorder(li, false);
        }
        const std::uint64_t crossings = count_crossings(s.layers, s.down);
        // The strict comparison keeps the earliest of several equally good rounds.
        if (crossings < best_count) {
            best_count = crossings;
            best = s.layers;
        }
    }
    // The last round need not be the best, so position may describe another order until the layers
    // are indexed again. layer_of stays valid because vertices move only within their layer.
    s.layers = std::move(best);
    for (const auto& layer : s.layers)
        s.index_layer(layer);
}

}  // namespace quarn::mermaid::layout::layered
