#pragma once
// Small helpers over git for code that works inside one repository on behalf of a model or a client:
// a git run whose failure is a plain message, and the check of a repository-relative path.

#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "server/git/tracker.hpp"

namespace quarn::server::git::repo_tools {

// git with `args` in `dir`; "failed to run git {args}: {error}" when it cannot start, "git {args} failed
// with {code}: {stderr}" when it fails.
quarn::expected<GitOutput, std::string> run_git(const std::string& dir, const std::vector<std::string>& args);

// The path normalised ("." components dropped, "/"-separated), or why it is refused: empty, absolute,
// with a ".." component, or inside ".git" (any letter case).
quarn::expected<std::string, std::string> validate_relative_repo_path(std::string_view path);

}  // namespace quarn::server::git::repo_tools
