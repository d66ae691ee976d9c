#pragma once
// Split layouts of a tab: building, searching and editing the tree of terminal leaves.

#include <optional>
#include <set>
#include <span>

#include "core/records/session.hpp"

namespace quarn::app::app_state {

// The session of the first leaf, descending through the first child of every split.
core::SessionId first_layout_leaf(const core::TerminalLayout& layout);
// None for no sessions, a leaf for one, else a left-to-right chain of horizontal 50 % splits:
// A, B, C gives split(split(A, B), C).
std::optional<core::TerminalLayout> layout_for_sessions(std::span<const core::SessionId> sessions);
bool layout_contains_terminal(const core::TerminalLayout& layout, const core::SessionId& session);
void collect_terminal_sessions(const core::TerminalLayout& layout, std::set<core::SessionId>& out);
// Replaces the first leaf of `session` (depth first) by a 50 % split of the new layout and the old
// leaf: horizontal for left and right, vertical for top and bottom; the new layout goes first for
// left and top. False, and `layout` unchanged, when no leaf holds the session.
bool replace_layout_leaf_with_layout(core::TerminalLayout& layout, const core::SessionId& session,
                                     core::TerminalLayout new_layout, core::TabSplitPlacement placement);

}  // namespace quarn::app::app_state
