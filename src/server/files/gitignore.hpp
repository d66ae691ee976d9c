#pragma once
// Ignore files in git's format (.gitignore, .git/info/exclude, the global excludes file, .ignore): the
// rules of one file and whether they ignore a path, with git's semantics: blank lines and "#" comments
// skipped, trailing spaces dropped unless escaped, "!" re-includes, a trailing "/" matches folders only,
// a pattern with an inner or leading "/" is anchored to the file's folder while one without matches a
// name at any depth, "*" and "?" stop at "/", "**" spans folders, "[...]" classes, "\" escapes. Within
// one file the last matching rule decides. Folders above a path are not consulted here: a caller that
// needs "inside an ignored folder" asks for each parent (a walk simply does not enter ignored folders).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"

namespace quarn::server::files {

// `path` relative to `root` in git's form ("/"-separated, "." for the root itself), compared component
// by component; nothing when it does not lie under `root`.
std::optional<std::string> git_relative_path(const std::filesystem::path& root,
                                             const std::filesystem::path& path);

// git's glob match of a whole `text`: with `pathname`, "*", "?" and classes never match "/" and "**"
// between slashes (or at either end) spans folders; without it "*" matches anything.
bool wildmatch(std::string_view pattern, std::string_view text, bool pathname);

class Gitignore {
public:
    enum class Match { None, Ignore, Whitelist };

    struct Rule {
        std::string pattern;  // as matched: without "!", the trailing "/" and a leading "/"
        bool negated = false;
        bool dir_only = false;
        bool anchored = false;  // matched against the whole relative path, else against the name
        std::size_t line = 0;
    };

    Gitignore() = default;
    // The rules of `text` governing the paths under `root`. A leading byte-order mark is skipped. A line
    // that can never match (an unclosed "[", a trailing "\") is left out and reported in errors().
    static Gitignore parse(std::filesystem::path root, std::string_view text);
    // parse() of a file's content; the error is the system's text.
    static expected<Gitignore, std::string> load(std::filesystem::path root,
                                                 const std::filesystem::path& file);

    // The verdict for `relative` ("/"-separated, relative to root()): the last matching rule's, None
    // when no rule matches.
    Match matched(std::string_view relative, bool is_dir) const;
    // The same for a path under root() (absolute, or relative to the same folder root() is); None for a
    // path that does not lie under root().
    Match matched_path(const std::filesystem::path& path, bool is_dir) const;

    const std::filesystem::path& root() const { return root_; }
    const std::vector<Rule>& rules() const { return rules_; }
    bool empty() const { return rules_.empty(); }
    // "line {n}: {why}" for every line left out.
    const std::vector<std::string>& errors() const { return errors_; }

private:
    std::filesystem::path root_;
    std::vector<Rule> rules_;
    std::vector<std::string> errors_;
};

}  // namespace quarn::server::files
