#pragma once
// Once-per-launch clean-up of a program's log folder: old launch logs go, the newest crash logs stay.

#include <cstddef>
#include <filesystem>
#include <string>

namespace quarn::common {

struct CleanupCounts {
    std::size_t removed = 0;
    std::size_t failed = 0;
};

// One clean-up pass: plain files modified at or before now - 15 days are removed; crash logs
// ("fatal_*.log") are kept when among the 30 newest, else removed by the same age rule. Sub-folders
// and other entries are never touched. An unreadable folder removes nothing.
CleanupCounts clean_up_logs(const std::filesystem::path& folder, std::filesystem::file_time_type now);

// Runs clean_up_logs on the thread "quarn-log-cleanup"; when anything was removed or failed it logs
// INFO "{summary} removed={} failed={} dir={}" through the logger of `target`. A thread that cannot
// start is ignored.
void spawn_log_cleanup(const std::filesystem::path& folder, std::string summary, std::string target);

}  // namespace quarn::common
