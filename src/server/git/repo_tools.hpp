#pragma once
// Small helpers over git for code that works inside one repository on behalf of a model or a client:
// a git run whose failure is a plain message, and the check of a repository-relative path; and the
// read-only tools an agent gets for one repository (commit patch and header, file read, git grep).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool.hpp"
#include "core/expected.hpp"
#include "server/git/tracker.hpp"

namespace quarn::server::git::repo_tools {

// git with `args` in `dir`; "failed to run git {args}: {error}" when it cannot start, "git {args} failed
// with {code}: {stderr}" when it fails.
quarn::expected<GitOutput, std::string> run_git(const std::string& dir, const std::vector<std::string>& args);

// The path normalised ("." components dropped, "/"-separated), or why it is refused: empty, absolute,
// with a ".." component, or inside ".git" (any letter case).
quarn::expected<std::string, std::string> validate_relative_repo_path(std::string_view path);

// A tool definition of type "function" with the JSON schema `parameters`.
agent::ToolDefinition function_tool(std::string name, std::string description, std::string_view parameters);
// The revision trimmed (1 to 128 bytes, no leading "-"); without one REBASE_HEAD, else HEAD.
quarn::expected<std::string, std::string> resolve_rev(const std::string& dir,
                                                      const std::optional<std::string>& rev);
// The text trimmed when it fits `limit` bytes; else its head (cut at a character) and a note of the size.
std::string truncate_output(std::string_view text, std::size_t limit);

// Limits of the tools.
inline constexpr std::size_t kCommitDiffLimit = 32768;
inline constexpr std::size_t kCommitInfoLimit = 16384;
inline constexpr std::size_t kRepoReadMaxBytes = 262144;
inline constexpr std::size_t kRepoSearchLimit = 65536;

// Each tool works in the repository folder it is made for; its errors are texts for the model.
class GitCommitDiffTool : public agent::Tool {
public:
    explicit GitCommitDiffTool(std::string root) : root_(std::move(root)) {}
    agent::ToolDefinition definition() const override;
    Async<agent::ToolOutput> execute(core::json::Value arguments) const override;
    agent::ToolOutput run(const core::json::Value& arguments) const;

private:
    std::string root_;
};

class GitCommitInfoTool : public agent::Tool {
public:
    explicit GitCommitInfoTool(std::string root) : root_(std::move(root)) {}
    agent::ToolDefinition definition() const override;
    Async<agent::ToolOutput> execute(core::json::Value arguments) const override;
    agent::ToolOutput run(const core::json::Value& arguments) const;

private:
    std::string root_;
};

// Numbered lines of one UTF-8 regular file inside the repository (no links, nothing under .git).
class RepoReadTool : public agent::Tool {
public:
    explicit RepoReadTool(std::string root) : root_(std::move(root)) {}
    agent::ToolDefinition definition() const override;
    Async<agent::ToolOutput> execute(core::json::Value arguments) const override;
    agent::ToolOutput run(const core::json::Value& arguments) const;

private:
    std::string root_;
};

// git grep over tracked files; the pattern always follows "-e".
class RepoSearchTool : public agent::Tool {
public:
    explicit RepoSearchTool(std::string root) : root_(std::move(root)) {}
    agent::ToolDefinition definition() const override;
    Async<agent::ToolOutput> execute(core::json::Value arguments) const override;
    agent::ToolOutput run(const core::json::Value& arguments) const;

private:
    std::string root_;
};

}  // namespace quarn::server::git::repo_tools
