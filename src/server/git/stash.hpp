#pragma once
// Stashes and submodules of the repository a folder lies in. Every git run happens at the repository
// root. Blocking: call from the blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/git.hpp"
#include "server/git/repo.hpp"

namespace quarn::server::git {

// The root and the stashes, newest first, each with the files it holds (untracked ones too).
Result<std::pair<std::string, std::vector<core::GitStashEntry>>> git_read_stash_list(const std::string& dir);

// `git stash push --include-untracked --keep-index`, with the trimmed message when it is not blank and
// only the given paths (literal) when there are any.
Result<void> git_do_stash_push(const std::string& dir, const std::optional<std::string>& message,
                               const std::vector<std::string>& paths);

enum class StashOp { Apply, Pop, Drop };
std::string_view stash_op_name(StashOp op);
// "apply", "pop"; any other text drops.
StashOp stash_op_from_name(std::string_view name);
// `git stash <op> stash@{index}`; fails with "git stash {op} failed: {git's message}".
Result<void> git_do_stash_ref_op(const std::string& dir, StashOp op, std::uint32_t index);

// The root and its submodules in git's order: each with its branch, or the abbreviated commit of a
// detached or uninitialised one. A failing `git submodule status` lists none.
Result<std::pair<std::string, std::vector<core::GitSubmoduleInfo>>> git_read_submodule_list(
    const std::string& dir);

// The first 7 characters of a commit id.
std::string short_hash(std::string_view commit);

}  // namespace quarn::server::git
