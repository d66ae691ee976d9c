/*
 * Runs atomic_write in a new temporary folder and then looks at what is really on disk, not only
 * at the returned result. One test replaces a file and checks content and modes; the other makes
 * first the rename and then the write fail. Both list the folder afterwards, so a leftover
 * temporary file would show up as an extra name.
 */
#include "common/atomic_write.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_process.hpp"

namespace {

namespace fs = std::filesystem;
using quarn::common::atomic_write;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AtomicWriteTest, ReplacesTheFileWholeWithTheRequestedMode) {
    quarn::test::TempDir dir;
    const auto path = dir.path() / "a" / "b" / "settings.json";
    // Nothing here creates a or b, so the first call has to make the parent folders itself.
    ASSERT_TRUE(atomic_write(path, std::string_view("first"), true));
    ASSERT_TRUE(atomic_write(path, std::string_view("second"), true));
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "second");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"settings.json"});
}

TEST(AtomicWriteTest, AFailedWriteLeavesNoTemporaryFile) {
    quarn::test::TempDir dir;
    // The rename fails: a folder that is not empty stands where the file goes.
    const auto blocked = dir.path() / "blocked";
    fs::create_directories(blocked / "inside");
    auto renamed = atomic_write(blocked, std::string_view("data"), true);
    ASSERT_FALSE(renamed);
    EXPECT_NE(renamed.error().find("Failed to replace"), std::string::npos) << renamed.error();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"blocked"});

    // The write fails: the process may write no file larger than 4 bytes.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit drops, so the process may raise it again afterwards. With SIGXFSZ
    // ignored, a write past the limit returns an error instead of killing the test.
    small.rlim_cur = 4;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto written = atomic_write(dir.path() / "big", std::string_view("more than four bytes"), false);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("Failed to write"), std::string::npos) << written.error();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"blocked"});
}

}  // namespace
