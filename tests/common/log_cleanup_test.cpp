#include "common/log_cleanup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "test_process.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

void touch(const fs::path& path, fs::file_time_type when) {
    std::ofstream(path) << "x";
    fs::last_write_time(path, when);
}

TEST(LogCleanup, KeepsTheThirtyNewestCrashLogsAndRemovesOldPlainLogs) {
    TempDir dir;
    const auto now = fs::file_time_type::clock::now();
    const auto day = 24h;
    // 40 crash logs, all older than 15 days: the 30 newest stay.
    for (int i = 0; i < 40; ++i)
        touch(dir / ("fatal_" + std::to_string(i) + "_sigsegv.log"), now - (20 + i) * day);
    touch(dir / "quarn-server_old.log", now - 20 * day);
    touch(dir / "quarn-server_cutoff.log", now - 15 * day);    // exactly at the cut-off: removed
    touch(dir / "quarn-server_recent.log", now - 14 * day);    // younger: kept
    touch(dir / "fatal_not_a_crash_log.txt", now - 40 * day);  // a plain file by its name: removed
    fs::create_directory(dir / "sub");
    touch(dir / "sub" / "quarn-server_in_sub.log", now - 40 * day);
    fs::last_write_time(dir / "sub", now - 40 * day);

    const common::CleanupCounts counts = common::clean_up_logs(dir.path(), now);
    EXPECT_EQ(counts.removed, 10u + 3u);
    EXPECT_EQ(counts.failed, 0u);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(fs::exists(dir / ("fatal_" + std::to_string(i) + "_sigsegv.log")), i < 30) << i;
    EXPECT_FALSE(fs::exists(dir / "quarn-server_old.log"));
    EXPECT_FALSE(fs::exists(dir / "quarn-server_cutoff.log"));
    EXPECT_TRUE(fs::exists(dir / "quarn-server_recent.log"));
    EXPECT_FALSE(fs::exists(dir / "fatal_not_a_crash_log.txt"));
    EXPECT_TRUE(fs::exists(dir / "sub" / "quarn-server_in_sub.log")) << "sub-folders are never touched";

    const common::CleanupCounts nothing = common::clean_up_logs(dir.path(), now);
    EXPECT_EQ(nothing.removed + nothing.failed, 0u);
    EXPECT_EQ(common::clean_up_logs(dir / "missing", now).removed, 0u);
}

TEST(LogCleanup, OldCrashLogAmongTheNewestThirtyStays) {
    TempDir dir;
    const auto now = fs::file_time_type::clock::now();
    touch(dir / "fatal_a.log", now - 20 * 24h);
    touch(dir / "quarn-server_a.log", now - 20 * 24h);
    EXPECT_EQ(common::clean_up_logs(dir.path(), now).removed, 1u);
    EXPECT_TRUE(fs::exists(dir / "fatal_a.log"));
}

TEST(LogCleanup, YoungCrashLogsAndLinksStay) {
    TempDir dir;
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 40; ++i)
        touch(dir / ("fatal_" + std::to_string(i) + "_panic.log"), now - (1 + i % 10) * 24h);
    fs::create_directory(dir / "keep");
    touch(dir / "keep" / "target.log", now - 40 * 24h);
    fs::create_symlink(dir / "keep" / "target.log", dir / "link.log");
    EXPECT_EQ(common::clean_up_logs(dir.path(), now).removed, 0u);
    for (int i = 0; i < 40; ++i)
        EXPECT_TRUE(fs::exists(dir / ("fatal_" + std::to_string(i) + "_panic.log"))) << i;
    EXPECT_TRUE(fs::is_symlink(dir / "link.log"));
}

}  // namespace
}  // namespace quarn
