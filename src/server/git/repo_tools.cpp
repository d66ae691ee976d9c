#include "server/git/repo_tools.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>

#include "server/git/parse.hpp"

namespace quarn::server::git::repo_tools {

quarn::expected<GitOutput, std::string> run_git(const std::string& dir,
                                                const std::vector<std::string>& args) {
    auto output = git_command().args(args).current_dir(dir).output();
    if (!output)
        return quarn::unexpected(
            fmt::format("failed to run git {}: {}", fmt::join(args, " "), output.error()));
    if (!output->success())
        return quarn::unexpected(
            fmt::format("git {} failed with {}: {}", fmt::join(args, " "),
                        output->exit_code ? fmt::format("Some({})", *output->exit_code) : std::string("None"),
                        trimmed(output->err)));
    return std::move(*output);
}

quarn::expected<std::string, std::string> validate_relative_repo_path(std::string_view path) {
    if (path.empty()) return quarn::unexpected(std::string("path must not be empty"));
    if (path.front() == '/') return quarn::unexpected(std::string("absolute paths are not allowed"));
    if (path.front() == '\\') return quarn::unexpected(std::string("rooted paths are not allowed"));
    std::string out;
    for (auto part : split(path, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..")
            return quarn::unexpected(std::string("parent-directory components are not allowed"));
        std::string lower(part);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (lower == ".git") return quarn::unexpected(std::string("access to .git is not allowed"));
        if (!out.empty()) out += '/';
        out += part;
    }
    if (out.empty()) return quarn::unexpected(std::string("path must not be empty"));
    return out;
}

}  // namespace quarn::server::git::repo_tools
