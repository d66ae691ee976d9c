// The explorer's path operations on real folders: create, rename, delete and paste with their edge
// cases, a move between two file systems, the delete guard, special files, and two renames racing
// for one name.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/scoped_env.hpp"
#include "common/test_process.hpp"
#include "files_test_support.hpp"
#include "server/files/file_ops.hpp"

namespace quarn::server::files {
namespace {

namespace fs = std::filesystem;
using quarn::test::TempDir;
using quarn::testing::ScopedEnv;

// Parent folders are made first, so a test can name a deep path in one call. Writing to a path
// that exists replaces its text.
void write(const fs::path& path, std::string_view text = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A missing file reads as an empty string, so comparing with a non-empty text also shows that the
// file exists.
std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// The last link of the path is not followed, so a dangling link counts as present. fs::exists
// would report it as missing, and a link left behind by a delete could go unnoticed.
bool lexists(const fs::path& path) {
    return fs::symlink_status(path).type() != fs::file_type::not_found;
}

// Each test gets its own fixture and so its own temporary folder. The order of the members
// matters: dir is read from temp, and base from dir. Relative paths in the calls are resolved
// against base.
class FileOpsTest : public ::testing::Test {
protected:
    TempDir temp;
    fs::path dir = temp.path();
    std::optional<std::string> base = dir.string();
};

TEST_F(FileOpsTest, CreatesFilesAndFolders) {
    // The last argument picks the kind: false makes an empty file, true a folder. The missing
    // parents a and a/b are made on the way.
    ASSERT_TRUE(create_path(base, "a/b/c.txt", false));
    EXPECT_TRUE(fs::is_regular_file(dir / "a/b/c.txt"));
    EXPECT_EQ(fs::file_size(dir / "a/b/c.txt"), 0u);
    EXPECT_EQ(create_path(base, "a/b/c.txt", false).error(), "File exists");
    ASSERT_TRUE(create_path(base, "a/b", true));  // an existing folder is fine
    ASSERT_TRUE(create_path(base, "x/y/z", true));
    EXPECT_TRUE(fs::is_directory(dir / "x/y/z"));
    // c.txt is a file, so nothing can be created below it, even when a folder is asked for.
    EXPECT_FALSE(create_path(base, "a/b/c.txt/under", true));
}

TEST_F(FileOpsTest, RenamesWithoutReplacing) {
    write(dir / "a.txt", "a");
    write(dir / "b.txt", "b");
    fs::create_symlink("nowhere", dir / "dangling");
    // The relative and the absolute spelling name one file. They must be compared as resolved
    // paths before the destination is looked up, or a.txt would be refused as its own obstacle.
    ASSERT_TRUE(rename_path(base, "a.txt", dir.string() + "/a.txt"));  // the same path: nothing happens
    EXPECT_EQ(rename_path(base, "a.txt", "b.txt").error(), "Destination already exists: b.txt");
    // The link's target does not exist, so a check that follows links would take the name for free
    // and the rename would replace the link.
    EXPECT_EQ(rename_path(base, "a.txt", "dangling").error(), "Destination already exists: dangling");
    EXPECT_EQ(read(dir / "b.txt"), "b");
    ASSERT_TRUE(rename_path(base, "a.txt", "c.txt"));
    EXPECT_EQ(read(dir / "c.txt"), "a");
    EXPECT_FALSE(lexists(dir / "a.txt"));
    EXPECT_EQ(rename_path(base, "missing", "d").error(), "No such file or directory");
    // A link named with a trailing slash is renamed as the link, not as its folder.
    fs::create_directories(dir / "target");
    fs::create_directory_symlink(dir / "target", dir / "link");
    ASSERT_TRUE(rename_path(base, "link/", "renamed-link"));
    EXPECT_TRUE(fs::is_symlink(dir / "renamed-link"));
    EXPECT_TRUE(fs::is_directory(dir / "target"));
}

TEST_F(FileOpsTest, TwoRenamesOntoOneNameLoseNoFile) {
    // One round may miss the moment when both threads find the name free, so the race is repeated,
    // each time in a new folder.
    for (int round = 0; round < 50; ++round) {
        const auto folder = dir / ("r" + std::to_string(round));
        write(folder / "one", "1");
        write(folder / "two", "2");
        std::atomic<int> wins = 0;
        std::atomic<bool> go = false;
        // Both threads spin until go is set. Without this the first could finish before the second
        // has even started.
        auto racer = [&](const char* name) {
            while (!go) {
            }
            if (rename_path(folder.string(), name, "same")) ++wins;
        };
        std::thread a(racer, "one"), b(racer, "two");
        go = true;
        a.join();
        b.join();
        // The loser must get an error. Two successes would mean that one file had replaced the
        // other.
        EXPECT_EQ(wins, 1);
        // Two entries remain: "same" and the loser under its old name. A lost file would leave
        // one.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
    }
}

TEST_F(FileOpsTest, DeletesFoldersLinksAndPassesOverMissingPaths) {
    write(dir / "tree/a/b.txt");
    write(dir / "file.txt");
    fs::create_directories(dir / "kept");
    write(dir / "kept/inside.txt");
    fs::create_directory_symlink(dir / "kept", dir / "link");
    fs::create_directory_symlink(dir / "kept", dir / "slash-link");
    // "gone" stands before other paths to show that a missing one does not end the run. The slash
    // after "slash-link" would normally lead into the folder, yet the link itself has to go.
    ASSERT_TRUE(delete_paths(base, {"tree", "gone", "file.txt", "link", "slash-link/"}));
    EXPECT_FALSE(lexists(dir / "tree"));
    EXPECT_FALSE(lexists(dir / "file.txt"));
    EXPECT_FALSE(lexists(dir / "link"));
    EXPECT_FALSE(lexists(dir / "slash-link"));
    EXPECT_TRUE(fs::exists(dir / "kept/inside.txt"));  // a link's target is untouched
}

TEST_F(FileOpsTest, RefusesToDeleteRootHomeAndSystemFoldersAndDeletesNothing) {
    write(dir / "home/me/work/a.txt");
    write(dir / "victim.txt");
    // With HOME inside the temporary folder, the home cases work on files made here and not on the
    // real home.
    ScopedEnv home("HOME", (dir / "home/me").string());
    fs::create_directory_symlink("/", dir / "to-root");
    fs::create_directory_symlink(dir / "home/me", dir / "to-home");
    struct Case {
        std::string path;
    };
    // The guard has to see through spellings: "~/work/.." folds back to the home folder,
    // "to-root/" and "to-home" reach guarded folders through links, and "/usr/../var" ends at
    // /var.
    for (const std::string path :
         {"/", "/usr", "/etc/", "/tmp", "~", "~/work/..", "to-root/", "to-home", "home/me/", "/usr/../var"}) {
        // victim.txt comes first in the list, so its survival shows that every path is checked
        // before the first delete. The message repeats the path as it was given, not as resolved.
        EXPECT_EQ(delete_paths(base, {"victim.txt", path}).error(), "Refusing to delete " + path) << path;
        EXPECT_TRUE(fs::exists(dir / "victim.txt")) << path;
    }
    EXPECT_TRUE(fs::exists(dir / "home/me/work/a.txt"));
    EXPECT_TRUE(is_protected_from_delete("/bin"));
    // The guard covers the listed folders themselves, not what lies below them: /usr/local and a
    // folder inside the home may be deleted.
    EXPECT_FALSE(is_protected_from_delete("/usr/local"));
    EXPECT_FALSE(is_protected_from_delete(dir / "home/me/work"));
}

TEST_F(FileOpsTest, PastesCopiesUnderFreeNamesAndKeepsLinks) {
    write(dir / "notes.txt", "n");
    write(dir / "dir/inner.txt", "i");
    fs::create_symlink("inner.txt", dir / "dir/rel-link");
    ::chmod((dir / "notes.txt").c_str(), 0640);
    // Pasting into "." puts the copies beside their sources, where the names are taken. The first
    // copy becomes "notes copy.txt", the next "notes copy 2.txt", with the number before the
    // extension.
    ASSERT_TRUE(paste_paths(base, {"notes.txt", "dir"}, ".", false));
    ASSERT_TRUE(paste_paths(base, {"notes.txt"}, ".", false));
    EXPECT_EQ(read(dir / "notes copy.txt"), "n");
    EXPECT_EQ(read(dir / "notes copy 2.txt"), "n");
    EXPECT_EQ(fs::status(dir / "notes copy.txt").permissions(), fs::perms(0640));
    EXPECT_EQ(read(dir / "dir copy/inner.txt"), "i");
    // The link is copied as a link with its text unchanged, so the relative target now means the
    // inner.txt of the copy.
    EXPECT_EQ(fs::read_symlink(dir / "dir copy/rel-link"), "inner.txt");

    // A link to the source leads into it as surely as its own path does.
    fs::create_directories(dir / "dir/sub");
    fs::create_directory_symlink("dir", dir / "link");
    struct Case {
        std::vector<std::string> sources;
        std::string destination;
        std::string error;
    };
    for (const auto& c :
         std::vector<Case>{{{"dir"}, "dir/sub", "Cannot paste 'dir' into itself or its descendant"},
                           {{"dir"}, "dir", "Cannot paste 'dir' into itself or its descendant"},
                           {{"dir"}, "link/sub", "Cannot paste 'dir' into itself or its descendant"},
                           {{"/"}, ".", "Cannot paste '/' into itself or its descendant"},
                           {{"missing.txt"}, ".", "No such file or directory"},
                           {{"notes.txt"}, "no-such-folder", "No such file or directory"}}) {
        // Copy and cut must fail with the same words, so the checks may not depend on which of the
        // two is asked for.
        for (const bool cut : {false, true}) {
            auto pasted = paste_paths(base, c.sources, c.destination, cut);
            ASSERT_FALSE(pasted) << c.destination << " cut=" << cut;
            EXPECT_EQ(pasted.error(), c.error) << c.destination << " cut=" << cut;
        }
    }
    // After twelve refused pastes, six cases in two modes, the folder must hold just what it held
    // before. The names are sorted because directory iteration has no fixed order.
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "dir"))
        left.push_back(entry.path().lexically_relative(dir / "dir").string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"inner.txt", "rel-link", "sub"}));
}

TEST_F(FileOpsTest, PasteStopsAtTheFirstFailureAndKeepsWhatItDid) {
    // "3" is left out on purpose, so the paste below fails in the middle of its list.
    for (const char* name : {"1", "2", "4", "5"})
        write(dir / "src" / name, name);
    fs::create_directories(dir / "dst");
    auto pasted = paste_paths(base, {"src/1", "src/2", "src/3", "src/4", "src/5"}, "dst", true);
    ASSERT_FALSE(pasted);
    // Nothing is rolled back: 1 and 2 stay moved, while 4 is never reached and stays at its
    // source.
    EXPECT_TRUE(fs::exists(dir / "dst/1"));
    EXPECT_TRUE(fs::exists(dir / "dst/2"));
    EXPECT_FALSE(lexists(dir / "src/1"));
    EXPECT_TRUE(fs::exists(dir / "src/4"));
    EXPECT_FALSE(lexists(dir / "dst/4"));
}

TEST_F(FileOpsTest, MovesTakeAFreeNameAndSpecialFilesAreNotCopied) {
    write(dir / "a/x.txt", "a");
    write(dir / "b/x.txt", "b");
    // A cut does not replace either: b/x.txt keeps its text and the arriving file becomes "x
    // copy.txt".
    ASSERT_TRUE(paste_paths(base, {"a/x.txt"}, "b", true));
    EXPECT_EQ(read(dir / "b/x.txt"), "b");
    EXPECT_EQ(read(dir / "b/x copy.txt"), "a");
    EXPECT_FALSE(lexists(dir / "a/x.txt"));

    // Opening a pipe to read it would block until a writer came, so a copy has to refuse it by its
    // type and leave nothing at the destination.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(paste_paths(base, {"pipe"}, "b", false).error(),
              "Cannot copy special file: " + (dir / "pipe").string());
    EXPECT_FALSE(lexists(dir / "b/pipe"));
    ASSERT_TRUE(paste_paths(base, {"pipe"}, "b", true));  // a move within one file system is a rename
    EXPECT_EQ(fs::status(dir / "b/pipe").type(), fs::file_type::fifo);
}

TEST_F(FileOpsTest, NoFreeNameIsAnError) {
    // 100,000 names are quicker to make in memory.
    quarn::test::MemoryDir memory;
    // An empty memory path means that there is no memory folder; the names are then made on disk,
    // which is slower but tests the same.
    const fs::path dst = memory.path().empty() ? dir / "dst" : memory.path();
    write(dir / "src/n.txt");
    write(dst / "n.txt");
    write(dst / "n copy.txt");
    // With "n.txt" and "n copy.txt", the numbers 2 to 99999 make 100,000 taken names. Each file is
    // closed at once, or the process would run out of descriptors.
    for (int i = 2; i <= 99999; ++i)
        ::close(::open((dst / ("n copy " + std::to_string(i) + ".txt")).c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_EQ(paste_paths(base, {"src/n.txt"}, dst.string(), false).error(),
              "No free name for n.txt in " + dst.string());
    EXPECT_EQ(paste_paths(base, {"src/n.txt"}, dst.string(), true).error(),
              "No free name for n.txt in " + dst.string());
    // The failed cut must leave its source in place.
    EXPECT_TRUE(fs::exists(dir / "src/n.txt"));
}

TEST_F(FileOpsTest, MovesBetweenFileSystemsCopyThenDelete) {
    quarn::test::MemoryDir memory;
    if (memory.path().empty()) GTEST_SKIP() << "no memory file system";
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat(memory.path().c_str(), &a), 0);
    ASSERT_EQ(::stat(dir.c_str(), &b), 0);
    // On one device a move is a plain rename, and the copy followed by a delete would not be
    // tested.
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "the memory folder and the build tree share a device";
    const fs::path& other = memory.path();
    write(other / "tree/deep/f.txt", "far");
    fs::create_symlink("deep/f.txt", other / "tree/link");
    write(other / "single.txt", "one");
    ASSERT_TRUE(paste_paths(base, {(other / "tree").string(), (other / "single.txt").string()}, ".", true));
    EXPECT_EQ(read(dir / "tree/deep/f.txt"), "far");
    EXPECT_EQ(fs::read_symlink(dir / "tree/link"), "deep/f.txt");
    EXPECT_EQ(read(dir / "single.txt"), "one");
    // The contents were checked above at the new place, so the missing sources complete the move:
    // nothing is lost and nothing is left behind.
    EXPECT_FALSE(lexists(other / "tree"));
    EXPECT_FALSE(lexists(other / "single.txt"));
}

}  // namespace
}  // namespace quarn::server::files
