/*
 * Walks the tree under a root and collects the entries whose name holds the trimmed, lower-cased
 * query. The work is split in two: the name test runs on the walk's threads and leaves its verdict
 * in the entry's `marked`, while the visitor applies the limits and fills the outcome.
 */
#include "server/files/search_path_names.hpp"

#include <sys/stat.h>

#include "common/text_search.hpp"
#include "common/unicode_trim.hpp"
#include "core/utf8.hpp"
#include "server/files/ignore_walk.hpp"

namespace quarn::server::files {

NameSearchOutcome search_path_names(const std::string& root, const std::string& query,
                                    std::uint64_t max_results, const std::function<bool()>& should_stop,
                                    unsigned threads) {
    NameSearchOutcome outcome;
    const auto trimmed = common::trim_unicode_whitespace(query);
    if (trimmed.empty()) return outcome;
    struct stat st {};
    // stat follows links, so a root that is itself a link to a folder is accepted, unlike links
    // met during the walk.
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        outcome.error = "Search root is not a directory";
        return outcome;
    }
    const std::string needle = common::lowercase_for_search(trimmed);
    const std::uint64_t limit = max_results == 0 ? kNameSearchDefaultResults : max_results;
    std::size_t examined = 0;
    IgnoreWalk walk(root);
    walk.run(
        [&](const IgnoreWalkEntry& entry) {
            if (should_stop()) {
                outcome.stopped = true;
                return WalkStep::Stop;
            }
            // Reaching either limit ends the walk with `stopped` still false; that flag is kept
            // for `should_stop`. Skipped links have already been counted in `examined`.
            if (outcome.matches.size() >= limit || examined >= kNameSearchMaxEntries) return WalkStep::Stop;
            ++examined;
            if (entry.is_symlink) return WalkStep::Continue;
            if (entry.marked)
                outcome.matches.push_back(core::PathNameMatch{core::lossy_utf8(entry.path),
                                                              core::lossy_utf8(entry.name), entry.is_dir});
            return WalkStep::Continue;
        },
        threads,
        // Names are lower-cased and compared on the walk's threads.
        [&](std::string_view name) {
            // Runs on several threads at once, so it may only read `needle`, which stays unchanged
            // during the walk.
            return common::lowercase_for_search(name).find(needle) != std::string::npos;
        });
    return outcome;
}

}  // namespace quarn::server::files
