#pragma once
// Folder listings and search hits.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/rules.hpp"

namespace quarn::core {

// One entry of a folder listing.
struct FileListItem {
    std::string name;
    std::optional<bool> is_dir;
    bool git_modified = false;
    bool git_ignored = false;
    bool operator==(const FileListItem&) const = default;
};
QUARN_DESCRIBE(FileListItem, (name, is_dir, git_modified, git_ignored))
QUARN_JSON_RECORD(FileListItem, json::plain, json::defaulted("git_modified"), json::defaulted("git_ignored"))

// One matching line of a content search.
struct FileSearchMatch {
    std::uint32_t line = 0;
    std::string text;
    bool operator==(const FileSearchMatch&) const = default;
};
QUARN_DESCRIBE(FileSearchMatch, (line, text))

// The content-search matches in one file.
struct FileSearchResult {
    std::string file;
    std::string path;
    std::vector<FileSearchMatch> matches;
    // Why the file could not be searched (it then has no matches); the search goes on without it.
    std::optional<std::string> skipped;
    bool operator==(const FileSearchResult&) const = default;
};
QUARN_DESCRIBE(FileSearchResult, (file, path, matches, skipped))

// One hit of a path-name search.
struct PathNameMatch {
    std::string path;
    std::string name;
    bool is_dir = false;
    bool operator==(const PathNameMatch&) const = default;
};
QUARN_DESCRIBE(PathNameMatch, (path, name, is_dir))

}  // namespace quarn::core
