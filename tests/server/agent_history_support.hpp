#pragma once
// A temporary home folder for the AI-history readers, with helpers that write the tools' files the way
// the tools do: JSON lines, SQLite databases through the `sqlite3` command, zstd through `zstd`.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "../common/scoped_env.hpp"
#include "../common/test_process.hpp"

namespace quarn::test {

class AgentHistoryHome : public ::testing::Test {
protected:
    TempDir temp;
    std::filesystem::path home = std::filesystem::canonical(temp.path());
    quarn::testing::ScopedEnv home_env{"HOME", home.string()};
    quarn::testing::ScopedEnv profile_env{"USERPROFILE", std::nullopt};
    quarn::testing::ScopedEnv xdg_env{"XDG_DATA_HOME", std::nullopt};
    quarn::testing::ScopedEnv qwen_runtime_env{"QWEN_RUNTIME_DIR", std::nullopt};
    quarn::testing::ScopedEnv qwen_home_env{"QWEN_HOME", std::nullopt};
    quarn::testing::ScopedEnv brenn_env{"BRENN_HOME", std::nullopt};
    quarn::testing::ScopedEnv opencode_env{"OPENCODE_DB", std::nullopt};

    std::filesystem::path write(const std::filesystem::path& relative, const std::string& text) {
        const auto path = relative.is_absolute() ? relative : home / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::filesystem::path folder(const std::filesystem::path& relative) {
        const auto path = relative.is_absolute() ? relative : home / relative;
        std::filesystem::create_directories(path);
        return path;
    }
    static void set_mtime(const std::filesystem::path& path, long secs) {
        struct utimbuf times {
            secs, secs
        };
        ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
    }
    // Runs SQL on a database through the sqlite3 command.
    std::filesystem::path sqlite(const std::filesystem::path& relative, const std::string& sql) {
        const auto path = relative.is_absolute() ? relative : home / relative;
        std::filesystem::create_directories(path.parent_path());
        const auto script = write(temp.path() / "script.sql", sql);
        const std::string command = "sqlite3 '" + path.string() + "' < '" + script.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << sql;
        return path;
    }
    // Compresses a file with the zstd command; the original goes.
    static std::filesystem::path zstd(const std::filesystem::path& path, const std::string& out_name) {
        const auto out = path.parent_path() / out_name;
        const std::string command = "zstd -q -f --rm '" + path.string() + "' -o '" + out.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return out;
    }
};

}  // namespace quarn::test
