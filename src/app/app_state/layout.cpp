/*
 * Works on a tab's binary tree, where a node is either a terminal leaf or a split with two
 * children. Searches go depth first, first child before second, so when a session appears twice
 * the earlier leaf is the one found. Edits overwrite a node in place, which leaves the rest of the
 * tree untouched.
 */
#include "app/app_state/layout.hpp"

#include <utility>

namespace quarn::app::app_state {

using core::SessionId;
using core::TerminalLayout;

SessionId first_layout_leaf(const TerminalLayout& layout) {
    const TerminalLayout* node = &layout;
    while (const auto* split = std::get_if<TerminalLayout::Split>(node))
        node = &*split->first;
    return std::get<TerminalLayout::Terminal>(*node).session_id;
}

std::optional<TerminalLayout> layout_for_sessions(std::span<const SessionId> sessions) {
    if (sessions.empty()) return std::nullopt;
    TerminalLayout layout = TerminalLayout::Terminal{sessions.front()};
    for (std::size_t i = 1; i < sessions.size(); ++i) {
        // The tree so far moves into the new split before the result is assigned back. Each round
        // halves the earlier panes: three sessions end up with 25, 25 and 50 % of the width.
        layout = TerminalLayout::Split{core::TerminalLayoutDirection::Horizontal, 50.0f, std::move(layout),
                                       TerminalLayout::Terminal{sessions[i]}};
    }
    return layout;
}

bool layout_contains_terminal(const TerminalLayout& layout, const SessionId& session) {
    if (const auto* leaf = std::get_if<TerminalLayout::Terminal>(&layout)) return leaf->session_id == session;
    const auto& split = std::get<TerminalLayout::Split>(layout);
    return layout_contains_terminal(*split.first, session) ||
           layout_contains_terminal(*split.second, session);
}

// Adds to the set without clearing it, so calls over several layouts accumulate; a session found
// twice is stored once.
void collect_terminal_sessions(const TerminalLayout& layout, std::set<SessionId>& out) {
    if (const auto* leaf = std::get_if<TerminalLayout::Terminal>(&layout)) {
        out.insert(leaf->session_id);
        return;
    }
    const auto& split = std::get<TerminalLayout::Split>(layout);
    collect_terminal_sessions(*split.first, out);
    collect_terminal_sessions(*split.second, out);
}

namespace {

// Returns the node itself, not the leaf value in it, so the caller can turn it into a split. The
// pointer is valid only until that part of the tree is changed.
TerminalLayout* find_leaf(TerminalLayout& layout, const SessionId& session) {
    if (auto* leaf = std::get_if<TerminalLayout::Terminal>(&layout)) {
        return leaf->session_id == session ? &layout : nullptr;
    }
    auto& split = std::get<TerminalLayout::Split>(layout);
    if (auto* found = find_leaf(*split.first, session)) return found;
    return find_leaf(*split.second, session);
}

}  // namespace

bool replace_layout_leaf_with_layout(TerminalLayout& layout, const SessionId& session,
                                     TerminalLayout new_layout, core::TabSplitPlacement placement) {
    TerminalLayout* leaf = find_leaf(layout, session);
    // Leaves before anything is moved, which keeps the layout intact on failure.
    if (!leaf) return false;
    using P = core::TabSplitPlacement;
    const bool horizontal = placement == P::Left || placement == P::Right;
    const bool new_first = placement == P::Left || placement == P::Top;
    // The leaf has to be taken out first, since its own node is about to hold the split that
    // contains it. Only the chosen branch below is evaluated, so each layout is moved once.
    // Placing N at the left of A gives a horizontal split(N, A), at the bottom a vertical split(A,
    // N).
    TerminalLayout old = std::move(*leaf);
    auto direction =
        horizontal ? core::TerminalLayoutDirection::Horizontal : core::TerminalLayoutDirection::Vertical;
    *leaf = new_first ? TerminalLayout::Split{direction, 50.0f, std::move(new_layout), std::move(old)}
                      : TerminalLayout::Split{direction, 50.0f, std::move(old), std::move(new_layout)};
    return true;
}

}  // namespace quarn::app::app_state
