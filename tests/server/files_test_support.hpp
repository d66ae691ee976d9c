#pragma once
// A private folder on a memory file system, for file tests that make many files or need a second
// file system: the user's runtime folder, else /dev/shm (a 0700 folder made there).

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace quarn::test {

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
