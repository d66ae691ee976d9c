/*
 * Exercises the log filter, the choice of log and data folders, and a complete logging start-up.
 * The first two tests change environment variables for a scope and compare what the functions
 * return. The last one forks: the child starts logging in a temporary home, writes messages and
 * reports through its exit code, then the parent inspects the files left behind. The parent has to
 * wait for the child before reading, because the log is flushed only just before the child exits.
 */
#include "app/platform/app_logging.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/scoped_env.hpp"
#include "common/test_process.hpp"

namespace quarn::app::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::ScopedEnv;

TEST(AppLogging, FilterMatchesTargetsByPrefixAndTheVariableReplacesIt) {
    const int off = spdlog::level::off;
    // Matching is by plain string prefix, so "quarn_ui=error" also covers "quarn_ui_x". A bare
    // level such as "warn" applies to targets that no directive names. "quarn=trace" turns
    // quarn_core on although the default list keeps it off, which shows that the variable replaces
    // the list instead of adding to it. An empty variable switches logging off, unlike an unset
    // one.
    const struct {
        std::optional<std::string> variable;
        const char* target;
        int level;
    } cases[] = {
        {std::nullopt, "quarn", spdlog::level::debug},
        {std::nullopt, "quarn_client::connection", spdlog::level::debug},
        {std::nullopt, "quarn_ui::window", spdlog::level::info},
        {std::nullopt, "quarn_core::records", off},
        {std::nullopt, "quarn_transport", off},
        {std::nullopt, "boost", off},
        {"quarn=trace", "quarn_ui", spdlog::level::trace},
        {"quarn=trace", "quarn_core", spdlog::level::trace},
        {"quarn=trace", "other", off},
        {"quarn=debug,not a directive", "quarn_core", off},  // one bad piece: the default list
        {"quarn=debug,not a directive", "quarn_ui", spdlog::level::info},
        {"", "quarn", off},
        {"warn,quarn_ui=error", "other", spdlog::level::warn},
        {"warn,quarn_ui=error", "quarn_ui_x", spdlog::level::err},
    };
    for (const auto& c : cases) {
        ScopedEnv env(kLogFilterVariable, c.variable);
        EXPECT_EQ(common::prefix_level(tracing_filter(), c.target), c.level)
            << (c.variable ? *c.variable : "<unset>") << " / " << c.target;
    }
}

TEST(AppLogging, FoldersFollowUserProfileThenHome) {
    ScopedEnv home("HOME", "/h");
    {
        // An empty USERPROFILE counts as missing, so HOME decides. The inner scope ends this
        // override before the next one is set.
        ScopedEnv profile("USERPROFILE", "");
        EXPECT_EQ(log_folder(), fs::path("/h/.ostrelterminal/logs/quarn"));
    }
    ScopedEnv profile("USERPROFILE", "/p");
    EXPECT_EQ(data_folder(), fs::path("/p/.ostrelterminal"));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// init_logging replaces the process-wide logger, so it runs in a child.
TEST(AppLogging, LaunchWritesAPrivateLogFileAndCleansUpOldFiles) {
    quarn::test::TempDir home;
    const fs::path folder = home.path() / ".ostrelterminal" / "logs" / "quarn";
    fs::create_directories(folder);
    std::ofstream(folder / "notes.txt") << "old";
    // Twenty days is old enough for the start-up cleanup to delete the file. The folder made next
    // gets the same age, to show that directories are spared and not counted.
    fs::last_write_time(folder / "notes.txt", fs::file_time_type::clock::now() - 20 * 24h);
    fs::create_directory(folder / "sub");
    fs::last_write_time(folder / "sub", fs::file_time_type::clock::now() - 20 * 24h);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // A failed gtest assertion in the child would not reach the parent, so the result travels as
    // exit code 0 or 3. Leaving with _exit also skips destructors, so the child's copy of the
    // temporary folder object does not clean up under the parent.
    if (child == 0) {
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("USERPROFILE", "", 1);
        ::unsetenv(kLogFilterVariable);
        const AppLogging logging = init_logging();
        common::logger_for("quarn_ui::window")->debug("ui debug hidden");
        common::logger_for("quarn_ui::window")->info("ui info shown");
        common::logger_for("quarn_core::wire")->error("core error hidden");
        common::logger_for("quarn_client::connection")->debug("client debug shown");
        spdlog::debug("app debug shown");
        // Polls for up to 5 s (500 times 10 ms) until the cleanup has removed the old file. The
        // further 100 ms leaves time for its summary line, which the parent looks for.
        for (int i = 0; i < 500 && fs::exists(folder / "notes.txt"); ++i)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(100ms);
        common::flush_logging();
        ::_exit(logging.log_file && logging.log_file->parent_path() == folder ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    EXPECT_FALSE(fs::exists(folder / "notes.txt"));
    EXPECT_TRUE(fs::is_directory(folder / "sub"));
    std::optional<fs::path> log;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("quarn_") && name.ends_with(".log")) log = entry.path();
    }
    ASSERT_TRUE(log);
    struct stat st {};
    ASSERT_EQ(::stat(log->c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string text = read_file(*log);
    EXPECT_NE(text.find("quarn starting version=1.0.0"), std::string::npos) << text;
    EXPECT_NE(text.find("tracing_log=" + log->string()), std::string::npos);
    EXPECT_NE(text.find("ui info shown"), std::string::npos);
    EXPECT_NE(text.find("client debug shown"), std::string::npos);
    EXPECT_NE(text.find("app debug shown"), std::string::npos);
    // Debug lies below quarn_ui's info level, and a target that is off drops even errors.
    EXPECT_EQ(text.find("ui debug hidden"), std::string::npos);
    EXPECT_EQ(text.find("core error hidden"), std::string::npos);
    EXPECT_NE(text.find("Cleaned up old client log files removed=1 failed=0"), std::string::npos) << text;
}

}  // namespace
}  // namespace quarn::app::diagnostics
