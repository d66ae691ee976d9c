#pragma once
// The layered engine: node sizes, extracted clusters laid out bottom-up, the layered pass that ranks,
// orders and positions one set of members, and the routed output. It always works top to bottom; the
// direction transforms come afterwards.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mermaid/layout/layout.hpp"
#include "mermaid/model/diagram.hpp"
#include "mermaid/output/layout.hpp"

namespace quarn::mermaid::layout::layered {

struct Member {
    bool cluster = false;
    std::size_t index = 0;  // node index, or subgraph index for a cluster
    bool operator==(const Member&) const = default;
};

struct MemberEdge {
    std::size_t from = 0;
    std::size_t to = 0;
    std::int32_t length = 1;
    std::int64_t edge = -1;  // model edge index, -1 for chain edges
};

struct Rect {
    float x = 0, y = 0, w = 0, h = 0;
};

struct Extract {
    struct Placed {
        Member member;
        float x = 0, y = 0;
    };
    std::vector<Placed> members;
    std::vector<std::pair<std::size_t, Rect>> frames;
    float width = 0, height = 0;
};

inline constexpr std::uint64_t kDummyKey = std::numeric_limits<std::uint64_t>::max() - 2;
inline constexpr std::uint64_t kNoClusterKey = std::numeric_limits<std::uint64_t>::max() - 1;
inline constexpr std::uint64_t kClusterMemberKey = std::numeric_limits<std::uint64_t>::max();

// One run of the layered pass: members' sizes as (extent along the layer, thickness across it).
struct PassInput {
    std::vector<std::pair<float, float>> sizes;
    std::vector<MemberEdge> edges;
    std::vector<std::uint64_t> keys;
    std::vector<std::optional<std::size_t>> enclosures;
    bool straighten = false;  // a transposed chart: straighten the longest path when nothing is enclosed
};

struct PassResult {
    std::vector<std::pair<float, float>> positions;  // top-left per member
    std::vector<float> channels;
    std::vector<bool> boundaries;
};

// Ranks, orders (16 sweeps) and positions (6 passes) the members, phase by phase (pass.hpp).
PassResult lay_positions(const PassInput& in, const LayoutStyle& style);

// Crossings between consecutive layers of a layered graph given as per-layer vertex orders and the
// downward neighbours of every vertex.
std::uint64_t count_crossings(const std::vector<std::vector<std::size_t>>& layers,
                              const std::vector<std::vector<std::size_t>>& down);

// Half-circle hops of radius 6 where a horizontal run of one line crosses a vertical run of another.
void add_hops(std::vector<std::vector<output::Point>>& lines);
// Corners sharper than a few degrees become short quadratic curves of radius up to 6.
std::vector<output::Point> round_corners(const std::vector<output::Point>& line);

class Engine {
public:
    Engine(const model::Flowchart& chart, const LayoutStyle& style, const output::TextMeasurer& measurer);

    output::DiagramLayout run();

    std::vector<std::size_t> descendants(std::size_t s) const;
    std::optional<std::size_t> subgraph_of(std::string_view id) const;
    std::optional<std::size_t> anchor_of(std::string_view id) const;
    std::optional<std::size_t> represent(const std::vector<Member>& members, std::size_t node) const;
    std::vector<MemberEdge> member_edges(const std::vector<Member>& members) const;
    model::Direction cluster_direction(std::size_t s) const;
    std::pair<float, float> display_size(std::size_t node) const;

private:
    friend class Router;

    std::pair<float, float> member_size(const Member& m) const;
    std::vector<std::uint64_t> member_cluster_keys(const std::vector<Member>& members) const;
    std::vector<std::optional<std::size_t>> member_enclosures(const std::vector<Member>& members,
                                                              std::optional<std::size_t> stop) const;
    PassResult pass(const std::vector<Member>& members, std::vector<MemberEdge> edges, bool swapped,
                    std::optional<std::size_t> stop);
    std::vector<std::size_t> extracted_clusters();
    void lay_cluster(std::size_t v);
    void lay_top_level();
    std::vector<Member> scope_members(std::optional<std::size_t> scope) const;
    bool lies_within(std::size_t s, std::size_t ancestor) const;
    std::optional<std::size_t> nearest_extracted(std::optional<std::size_t> s) const;
    void place_member(const Member& m, float x, float y);
    Rect frame_around(float min_x, float min_y, float max_x, float max_y) const;
    output::DiagramLayout output();

    const model::Flowchart& chart_;
    LayoutStyle style_;
    const output::TextMeasurer& measurer_;
    bool transposed_ = false;
    bool stacked_ = false;
    std::unordered_map<std::string, std::size_t> node_index_;
    std::unordered_map<std::string, std::size_t> subgraph_index_;
    std::vector<std::pair<float, float>> sizes_;
    std::vector<std::pair<float, float>> positions_;
    std::vector<std::optional<std::size_t>> parent_;
    std::vector<std::vector<std::size_t>> children_;
    std::vector<std::vector<std::size_t>> descendants_;
    std::vector<std::optional<Rect>> frames_;
    std::map<std::size_t, Extract> extracts_;
    std::vector<float> channels_;
    std::vector<bool> boundaries_;
};

output::DiagramLayout layout_flowchart(const model::Flowchart& chart, const LayoutStyle& style,
                                       const output::TextMeasurer& measurer);

}  // namespace quarn::mermaid::layout::layered
