#pragma once
// The conflicted files of a repository (a rebase, cherry-pick or merge that stopped): the three versions
// of one file with the commits on both sides, and the write-back of the user's resolution, staged.
// Blocking: call from the blocking pool.

#include <cstddef>
#include <optional>
#include <string>

#include "core/records/git.hpp"
#include "server/git/repo.hpp"

namespace quarn::server::git {

// A resolution larger than this is refused.
inline constexpr std::size_t kMaxResolvedContent = 1048576;

struct RebaseConflictContent {
    std::optional<std::string> base;    // the common ancestor (none when both sides added the file)
    std::optional<std::string> ours;    // HEAD's side
    std::optional<std::string> theirs;  // the commit being applied
    std::optional<core::GitCommitMeta> ours_commit;
    std::optional<core::GitCommitMeta> theirs_commit;  // REBASE_HEAD, else CHERRY_PICK_HEAD, else MERGE_HEAD
};
// UTF-16 blobs (by byte-order mark, or many zero bytes) come back as UTF-8 text.
Result<RebaseConflictContent> git_rebase_conflict_content(const std::string& cwd, const std::string& path);

// Writes `content` over the conflicted file `path` (as git lists it) and stages it. Refused: a path that
// is not conflicted now, more than 1 MiB, text that still holds conflict markers, a path that leaves the
// repository or names a symbolic link or something other than a file. When "ours" was UTF-16 the file
// is written as UTF-16 in the same byte order, with a byte-order mark when it had one.
Result<void> git_resolve_conflict_content(const std::string& cwd, const std::string& path,
                                          const std::string& content);

}  // namespace quarn::server::git
