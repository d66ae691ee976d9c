#pragma once
// The ignore rules a git watch filters working-tree events with: the repository's info/exclude and
// every .gitignore of the tree (ignored folders scanned too), the deeper files winning over the
// shallower ones as in git. The global excludes file is not read.

#include <filesystem>
#include <vector>

#include "server/files/gitignore.hpp"

namespace quarn::server::files::fs_watcher {

struct ScopedGitignore {
    std::filesystem::path root;  // the folder whose paths the file governs
    Gitignore rules;
};

struct IgnoreMatcher {
    std::filesystem::path root;
    std::vector<ScopedGitignore> gitignores;  // exclude file, root .gitignore, then depth-first pre-order

    // Whether a change of `path` (not inside .git) is of no interest to git. A path that is a folder
    // now is matched as a folder.
    bool is_ignored(const std::filesystem::path& path) const;
};

IgnoreMatcher build_ignore_matcher(const std::filesystem::path& root);
// Appends the scoped .gitignore files of `directory` and every folder below it except ".git".
void add_gitignore_files(std::vector<ScopedGitignore>& list, const std::filesystem::path& directory);
// Parses one file for `scope` and appends it (bad lines are reported and left out).
void add_scoped_gitignore(std::vector<ScopedGitignore>& list, const std::filesystem::path& scope,
                          const std::filesystem::path& file);

}  // namespace quarn::server::files::fs_watcher
