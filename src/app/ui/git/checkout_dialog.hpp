#pragma once
// What the branch dialogs propose when they open: the name a checkout of a ref creates, and the name a
// new branch from a ref or commit gets.

#include <string>
#include <string_view>

namespace quarn::app::ui::git {

// The ref less a leading "remotes/" and its remote: remotes/origin/feature/x gives feature/x; a ref
// without "/" stays whole.
std::string checkout_branch_proposal(std::string_view ref);
// The part of the ref after its last "/": origin/release/1.2 gives 1.2; a hash stays whole.
std::string new_branch_proposal(std::string_view ref);

}  // namespace quarn::app::ui::git
