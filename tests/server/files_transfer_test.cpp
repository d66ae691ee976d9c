// The pieces of the file transfers that the end-to-end client cannot reach: a save's clean-up and
// restore when it fails, and a folder upload sink fed a stream in awkward chunks.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/async/runtime.hpp"
#include "common/scoped_env.hpp"
#include "common/test_deadline.hpp"
#include "common/test_process.hpp"
#include "server/connection/request_upload.hpp"
#include "server/features/files.hpp"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;
using quarn::testing::ScopedEnv;
using server::features::FileStatus;

// Reads the file as raw bytes. A file that cannot be opened gives an empty string, the same as an
// empty file, so the tests below ask fs::exists when a file must be absent.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Names of a save's temporary files that lie directly in `folder`; subfolders are not searched.
// The tests expect an empty list after a failed save as well as after a good one.
std::vector<std::string> save_leftovers(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(".quarn-save-"))
            out.push_back(entry.path().filename().string());
    return out;
}

// Content that a save writes: `text`.
server::features::SaveContent writes(std::string text) {
    // The text is captured by copy because the callback outlives this call's parameter.
    return [text](int fd) -> FileStatus {
        // An error (-1) and a partial write both differ from the text's size, so either one
        // becomes a failed status.
        if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return unexpected(std::string("short write"));
        return {};
    };
}

TEST(FilesTransfer, AFailedSaveLeavesTheTargetAndNoTemporaryFile) {
    TempDir dir;
    const fs::path target = dir / "kept.txt";
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // bytes are in the file before the save starts.
    std::ofstream(target) << "original";
    auto failing = [](int fd) -> FileStatus {
        (void)::write(fd, "partial", 7);
        return unexpected(std::string("disk on fire"));
    };

    // The callback writes the full 7 bytes announced here and then fails, so the error comes from
    // the callback's status and not from a size that does not match.
    auto failed = server::features::save_file(target, 7, failing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "disk on fire");
    EXPECT_EQ(read_all(target), "original");
    EXPECT_TRUE(save_leftovers(dir.path()).empty());

    // Only a regular file is replaced: a folder or a FIFO stays what it is.
    fs::create_directory(dir / "folder");
    EXPECT_EQ(server::features::save_file(dir / "folder", 1, writes("x")).error(),
              "Cannot save over a folder: " + (dir / "folder").string());
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    // A plain open of a FIFO for writing waits for a reader, and there is none here. The save has
    // to learn the type before such an open, or the test would hang.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The link's text is relative, so it resolves beside the link to the FIFO. The save must look
    // through the link to find the special file, yet name the link in its error.
    fs::create_symlink("fifo", dir / "to-fifo");
    for (const char* name : {"fifo", "to-fifo"})
        EXPECT_EQ(server::features::save_file(dir / name, 1, writes("x")).error(),
                  "Cannot save over a special file: " + (dir / name).string());
    EXPECT_EQ(fs::status(dir / "fifo").type(), fs::file_type::fifo);
    EXPECT_TRUE(save_leftovers(dir.path()).empty());

    // A new file gets 0666 less the umask; a saved one keeps its bits.
    const mode_t mask = ::umask(022);
    // With the umask at 022 the new file's 0666 becomes 0644. The umask belongs to the whole
    // process, so it is put back after the two saves.
    ASSERT_TRUE(server::features::save_file(dir / "new.txt", 3, writes("new")));
    EXPECT_EQ(fs::status(dir / "new.txt").permissions(), fs::perms(0644));
    // 0600 differs from the 0644 that a fresh file gets here, so a save that replaced the file
    // without copying its mode would fail the last check.
    fs::permissions(target, fs::perms(0600));
    ASSERT_TRUE(server::features::save_file(target, 7, writes("changed")));
    ::umask(mask);
    EXPECT_EQ(read_all(target), "changed");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));
}

TEST(FilesTransfer, AnInPlaceSaveKeepsLinksAndAttributesAndPutsTheOldBytesBackOnFailure) {
    TempDir dir;
    // An in-place save keeps the old bytes aside under HOME, and the test looks into that folder
    // further down. Without this line the copy would go to the home of whoever runs the tests.
    ScopedEnv home{"HOME", dir.path().string()};
    const fs::path target = dir / "linked.txt";
    const fs::path other = dir / "other-name.txt";
    std::ofstream(target) << "the original content";
    // Two names now share one inode. A save by rename would give `target` a new inode and leave
    // the old content under `other`, so the checks below read through `other` to see what happened
    // to the shared file.
    fs::create_hard_link(target, other);
    fs::permissions(target, fs::perms(0640));
    // Some file systems refuse user attributes, so the outcome is kept and the attribute checks
    // are left out where setting one failed.
    const bool xattrs = ::setxattr(target.c_str(), "user.kept", "yes", 3, 0) == 0;

    // Half the new bytes reach the file before the failure.
    const auto failing = [](int fd) -> FileStatus {
        (void)::write(fd, "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX", 40);
        return unexpected(std::string("disk on fire"));
    };
    // The original has 20 bytes and the callback writes 40 before it fails. Writing the old bytes
    // back is therefore not enough: the file must also be cut to 20 again, or 20 X's would follow
    // them.
    auto failed = server::features::save_file(target, 80, failing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "disk on fire");
    EXPECT_EQ(read_all(other), "the original content");

    // The first text puts 5 bytes over 20, which shows that the rest of the old content is cut
    // off; the second puts 46 over 5, which shows that the file grows.
    for (const std::string text : {"short", "a good deal longer than the content was before"}) {
        ASSERT_TRUE(server::features::save_file(target, text.size(), writes(text)));
        EXPECT_EQ(read_all(other), text);
    }
    EXPECT_EQ(fs::hard_link_count(target), 2u);
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
    if (xattrs) {
        // getxattr adds no terminator. The zeroed buffer supplies one after the 3 bytes, so that
        // the value can be compared as a C string.
        char value[8] = {};
        EXPECT_EQ(::getxattr(target.c_str(), "user.kept", value, sizeof value), 3);
        EXPECT_STREQ(value, "yes");
    }
    EXPECT_TRUE(save_leftovers(dir.path()).empty());
    // fs::is_empty throws when the folder is missing, so this also shows that the folder was made
    // during the saves and then emptied.
    EXPECT_TRUE(fs::is_empty(dir / ".ostrelterminal" / "tmp" / "saves"));

    // A file on its own is replaced by a rename, and takes the attributes along.
    const fs::path single = dir / "single.txt";
    std::ofstream(single) << "old";
    fs::permissions(single, fs::perms(0604));
    const bool single_xattrs = ::setxattr(single.c_str(), "user.kept", "yes", 3, 0) == 0;
    struct stat before {};
    ASSERT_EQ(::stat(single.c_str(), &before), 0);
    ASSERT_TRUE(server::features::save_file(single, 3, writes("new")));
    struct stat after {};
    ASSERT_EQ(::stat(single.c_str(), &after), 0);
    // A temporary file and the file it replaces exist at the same time, so they cannot share an
    // inode number. A different number therefore means a replacement, and the same number a write
    // in place.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(read_all(single), "new");
    EXPECT_EQ(fs::status(single).permissions(), fs::perms(0604));
    // A size of 0 makes getxattr return the value's length without copying it.
    if (single_xattrs) EXPECT_EQ(::getxattr(single.c_str(), "user.kept", nullptr, 0), 3);
}

// Run through setpriv by the test below, as another user: saves the file QUARN_SAVE_AS_OTHER names.
TEST(FilesTransfer, SaveAsAnotherUser) {
    const char* target = std::getenv("QUARN_SAVE_AS_OTHER");
    // In an ordinary run the variable is unset and the test steps aside.
    if (target == nullptr)
        GTEST_SKIP() << "the save that FilesTransfer.AWriterThatCannotKeepTheOwner... runs";
    const auto saved = server::features::save_file(target, 3, writes("new"));
    ASSERT_TRUE(saved) << saved.error();
}

// The server as another user saving a root-owned 0666 file in a 0777 folder: its copy could not take
// the owner, so the content goes in place and owner, mode and inode stay.
TEST(FilesTransfer, AWriterThatCannotKeepTheOwnerLeavesOwnerModeAndInode) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to save as another user";
    TempDir dir;
    // The child must be free to enter this folder and create files in it, so that the owner is
    // what rules out a replacement and not the folder's permissions.
    fs::permissions(dir.path(), fs::perms(0777));
    const fs::path target = dir / "root-owned.txt";
    std::ofstream(target) << "old";
    fs::permissions(target, fs::perms(0666));
    // The other user's home, where an in-place save keeps the old bytes aside.
    const fs::path home = dir / "home";
    fs::create_directory(home);
    // The child has to make folders under this home for the old bytes, which it could not do while
    // root owned it.
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    // The link names the running test program, so the child is the same binary, narrowed by the
    // filter to the one test above.
    const auto self = fs::read_symlink("/proc/self/exe").string();
    const auto run = run_process({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "env",
                                  "HOME=" + home.string(), "QUARN_SAVE_AS_OTHER=" + target.string(), self,
                                  "--gtest_filter=FilesTransfer.SaveAsAnotherUser"});
    // A skipped test also ends with exit code 0, so this check alone does not prove that the child
    // saved anything; the content check below does.
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(read_all(target), "new");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(after.st_gid, before.st_gid);
    // The mask drops the file type bits of st_mode and leaves the permission bits to compare.
    EXPECT_EQ(after.st_mode & 07777, 0666u);
    EXPECT_TRUE(save_leftovers(dir.path()).empty());
}

// Folder-stream frames as the sender writes them.
std::vector<std::uint8_t> file_begin(std::string_view path, std::uint64_t size) {
    // Type byte 1, the path's length in two bytes, low byte first, then the path and the size in
    // eight bytes. "top/a.txt" with size 5 gives 1, 9, 0, the nine characters, 5 and seven zeros:
    // 20 bytes.
    std::vector<std::uint8_t> out{1, static_cast<std::uint8_t>(path.size()),
                                  static_cast<std::uint8_t>(path.size() >> 8)};
    out.insert(out.end(), path.begin(), path.end());
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    return out;
}
// Type byte 2, the data's length in four bytes, low byte first, then the data: "hel" becomes 2, 3,
// 0, 0, 0, 'h', 'e', 'l'. One file may be spread over several of these.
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
    // Two files, the first in two chunks, and the single byte 4 at the end. The stream has 87
    // bytes, of which 8 are file content.
    for (const auto& part :
         {file_begin("top/a.txt", 5), chunk("hel"), chunk("lo"), file_end(), file_begin("top/deep/b.txt", 3),
          chunk("bee"), file_end(), std::vector<std::uint8_t>{4}})
        stream.insert(stream.end(), part.begin(), part.end());

    // Pieces of 1 byte split the numbers and paths; pieces of 7 cut the first frame right after
    // "top/", inside its path. The sink has to carry a half-read frame from one push to the next.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, stream.size()}) {
        SCOPED_TRACE(piece);
        // With a folder per round the names are free again; in a shared one the second round would
        // get copy names.
        const fs::path destination = dir / ("by-" + std::to_string(piece));
        fs::create_directory(destination);
        server::connection::FolderUploadSink sink("t", core::SessionId::new_random(), destination);
        for (std::size_t at = 0; at < stream.size(); at += piece)
            sink.push(std::span(stream).subspan(at, std::min(piece, stream.size() - at)));
        // finish() is not called here: a stream that was pushed to its closing byte must already
        // have its files in place.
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

// Files go into the folders they name, found again when the stream returns to one; a link inside the
// destination is followed, a name taken gets a copy name, and a link that leads out gets nothing made
// outside.
TEST(FilesTransfer, AnUploadSinkKeepsItsFilesUnderTheDestination) {
    TempDir dir;
    const fs::path destination = dir / "in", outside = dir / "out";
    fs::create_directories(destination / "inner");
    fs::create_directories(outside);
    fs::create_directory_symlink("inner", destination / "alias");
    fs::create_directory_symlink(outside, destination / "escape");
    std::ofstream(destination / "taken.txt") << "old";

    std::vector<std::uint8_t> stream;
    for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{{"d1/f", "1"},
                                                                                     {"d2/f", "2"},
                                                                                     {"d1/g", "3"},
                                                                                     {"alias/x.txt", "4"},
                                                                                     {"taken.txt", "5"},
                                                                                     {"taken.txt", "6"},
                                                                                     {"d1/sub/h", "7"}}) {
        for (const auto& part : {file_begin(path, text.size()), chunk(text), file_end()})
            stream.insert(stream.end(), part.begin(), part.end());
    }
    server::connection::FolderUploadSink sink("t", core::SessionId::new_random(), destination);
    sink.push(stream);
    // This stream has no closing byte 4, so finish() is what tells the sink that nothing more
    // comes.
    sink.finish();
    EXPECT_EQ(sink.error(), std::nullopt);
    EXPECT_EQ(sink.files(), 7u);
    // "alias/x.txt" is looked up under "inner", where the link leads. The two uploads of
    // "taken.txt" become "taken copy.txt" and "taken copy 2.txt", and the file that was there
    // keeps its "old".
    for (const auto& [path, text] :
         std::vector<std::pair<std::string, std::string>>{{"d1/f", "1"},
                                                          {"d2/f", "2"},
                                                          {"d1/g", "3"},
                                                          {"inner/x.txt", "4"},
                                                          {"taken.txt", "old"},
                                                          {"taken copy.txt", "5"},
                                                          {"taken copy 2.txt", "6"},
                                                          {"d1/sub/h", "7"}})
        EXPECT_EQ(read_all(destination / path), text) << path;

    // Three ways out: a file straight through the link, a new folder behind the link, and ".."
    // steps that climb from "alias" over the destination to "out".
    for (const std::string path : {"escape/evil.txt", "escape/new/evil.txt", "alias/../../out/evil.txt"}) {
        SCOPED_TRACE(path);
        std::vector<std::uint8_t> evil;
        for (const auto& part : {file_begin(path, 4), chunk("evil"), file_end()})
            evil.insert(evil.end(), part.begin(), part.end());
        server::connection::FolderUploadSink refused("t", core::SessionId::new_random(), destination);
        refused.push(evil);
        refused.finish();
        EXPECT_EQ(refused.files(), 0u);
        EXPECT_TRUE(refused.error().has_value());
        // The folder has to be empty, not just free of evil.txt: the second path would otherwise
        // leave its "new" folder there.
        EXPECT_TRUE(fs::is_empty(outside));
    }
}

TEST(FilesTransfer, AShortFileIsReportedAndNotLeftUnderItsName) {
    TempDir dir;
    std::vector<std::uint8_t> stream;
    // a.txt ends 3 bytes short; b.txt is whole; c.bin declares 3 GB and the body stops after 1 byte.
    for (const auto& part : {file_begin("a.txt", 5), chunk("he"), file_end(), file_begin("b.txt", 3),
                             chunk("bee"), file_end(), file_begin("c.bin", 3000000000ull), chunk("x")})
        stream.insert(stream.end(), part.begin(), part.end());
    server::connection::FolderUploadSink sink("t", core::SessionId::new_random(), dir.path());
    sink.push(stream);
    sink.finish();
    const auto result = sink.result();
    // a.txt got 2 of 5 bytes, hence 3 short. The first failure is spelled out, and c.bin is the
    // one more file. b.txt between them still arrives and is the one file counted.
    EXPECT_EQ(result.error, "Upload of a.txt ended 3 bytes short of its 5 bytes (and 1 more file)");
    EXPECT_EQ(result.files, 1u);
    EXPECT_EQ(read_all(dir / "b.txt"), "bee");
    EXPECT_FALSE(fs::exists(dir / "a.txt"));
    EXPECT_FALSE(fs::exists(dir / "c.bin"));

    // A stream cancelled by its sender leaves no half file either.
    std::vector<std::uint8_t> cancelled;
    // The last frame is type byte 5, a two-byte length and the text "no", which comes back in the
    // error. It arrives with 2 of the 4 bytes of d.txt written.
    for (const auto& part :
         {file_begin("d.txt", 4), chunk("ab"), std::vector<std::uint8_t>{5, 2, 0, 'n', 'o'}})
        cancelled.insert(cancelled.end(), part.begin(), part.end());
    server::connection::FolderUploadSink stopped("t", core::SessionId::new_random(), dir.path());
    stopped.push(cancelled);
    stopped.finish();
    EXPECT_EQ(stopped.result().error, "cancelled: no");
    EXPECT_FALSE(fs::exists(dir / "d.txt"));
}

// Chunks handed on behind the reader reach the file whole and in order; an upload dropped mid-stream
// still writes what it was given.
TEST(FilesTransfer, AnUploadWrittenBehindTheReaderKeepsItsBytesInOrder) {
    TempDir dir;
    common::async::Runtime runtime({.worker_threads = 2});
    // Two and a half batches, so the last one is part full and has to be written out without ever
    // filling up.
    const std::size_t size = 5 * server::connection::UploadWriteBehind::kBatchBytes / 2;
    std::string content(size, '\0');
    // The bytes vary with their position, so that pieces swapped, lost or written twice do not
    // compare equal.
    for (std::size_t i = 0; i < size; ++i)
        content[i] = static_cast<char>((i * 2654435761u) >> 13);
    // The stream of one file, in the frame-sized pieces a connection hands on.
    const auto pieces = [&](std::string_view name, std::size_t given) {
        // The header declares the full size even when fewer bytes follow, which leaves the file of
        // the dropped upload unfinished.
        std::vector<std::uint8_t> stream = file_begin(name, size);
        for (std::size_t at = 0; at < given; at += 4093) {
            const auto part =
                chunk(std::string_view(content).substr(at, std::min<std::size_t>(4093, given - at)));
            stream.insert(stream.end(), part.begin(), part.end());
        }
        std::vector<std::vector<std::uint8_t>> out;
        // A full chunk frame has 4093 + 5 = 4098 bytes and 61396 is no multiple of that, so pieces
        // end inside frames.
        for (std::size_t at = 0; at < stream.size(); at += 61396)
            out.emplace_back(
                stream.begin() + static_cast<std::ptrdiff_t>(at),
                stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + 61396)));
        return out;
    };

    // The lambda captures by reference and is itself a temporary that lives to the end of this
    // statement, so the coroutine must be done when block_on returns.
    runtime.block_on([&]() -> Async<void> {
        server::connection::UploadWriteBehind whole(std::make_unique<server::connection::FolderUploadSink>(
                                                        "t", core::SessionId::new_random(), dir.path()),
                                                    runtime.executor());
        for (auto& piece : pieces("whole.bin", size))
            co_await whole.push(std::move(piece));
        for (auto& piece : std::vector<std::vector<std::uint8_t>>{file_end(), {4}})
            co_await whole.push(std::move(piece));
        // finish() hands the sink back, so its error and counts are read after the writing is
        // over.
        const auto sink = co_await whole.finish();
        EXPECT_EQ(sink->error(), std::nullopt);
        EXPECT_EQ(sink->files(), 1u);
        EXPECT_EQ(sink->bytes(), size);

        // This one gets half of its file and no finish(); it is destroyed when the coroutine ends.
        server::connection::UploadWriteBehind dropped(std::make_unique<server::connection::FolderUploadSink>(
                                                          "t", core::SessionId::new_random(), dir.path()),
                                                      runtime.executor());
        for (auto& piece : pieces("dropped.bin", size / 2))
            co_await dropped.push(std::move(piece));
    }());
    EXPECT_TRUE(read_all(dir / "whole.bin") == content);
    // The writing may still go on after the drop, so the size is polled. With `ec`, a file that is
    // not there yet gives a size that does not match instead of an exception.
    EXPECT_TRUE(poll_until([&] {
        std::error_code ec;
        return fs::file_size(dir / "dropped.bin", ec) == size / 2;
    }));
    EXPECT_TRUE(read_all(dir / "dropped.bin") == content.substr(0, size / 2));
    // Shut down after the poll, because the dropped upload's writing was given this runtime's
    // executor.
    runtime.shutdown();
}

}  // namespace
}  // namespace quarn::test
