#pragma once
// The push dialog's choices when it opens: the remote branches it offers and the one it selects for a
// local branch.

#include <string>
#include <string_view>
#include <vector>

namespace quarn::app::ui::git {

// Remote branch names as offered: "remotes/" dropped, trimmed; empty names, symbolic ones (" -> ") and
// every remote's HEAD left out; ["origin"] when none remain.
std::vector<std::string> push_remote_names(const std::vector<std::string>& remote_branches);
// The remote target selected for `branch` among `remotes` (as push_remote_names gives them).
std::string default_push_target(const std::vector<std::string>& remotes, std::string_view branch);
// The local names offered: `branch` first when it is not a local branch (ignoring ASCII case).
std::vector<std::string> push_local_names(const std::vector<std::string>& local_branches,
                                          std::string_view branch);
// A push of `local` to `remote_target` ("remote/branch") updates a remote branch of another name, which
// the user confirms first; never for a push of all branches.
bool push_needs_confirmation(std::string_view local, std::string_view remote_target,
                             const std::vector<std::string>& remotes, bool push_all);

}  // namespace quarn::app::ui::git
