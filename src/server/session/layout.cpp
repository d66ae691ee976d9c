/*
 * Walks and rewrites the binary tree that says how a tab is divided between terminals. The
 * functions that take a tree recurse alike: a leaf is handled on the spot, anything else is read
 * as a split whose `first` child comes before `second`. Replacing edits the caller's tree in
 * place, pruning consumes its argument and returns what is left, and the fallback is built from a
 * list of sessions alone.
 */
#include "server/session/layout.hpp"

#include <algorithm>

namespace quarn::server::session {

using core::TerminalLayoutDirection;

void collect_layout_sessions(const TerminalLayout& layout, std::vector<SessionId>& out) {
    if (const auto* leaf = std::get_if<TerminalLayout::Terminal>(&layout)) {
        out.push_back(leaf->session_id);
        return;
    }
    const auto& split = std::get<TerminalLayout::Split>(layout);
    collect_layout_sessions(*split.first, out);
    collect_layout_sessions(*split.second, out);
}

bool layout_contains_session(const TerminalLayout& layout, const SessionId& id) {
    if (const auto* leaf = std::get_if<TerminalLayout::Terminal>(&layout)) return leaf->session_id == id;
    const auto& split = std::get<TerminalLayout::Split>(layout);
    return layout_contains_session(*split.first, id) || layout_contains_session(*split.second, id);
}

bool replace_terminal_leaf(TerminalLayout& layout, const SessionId& target, const SessionId& new_id,
                           TabSplitPlacement placement) {
    if (auto* leaf = std::get_if<TerminalLayout::Terminal>(&layout)) {
        if (leaf->session_id != target) return false;
        // Both leaves are built before `layout` is assigned, since the assignment destroys the
        // leaf that `leaf` points to. Top, for example, gives a vertical split with the new
        // session first; Right gives a horizontal one with the new session second.
        const TerminalLayout old_leaf{TerminalLayout::Terminal{target}};
        const TerminalLayout new_leaf{TerminalLayout::Terminal{new_id}};
        const bool horizontal = placement == TabSplitPlacement::Left || placement == TabSplitPlacement::Right;
        const bool new_first = placement == TabSplitPlacement::Left || placement == TabSplitPlacement::Top;
        layout = TerminalLayout::Split{
            horizontal ? TerminalLayoutDirection::Horizontal : TerminalLayoutDirection::Vertical, 50.0f,
            new_first ? new_leaf : old_leaf, new_first ? old_leaf : new_leaf};
        return true;
    }
    auto& split = std::get<TerminalLayout::Split>(layout);
    // The short circuit stops at the first match, so a second leaf naming the same target stays as
    // it is.
    return replace_terminal_leaf(*split.first, target, new_id, placement) ||
           replace_terminal_leaf(*split.second, target, new_id, placement);
}

std::optional<TerminalLayout> prune_layout_to_sessions(TerminalLayout layout,
                                                       std::span<const SessionId> allowed) {
    if (const auto* leaf = std::get_if<TerminalLayout::Terminal>(&layout)) {
        if (std::find(allowed.begin(), allowed.end(), leaf->session_id) == allowed.end()) return std::nullopt;
        return layout;
    }
    auto& split = std::get<TerminalLayout::Split>(layout);
    auto first = prune_layout_to_sessions(std::move(*split.first), allowed);
    auto second = prune_layout_to_sessions(std::move(*split.second), allowed);
    if (first && second) {
        // With both children alive, the split keeps its own direction and ratio.
        split.first = std::move(*first);
        split.second = std::move(*second);
        return layout;
    }
    if (first) return first;
    // Empty when neither side survived, which lets the parent split collapse in turn.
    return second;
}

TerminalLayout fallback_layout(std::span<const SessionId> sessions) {
    TerminalLayout tree{TerminalLayout::Terminal{sessions.front()}};
    for (std::size_t i = 1; i < sessions.size(); ++i) {
        // Sessions A, B, C become ((A|B)|C): C takes half of the width, A and B a quarter each.
        tree = TerminalLayout::Split{TerminalLayoutDirection::Horizontal, 50.0f, std::move(tree),
                                     TerminalLayout{TerminalLayout::Terminal{sessions[i]}}};
    }
    return tree;
}

}  // namespace quarn::server::session
