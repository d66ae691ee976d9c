#pragma once
// The file-system watches that a client sets for a session.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/rules.hpp"

namespace quarn::core {

// The one file whose content the client shows. Equal when path (byte for byte) and max_size are.
struct FsWatchFileContent {
    std::string path;
    std::uint64_t max_size = 1048576;
    bool operator==(const FsWatchFileContent&) const = default;
};
QUARN_DESCRIBE(FsWatchFileContent, (path, max_size))
QUARN_JSON_RECORD(FsWatchFileContent, json::plain, json::defaulted("max_size"))

// Present when the client wants the session's git state sent again when the repository changes.
struct FsWatchGit {
    std::optional<std::string> commit;
    bool operator==(const FsWatchGit&) const = default;
};
QUARN_DESCRIBE(FsWatchGit, (commit))

// A session's complete set of watches.
struct FsWatchConfig {
    std::optional<FsWatchFileContent> file_content;
    std::optional<FsWatchGit> git;
    std::vector<std::string> directories;
    bool operator==(const FsWatchConfig&) const = default;
};
QUARN_DESCRIBE(FsWatchConfig, (file_content, git, directories))
QUARN_JSON_RECORD(FsWatchConfig, json::plain, json::omit_empty("directories"))

}  // namespace quarn::core
