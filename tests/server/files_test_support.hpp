#pragma once
// Helpers of the file tests: git run in a folder, and a private folder on a memory file system for
// tests that make many files or need a second file system.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/test_process.hpp"

namespace quarn::test {

// git with `args` in `dir`, as a committer named T; the test fails when git does.
inline void git(const std::filesystem::path& dir, std::vector<std::string> args) {
    std::vector<std::string> argv{
        "git", "-C", dir.string(), "-c", "user.name=T", "-c", "user.email=t@example.com"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = run_process(argv);
    ASSERT_EQ(result.exit_code, 0) << result.err;
}

// The user's runtime folder, else /dev/shm (a 0700 folder made there).

// Removed afterwards; an empty path when there is no memory file system.
class MemoryDir {
public:
    MemoryDir() {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime == nullptr || !std::filesystem::is_directory(runtime)) runtime = "/dev/shm";
        if (!std::filesystem::is_directory(runtime)) return;
        std::string pattern = std::string(runtime) + "/quarn-files-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~MemoryDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    MemoryDir(const MemoryDir&) = delete;
    MemoryDir& operator=(const MemoryDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace quarn::test
