// The layered pass's coordinates: x by median positioning with pushes apart, a straightened longest
// path in transposed charts, and y by stacking the layers with wider gaps at enclosure boundaries.

#include <algorithm>
#include <cmath>
#include <limits>

#include "mermaid/layout/layered/pass.hpp"

namespace quarn::mermaid::layout::layered {

namespace {

float median_of(std::vector<float>& values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Moves one layer's vertices towards the median centre of their neighbours above (or below), then
// pushes them apart to their separations, forwards and backwards.
void position_layer(PassState& s, std::size_t li, bool against_above, std::vector<float>& centres) {
    const auto& layer = s.layers[li];
    std::vector<float> want(layer.size());
    for (std::size_t i = 0; i < layer.size(); ++i) {
        const std::size_t v = layer[i];
        const auto& adjacent = against_above ? s.up[v] : s.down[v];
        float centre = s.x[v] + 0.5f * s.extent(v);
        if (!adjacent.empty()) {
            centres.clear();
            for (const std::size_t w : adjacent)
                centres.push_back(s.x[w] + 0.5f * s.extent(w));
            centre = median_of(centres);
        }
        want[i] = centre - 0.5f * s.extent(v);
    }
    auto forward = [&] {
        for (std::size_t i = 1; i < layer.size(); ++i)
            want[i] = std::max(want[i],
                               want[i - 1] + s.extent(layer[i - 1]) + s.separation(layer[i - 1], layer[i]));
    };
    auto backward = [&] {
        for (std::size_t i = layer.size(); i-- > 1;)
            want[i - 1] = std::min(want[i - 1],
                                   want[i] - s.separation(layer[i - 1], layer[i]) - s.extent(layer[i - 1]));
    };
    forward();
    backward();
    forward();
    backward();
    forward();
    for (std::size_t i = 0; i < layer.size(); ++i)
        s.x[layer[i]] = want[i];
}

}  // namespace

// Each layer packed at its separations and centred on the widest.
void place_initial_x(PassState& s) {
    s.x.assign(s.vertices(), 0.0f);
    std::vector<float> widths(s.layers.size(), 0.0f);
    float widest = 0;
    for (std::size_t li = 0; li < s.layers.size(); ++li) {
        const auto& layer = s.layers[li];
        for (std::size_t i = 1; i < layer.size(); ++i)
            s.x[layer[i]] = s.x[layer[i - 1]] + s.extent(layer[i - 1]) + s.separation(layer[i - 1], layer[i]);
        widths[li] = layer.empty() ? 0.0f : s.x[layer.back()] + s.extent(layer.back());
        widest = std::max(widest, widths[li]);
    }
    for (std::size_t li = 0; li < s.layers.size(); ++li) {
        const float shift = std::max(0.0f, 0.5f * (widest - widths[li]));
        for (const std::size_t v : s.layers[li])
            s.x[v] += shift;
    }
}

// Six passes, alternately downwards and upwards.
void align_with_neighbours(PassState& s) {
    if (s.layers.size() < 2) return;
    std::vector<float> centres;
    for (int pass = 0; pass < 6; ++pass) {
        if (pass % 2 == 0) {
            for (std::size_t li = 1; li < s.layers.size(); ++li)
                position_layer(s, li, true, centres);
        } else {
            for (std::size_t li = s.layers.size() - 1; li-- > 0;)
                position_layer(s, li, false, centres);
        }
    }
}

// In a transposed chart without enclosures, the deepest downward path is put on one centre line and
// its layers are packed again around it.
void straighten_longest_path(PassState& s) {
    const bool any_enclosure = std::any_of(s.in.enclosures.begin(), s.in.enclosures.end(),
                                           [](const auto& e) { return e.has_value(); });
    if (!s.in.straighten || any_enclosure || s.layers.empty()) return;
    std::vector<std::size_t> depth(s.vertices(), 0);
    for (std::size_t li = s.layers.size(); li-- > 0;)
        for (const std::size_t v : s.layers[li])
            for (const std::size_t w : s.down[v])
                depth[v] = std::max(depth[v], depth[w] + 1);
    auto better = [&](std::size_t candidate, std::optional<std::size_t> current) {
        if (!current) return true;
        if (depth[candidate] != depth[*current]) return depth[candidate] > depth[*current];
        return !(s.is_dummy(candidate) && !s.is_dummy(*current));
    };
    std::optional<std::size_t> start;
    for (const auto& layer : s.layers)
        for (const std::size_t v : layer)
            if (better(v, start)) start = v;
    std::vector<std::size_t> spine{*start};
    while (true) {
        std::optional<std::size_t> next;
        for (const std::size_t w : s.down[spine.back()])
            if (better(w, next)) next = w;
        if (!next) break;
        spine.push_back(*next);
    }
    if (spine.size() < 2) return;
    std::vector<float> centres;
    for (const std::size_t v : spine)
        centres.push_back(s.x[v] + 0.5f * s.extent(v));
    const float mid = median_of(centres);
    for (const std::size_t v : spine) {
        const auto& layer = s.layers[s.layer_of[v]];
        const std::size_t at = s.position[v];
        s.x[v] = mid - 0.5f * s.extent(v);
        for (std::size_t i = at; i-- > 0;)
            s.x[layer[i]] = s.x[layer[i + 1]] - s.separation(layer[i], layer[i + 1]) - s.extent(layer[i]);
        for (std::size_t i = at + 1; i < layer.size(); ++i)
            s.x[layer[i]] = s.x[layer[i - 1]] + s.extent(layer[i - 1]) + s.separation(layer[i - 1], layer[i]);
    }
}

// y: layers stacked, with wider gaps where the set of enclosing subgraphs changes; the channels
// between layers are recorded for the edge routes.
void stack_layers(PassState& s) {
    s.y.assign(s.vertices(), 0.0f);
    std::vector<std::vector<std::size_t>> enclosure_sets(s.layers.size());
    for (std::size_t li = 0; li < s.layers.size(); ++li) {
        auto& set = enclosure_sets[li];
        for (const std::size_t v : s.layers[li])
            if (const auto e = s.enclosure_of(v)) set.push_back(*e);
        std::sort(set.begin(), set.end());
        set.erase(std::unique(set.begin(), set.end()), set.end());
    }
    float top = 0;
    for (std::size_t li = 0; li < s.layers.size(); ++li) {
        float band = 0;
        for (const std::size_t v : s.layers[li])
            band = std::max(band, s.thickness(v));
        for (const std::size_t v : s.layers[li])
            s.y[v] = top + 0.5f * (band - s.thickness(v));
        top += band;
        if (li + 1 < s.layers.size()) {
            const bool boundary = enclosure_sets[li] != enclosure_sets[li + 1];
            const float gap =
                boundary ? s.style.rank_spacing + 2 * s.style.cluster_padding + 24 : s.style.rank_spacing;
            s.result.channels.push_back(top + 0.5f * gap);
            s.result.boundaries.push_back(boundary);
            top += gap;
        }
    }
}

// The members' top-left corners, the left-most at x = 0.
void shift_to_origin(PassState& s) {
    float min_x = std::numeric_limits<float>::max();
    for (std::size_t v = 0; v < s.m; ++v)
        min_x = std::min(min_x, s.x[v]);
    s.result.positions.assign(s.m, {0.0f, 0.0f});
    for (std::size_t v = 0; v < s.m; ++v)
        s.result.positions[v] = {std::fabs(min_x) > 0.01f ? s.x[v] - min_x : s.x[v], s.y[v]};
}

}  // namespace quarn::mermaid::layout::layered
