/*
 * Deletes old files from a log folder, either directly through `clean_up_logs` or on a detached
 * background thread through `spawn_log_cleanup`. One scan removes outdated ordinary files as it
 * meets them and only collects the crash logs, which can be judged by rank once all are known.
 * File system errors are counted or skipped instead of thrown, and the counts decide whether the
 * background run logs anything.
 */
#include "common/log_cleanup.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/async/thread_name.hpp"
#include "common/logging.hpp"

namespace quarn::common {

namespace fs = std::filesystem;

namespace {

constexpr auto kMaxLogAge = std::chrono::seconds(1'296'000);  // 15 days
constexpr std::size_t kCrashLogsKept = 30;

}  // namespace

CleanupCounts clean_up_logs(const fs::path& folder, fs::file_time_type now) {
    CleanupCounts counts;
    const fs::file_time_type cutoff = now - kMaxLogAge;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return counts;

    auto remove = [&](const fs::path& path) {
        std::error_code remove_ec;
        // `fs::remove` also returns false without an error when the file is already gone, so that
        // case counts as failed too.
        if (fs::remove(path, remove_ec)) {
            ++counts.removed;
        } else {
            ++counts.failed;
        }
    };

    std::vector<std::pair<fs::file_time_type, fs::path>> crash_logs;
    // An error while advancing ends the scan, but the crash logs found so far are still handled
    // below.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        // `is_regular_file` follows links, so a link to a file passes it and needs the second test
        // to be left alone.
        if (!it->is_regular_file(entry_ec) || entry_ec || it->is_symlink(entry_ec)) continue;
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        const bool crash_log = name.starts_with("fatal_") && name.ends_with(".log");
        std::error_code time_ec;
        const fs::file_time_type modified = fs::last_write_time(path, time_ec);
        if (crash_log) {
            // A crash log whose time cannot be read is left in place and, unlike other files, not
            // counted as failed.
            if (!time_ec) crash_logs.emplace_back(modified, path);
            continue;
        }
        if (time_ec) {
            ++counts.failed;
            continue;
        }
        if (modified <= cutoff) remove(path);
    }
    std::sort(crash_logs.begin(), crash_logs.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    // Sorted newest first, so the loop starts at the 31st. With 40 crash logs of which the last 8
    // are past the cutoff, numbers 31 and 32 stay and those 8 go.
    for (std::size_t i = kCrashLogsKept; i < crash_logs.size(); ++i)
        if (crash_logs[i].first <= cutoff) remove(crash_logs[i].second);
    return counts;
}

void spawn_log_cleanup(const fs::path& folder, std::string summary, std::string target) {
    try {
        // The thread can outlive this call, so it captures its own copies of the folder and both
        // strings.
        std::thread([folder, summary = std::move(summary), target = std::move(target)] {
            async::set_current_thread_name("quarn-log-cleanup");
            const CleanupCounts counts = clean_up_logs(folder, fs::file_time_type::clock::now());
            if (counts.removed > 0 || counts.failed > 0)
                logger_for(target)->info("{} removed={} failed={} dir={}", summary, counts.removed,
                                         counts.failed, folder.string());
        }).detach();
    } catch (const std::system_error&) {
        // The clean-up is a courtesy; the program runs without it.
    }
}

}  // namespace quarn::common
