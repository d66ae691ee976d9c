// The pieces of the file transfers that the end-to-end client cannot reach: path resolution rules, the
// atomic save's clean-up when it fails, and a folder upload sink fed a stream in awkward chunks.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/test_process.hpp"
#include "server/connection/request_upload.hpp"
#include "server/features/files.hpp"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;
using server::features::FileStatus;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> save_leftovers(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(".quarn-save-"))
            out.push_back(entry.path().filename().string());
    return out;
}

TEST(FilesTransfer, PathsResolveAgainstTheBaseFolder) {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    const std::string cwd = fs::current_path().string();
    struct Case {
        std::optional<std::string> base;
        std::string path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/work/project", "src/a.txt", "/work/project/src/a.txt"},
        {"/work/project", "/etc/hosts", "/etc/hosts"},
        {"/work/project", "~", home},
        {"/work/project", "~/notes", std::string(home) + "/notes"},
        {"  /work/project\t", "a", "/work/project/a"},  // the base is trimmed
        {"~/code", "a", std::string(home) + "/code/a"},
        {std::nullopt, "a", cwd + "/a"},
        {"   ", "a", cwd + "/a"},
    };
    for (const auto& c : cases) {
        auto resolved = server::features::resolve_filesystem_path(c.base, c.path);
        ASSERT_TRUE(resolved) << c.path << ": " << resolved.error();
        ASSERT_TRUE(*resolved) << c.path;
        EXPECT_EQ(**resolved, c.expected) << c.base.value_or("(none)") << " + " << c.path;
    }
}

TEST(FilesTransfer, AFailedSaveLeavesTheTargetAndNoTemporaryFile) {
    TempDir dir;
    const fs::path target = dir / "kept.txt";
    std::ofstream(target) << "original";
    auto writes = [](std::string text) {
        return [text](int fd) -> FileStatus {
            if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                return unexpected(std::string("short write"));
            return {};
        };
    };
    auto failing = [](int fd) -> FileStatus {
        (void)::write(fd, "partial", 7);
        return unexpected(std::string("disk on fire"));
    };

    auto failed = server::features::save_file_atomically(target, failing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "disk on fire");
    EXPECT_EQ(read_all(target), "original");
    EXPECT_TRUE(save_leftovers(dir.path()).empty());

    // A folder in the way makes the final rename fail: still nothing left behind.
    fs::create_directory(dir / "folder");
    auto onto_folder = server::features::save_file_atomically(dir / "folder", writes("x"));
    ASSERT_FALSE(onto_folder);
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_TRUE(save_leftovers(dir.path()).empty());

    // A new file gets 0666 less the umask; a saved one keeps its bits.
    const mode_t mask = ::umask(022);
    ASSERT_TRUE(server::features::save_file_atomically(dir / "new.txt", writes("new")));
    EXPECT_EQ(fs::status(dir / "new.txt").permissions(), fs::perms(0644));
    fs::permissions(target, fs::perms(0600));
    ASSERT_TRUE(server::features::save_file_atomically(target, writes("changed")));
    ::umask(mask);
    EXPECT_EQ(read_all(target), "changed");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));
}

// Folder-stream frames as the sender writes them.
std::vector<std::uint8_t> file_begin(std::string_view path, std::uint64_t size) {
    std::vector<std::uint8_t> out{1, static_cast<std::uint8_t>(path.size()),
                                  static_cast<std::uint8_t>(path.size() >> 8)};
    out.insert(out.end(), path.begin(), path.end());
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    return out;
}
std::vector<std::uint8_t> chunk(std::string_view data) {
    std::vector<std::uint8_t> out{2};
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(data.size() >> (8 * i)));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}
std::vector<std::uint8_t> file_end() {
    return {3, 0, 0, 0, 0, 0, 0, 0, 0};
}

TEST(FilesTransfer, AnUploadSinkWritesWhateverTheChunkBoundaries) {
    TempDir dir;
    std::vector<std::uint8_t> stream;
    for (const auto& part :
         {file_begin("top/a.txt", 5), chunk("hel"), chunk("lo"), file_end(), file_begin("top/deep/b.txt", 3),
          chunk("bee"), file_end(), std::vector<std::uint8_t>{4}})
        stream.insert(stream.end(), part.begin(), part.end());

    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, stream.size()}) {
        SCOPED_TRACE(piece);
        const fs::path destination = dir / ("by-" + std::to_string(piece));
        fs::create_directory(destination);
        server::connection::FolderUploadSink sink("t", core::SessionId::new_random(), destination);
        for (std::size_t at = 0; at < stream.size(); at += piece)
            sink.push(std::span(stream).subspan(at, std::min(piece, stream.size() - at)));
        EXPECT_EQ(sink.error(), std::nullopt);
        EXPECT_EQ(sink.files(), 2u);
        EXPECT_EQ(sink.bytes(), 8u);
        EXPECT_EQ(read_all(destination / "top" / "a.txt"), "hello");
        EXPECT_EQ(read_all(destination / "top" / "deep" / "b.txt"), "bee");
    }

    // A sink that could not start only counts the body away and reports why.
    server::connection::FolderUploadSink refused("t", core::SessionId::new_random(),
                                                 unexpected(std::string("Session not found")));
    refused.push(stream);
    EXPECT_EQ(refused.result().error, "Session not found");
    EXPECT_EQ(refused.result().files, 0u);
}

}  // namespace
}  // namespace quarn::test
