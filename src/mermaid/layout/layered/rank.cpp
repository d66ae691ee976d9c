// The layered pass's ranking: groups by enclosure, cycles broken between groups, group ranks, ranks
// inside each group with the edges' lengths, and dummy vertices for edges spanning several ranks.

#include <algorithm>
#include <unordered_map>

#include "mermaid/layout/layered/pass.hpp"
#include "mermaid/layout/layout.hpp"

namespace quarn::mermaid::layout::layered {

namespace {

// Dummy vertices of one pass beyond this many are not created (the long edges that would need them
// take no part in ordering): a link of a hundred thousand dashes stays within it, a cycle of long
// links that pushes ranks up without end does not exhaust memory.
constexpr std::size_t kMaxDummies = 250'000;

}  // namespace

void group_by_enclosure(PassState& s) {
    s.group.assign(s.m, 0);
    s.groups = 0;
    std::unordered_map<std::size_t, std::size_t> by_enclosure;
    for (std::size_t i = 0; i < s.m; ++i) {
        if (!s.in.enclosures[i]) {
            s.group[i] = s.groups++;
        } else if (auto [it, fresh] = by_enclosure.emplace(*s.in.enclosures[i], s.groups); fresh) {
            s.group[i] = s.groups++;
        } else {
            s.group[i] = it->second;
        }
    }
}

// A depth-first search over the group edges marks the pairs that close a cycle.
void break_cycles(PassState& s) {
    s.out_edges.assign(s.groups, {});
    s.group_edges.clear();
    for (const auto& e : s.in.edges) {
        if (s.group[e.from] == s.group[e.to]) continue;
        s.out_edges[s.group[e.from]].push_back(s.group_edges.size());
        s.group_edges.emplace_back(s.group[e.from], s.group[e.to]);
    }
    s.reversed_to.assign(s.groups, {});
    std::vector<std::uint8_t> state(s.groups, 0);  // 0 new, 1 on path, 2 done
    std::vector<std::pair<std::size_t, std::size_t>> stack;
    for (std::size_t root = 0; root < s.groups; ++root) {
        if (state[root] != 0) continue;
        state[root] = 1;
        stack.emplace_back(root, 0);
        while (!stack.empty()) {
            auto& [g, next] = stack.back();
            if (next == s.out_edges[g].size()) {
                state[g] = 2;
                stack.pop_back();
                continue;
            }
            const auto [from, to] = s.group_edges[s.out_edges[g][next++]];
            if (state[to] == 1) {
                auto& list = s.reversed_to[from];
                list.insert(std::lower_bound(list.begin(), list.end(), to), to);
            } else if (state[to] == 0) {
                state[to] = 1;
                stack.emplace_back(to, 0);
            }
        }
    }
}

// Longest-path ranks along the group edges, the reversed ones turned round.
void rank_groups(PassState& s) {
    std::vector<std::vector<std::size_t>> successors(s.groups);
    for (const auto& [from, to] : s.group_edges) {
        if (s.is_reversed(from, to))
            successors[to].push_back(from);
        else
            successors[from].push_back(to);
    }
    s.group_rank.assign(s.groups, 0);
    for (std::size_t pass = 0; pass < s.groups; ++pass) {
        bool changed = false;
        for (std::size_t g = 0; g < s.groups; ++g) {
            cancellation_point();
            for (const std::size_t next : successors[g])
                if (s.group_rank[next] < s.group_rank[g] + 1) {
                    s.group_rank[next] = s.group_rank[g] + 1;
                    changed = true;
                }
        }
        if (!changed) break;
    }
}

void rank_inside_groups(PassState& s) {
    s.local.assign(s.m, 0);
    std::vector<const MemberEdge*> inner;
    for (const auto& e : s.in.edges)
        if (s.group[e.from] == s.group[e.to]) inner.push_back(&e);
    for (std::size_t pass = 0; pass < s.m && !inner.empty(); ++pass) {
        bool changed = false;
        for (const MemberEdge* e : inner) {
            cancellation_point();
            const std::int64_t want = s.local[e->from] + std::max<std::int64_t>(1, e->length);
            if (s.local[e->to] < want) {
                s.local[e->to] = want;
                changed = true;
            }
        }
        if (!changed) break;
    }
}

// Member ranks, with each group pushed below the members that lead into it.
void rank_members(PassState& s) {
    s.rank.assign(s.m, 0);
    auto recompute = [&] {
        for (std::size_t i = 0; i < s.m; ++i)
            s.rank[i] = s.group_rank[s.group[i]] + s.local[i];
    };
    recompute();
    for (std::size_t pass = 0; pass < s.groups + 2; ++pass) {
        bool changed = false;
        for (const auto& e : s.in.edges) {
            cancellation_point();
            const std::size_t gf = s.group[e.from], gt = s.group[e.to];
            if (gf == gt || s.is_reversed(gf, gt)) continue;
            const std::int64_t want = s.rank[e.from] - s.local[e.to] + 1;
            if (s.group_rank[gt] < want) {
                s.group_rank[gt] = want;
                changed = true;
            }
        }
        if (!changed) break;
        recompute();
    }
}

void insert_dummies(PassState& s) {
    s.vrank.assign(s.rank.begin(), s.rank.end());
    s.up.assign(s.m, {});
    s.down.assign(s.m, {});
    std::size_t dummies = 0;
    for (const auto& e : s.in.edges) {
        if (s.rank[e.from] == s.rank[e.to]) continue;
        std::size_t upper = e.from, lower = e.to;
        if (s.rank[upper] > s.rank[lower]) std::swap(upper, lower);
        const std::int64_t span = s.rank[lower] - s.rank[upper] - 1;
        if (span > 0 && dummies + static_cast<std::size_t>(span) > kMaxDummies) continue;
        std::size_t prev = upper;
        for (std::int64_t r = s.rank[upper] + 1; r < s.rank[lower]; ++r) {
            const std::size_t d = s.vrank.size();
            s.vrank.push_back(r);
            s.up.emplace_back();
            s.down.emplace_back();
            s.down[prev].push_back(d);
            s.up[d].push_back(prev);
            prev = d;
            ++dummies;
        }
        s.down[prev].push_back(lower);
        s.up[lower].push_back(prev);
    }
}

}  // namespace quarn::mermaid::layout::layered
