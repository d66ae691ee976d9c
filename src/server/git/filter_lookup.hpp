#pragma once
// The clean and smudge filters a read must switch off, as git's configuration names them where the read
// runs. Asking git costs a process before every read of the work tree, so an answer is remembered per
// folder together with what it was read from: the configuration files git reads, and the folders from
// the working folder up to its work tree's top, whose entries decide which repository git finds. A later
// read reuses it only while all of them are as they were, so a filter the repository gains in between is
// always seen. Answers that cannot be checked this way (includes, per-worktree configuration, linked
// worktrees, files changed in the last moments, options that move git elsewhere) are never remembered.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "server/git/parse.hpp"
#include "server/session/shell_integration_process.hpp"

namespace quarn::server::git {

struct FilterLookup {
    std::vector<std::string> names;
    bool remembered = false;  // the answer came from an earlier lookup
};

// The filter names visible where `program` (git) would run `args` with `options`. Fails when git cannot
// be started; a lookup git refuses gives what it printed (the read then fails with git's own message).
quarn::expected<FilterLookup, std::string> content_read_filters(const std::string& program,
                                                                const std::vector<std::string>& args,
                                                                const session::ProcessOptions& options);

// What an earlier read in a folder found of its repository, while its remembered lookup still holds.
struct RememberedRepository {
    std::string top;  // the work tree's top-level folder, whose ".git" is the git folder
    std::vector<std::string> merge_branches;  // the branches with a "branch.<name>.merge" key
};
// The repository `dir` lies in, as an earlier read there found it; nothing when no remembered lookup
// holds. The variables that move the work tree must be those of this process (callers add none of them).
std::optional<RememberedRepository> remembered_repository(const std::string& dir);
// Its top-level folder alone.
std::optional<std::string> remembered_top_level(const std::string& dir);

}  // namespace quarn::server::git
