#pragma once
// A temporary repository for the git tests: the real git, an identity and no user or system
// configuration, and a ceiling so that git never finds the build tree's own repository.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/scoped_env.hpp"
#include "common/test_process.hpp"
#include "server/git/filter_lookup.hpp"
#include "server/git/tracker.hpp"

namespace quarn::server::git::testing {

namespace fs = std::filesystem;
using quarn::testing::ScopedEnv;

class GitRepoTest : public ::testing::Test {
protected:
    void SetUp() override {
        repo = (temp / "repo").string();
        fs::create_directories(repo);
        git(repo, {"init", "-q", "-b", "main"});
    }

    // Runs git in `dir`; the test fails when git does (unless `check` is false).
    std::string git(const std::string& dir, std::vector<std::string> args, bool check = true) {
        args.insert(args.begin(), {"git", "-C", dir});
        auto result = quarn::test::run_process(args);
        if (check) EXPECT_EQ(result.exit_code, 0) << result.err;
        while (!result.out.empty() && result.out.back() == '\n')
            result.out.pop_back();
        return result.out;
    }
    void write(const std::string& relative, const std::string& bytes, const std::string& dir = {}) {
        const auto path = fs::path(dir.empty() ? repo : dir) / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    std::string read(const std::string& relative) {
        std::ifstream in(fs::path(repo) / relative, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string commit(const std::string& message, const std::string& dir = {}) {
        const auto& where = dir.empty() ? repo : dir;
        git(where, {"add", "-A"});
        git(where, {"commit", "-q", "-m", message});
        return git(where, {"rev-parse", "HEAD"});
    }
    std::string status() { return git(repo, {"status", "--porcelain=v1", "-uall"}); }

    quarn::test::TempDir temp;
    std::string repo;
    ScopedEnv ceiling{"GIT_CEILING_DIRECTORIES", temp.path().string()};
    ScopedEnv global{"GIT_CONFIG_GLOBAL", "/dev/null"};
    ScopedEnv system{"GIT_CONFIG_NOSYSTEM", "1"};
    ScopedEnv author{"GIT_AUTHOR_NAME", "Tester"};
    ScopedEnv author_email{"GIT_AUTHOR_EMAIL", "t@example.com"};
    ScopedEnv committer{"GIT_COMMITTER_NAME", "Tester"};
    ScopedEnv committer_email{"GIT_COMMITTER_EMAIL", "t@example.com"};
};

// Asks for the filter lookup of a read in `dir` until an earlier answer is reused (the files it depends
// on must first be old enough to be compared); false at the deadline.
inline bool wait_until_filter_lookup_remembered(const std::string& dir) {
    using namespace std::chrono_literals;
    session::ProcessOptions options;
    options.cwd = dir;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto found = content_read_filters(git_program(), {"diff"}, options);
        if (found && found->remembered) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

}  // namespace quarn::server::git::testing
