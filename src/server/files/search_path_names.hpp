#pragma once
// Path-name search: the files and folders below a folder whose name holds a text (without case), for
// the explorer's name filter. The walk is the ignore-aware one (ignore_walk.hpp): hidden and ignored
// entries are never found, links never reported or followed. Blocking: run it on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/records/files.hpp"

namespace quarn::server::files {

inline constexpr std::uint64_t kNameSearchDefaultResults = 1000;
inline constexpr std::size_t kNameSearchMaxEntries = 200000;

struct NameSearchOutcome {
    std::vector<core::PathNameMatch> matches;  // in walk order
    std::optional<std::string> error;
    bool stopped = false;  // `should_stop` said so
};

// The entries under `root` (the start folder included) whose name, lower-cased, holds the trimmed,
// lower-cased `query`: at most `max_results` (0: 1,000), from at most 200,000 entries looked at. An empty
// query finds nothing; a root that is not a folder is the error "Search root is not a directory".
// Folders are read on `threads` threads (0: one per core); `should_stop` is asked on the calling
// thread only.
NameSearchOutcome search_path_names(const std::string& root, const std::string& query,
                                    std::uint64_t max_results, const std::function<bool()>& should_stop,
                                    unsigned threads = 0);

}  // namespace quarn::server::files
