#pragma once
// Operations on a tab's split tree.

#include <optional>
#include <span>
#include <vector>

#include "core/records/session.hpp"

namespace quarn::server::session {

using core::SessionId;
using core::TabSplitPlacement;
using core::TerminalLayout;

// The leaves' sessions, depth first, `first` before `second`: left to right, top to bottom.
void collect_layout_sessions(const TerminalLayout& layout, std::vector<SessionId>& out);
bool layout_contains_session(const TerminalLayout& layout, const SessionId& id);
// Replaces the first leaf naming `target` by a 50/50 split of it and `new_id` on the given side; false
// (layout unchanged) when no leaf names the target.
bool replace_terminal_leaf(TerminalLayout& layout, const SessionId& target, const SessionId& new_id,
                           TabSplitPlacement placement);
// Keeps the leaves whose session is allowed; a split with one surviving child is replaced by it.
std::optional<TerminalLayout> prune_layout_to_sessions(TerminalLayout layout,
                                                       std::span<const SessionId> allowed);
// The layout of a tab without a usable stored one: the first session's leaf, then each further session
// as the right half of a horizontal 50/50 split with the tree so far. `sessions` is not empty.
TerminalLayout fallback_layout(std::span<const SessionId> sessions);

}  // namespace quarn::server::session
