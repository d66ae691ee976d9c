// Folder streams: the frame layout, the incremental decoder, the reader that walks real folders, and
// the receiver's path helpers.

#include "transport/folder_stream.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <variant>

#include "support.hpp"

namespace quarn::transport {
namespace {

using test::bytes;
using test::hex;

std::vector<std::uint8_t> written(void (*write)(std::vector<std::uint8_t>&)) {
    std::vector<std::uint8_t> out;
    write(out);
    return out;
}

TEST(FolderFrameWriterTest, GoldenFrames) {
    std::vector<std::uint8_t> out;
    FolderFrameWriter::file_begin(out, "docs/a.txt", 258);
    EXPECT_EQ(out, hex("01 0a00 646f63732f612e747874 0201000000000000"));
    out.clear();
    FolderFrameWriter::chunk(out, bytes("hey"));
    EXPECT_EQ(out, hex("02 03000000 686579"));
    out.clear();
    FolderFrameWriter::file_end(out, 7);
    EXPECT_EQ(out, hex("03 0700000000000000"));
    EXPECT_EQ(written([](auto& o) { FolderFrameWriter::end(o); }), hex("04"));
    out.clear();
    FolderFrameWriter::error(out, "cancelled");
    EXPECT_EQ(out, hex("05 0900 63616e63656c6c6564"));
    out.clear();
    FolderFrameWriter::skip(out, "x", "invalid path");
    EXPECT_EQ(out, hex("06 0100 78 0c00 696e76616c69642070617468"));
}

std::vector<FolderFrame> push(FolderFrameDecoder& decoder, const std::vector<std::uint8_t>& data) {
    auto frames = decoder.push(data);
    EXPECT_TRUE(frames) << frames.error();
    return frames ? *frames : std::vector<FolderFrame>{};
}

TEST(FolderFrameDecoderTest, FramesCompleteAcrossPushes) {
    FolderFrameDecoder decoder;
    std::vector<std::uint8_t> begin;
    FolderFrameWriter::file_begin(begin, "a/b.bin", 100);
    EXPECT_TRUE(push(decoder, {begin.begin(), begin.begin() + 5}).empty());
    auto frames = push(decoder, {begin.begin() + 5, begin.end()});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(std::get<FolderFileBegin>(frames[0]), (FolderFileBegin{"a/b.bin", 100}));

    // A chunk of 100 bytes in pieces of 30 and 70 arrives as two pieces.
    std::vector<std::uint8_t> chunk;
    FolderFrameWriter::chunk(chunk, test::pattern(100));
    frames = push(decoder, {chunk.begin(), chunk.begin() + 5 + 30});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(std::get<FolderChunk>(frames[0]).data.size(), 30u);
    std::vector<std::uint8_t> rest(chunk.begin() + 35, chunk.end());
    FolderFrameWriter::file_end(rest, 0);
    FolderFrameWriter::skip(rest, "c", "unreadable");
    FolderFrameWriter::end(rest);
    rest.push_back(0x2a);  // after End: ignored
    frames = push(decoder, rest);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(std::get<FolderChunk>(frames[0]).data.size(), 70u);
    EXPECT_EQ(std::get<FolderFileEnd>(frames[1]).missing, 0u);
    EXPECT_EQ(std::get<FolderSkip>(frames[2]), (FolderSkip{"c", "unreadable"}));
    EXPECT_TRUE(std::holds_alternative<FolderEnd>(frames[3]));
    EXPECT_TRUE(decoder.finished());
    EXPECT_TRUE(push(decoder, bytes("\x04\x04")).empty());
}

TEST(FolderFrameDecoderTest, BrokenStreamsFailAndStayFailed) {
    const auto begin5 = [] {
        std::vector<std::uint8_t> out;
        FolderFrameWriter::file_begin(out, "f", 5);
        return out;
    }();
    auto then = [&](std::vector<std::uint8_t> tail) {
        auto out = begin5;
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    auto file_begin = [](std::string_view path) {
        std::vector<std::uint8_t> out;
        FolderFrameWriter::file_begin(out, path, 1);
        return out;
    };
    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
        {hex("2a"), "unknown frame kind 0x2a"},
        {hex("02 01000000 ff"), "chunk before FileBegin"},
        {then(hex("02 0a000000")), "chunk exceeds declared file size"},
        {then(hex("02 03000000 010203 02 03000000")), "chunk exceeds declared file size"},
        {file_begin("/etc/passwd"), "unsafe path in folder stream: \"/etc/passwd\""},
        {file_begin("../up"), "unsafe path in folder stream: \"../up\""},
        {file_begin("a/../../up"), "unsafe path in folder stream: \"a/../../up\""},
        {file_begin("a/.."), "unsafe path in folder stream: \"a/..\""},
        {file_begin("."), "unsafe path in folder stream: \".\""},
        {file_begin("a/./b"), "unsafe path in folder stream: \"a/./b\""},
        {file_begin(""), "unsafe path in folder stream: \"\""},
        {file_begin(std::string_view("a\0b", 3)), "unsafe path in folder stream: \"a\\u{0}b\""},
        {file_begin("x\r\x15y"), "unsafe path in folder stream: \"x\\u{d}\\u{15}y\""},
        {file_begin("evil\xE2\x80\xAEtxt.exe"), "unsafe path in folder stream: \"evil\\u{202e}txt.exe\""},
        {file_begin("d\xC2\x9B/f"), "unsafe path in folder stream: \"d\\u{9b}/f\""},
    };
    for (const auto& [data, text] : cases) {
        FolderFrameDecoder decoder;
        auto frames = decoder.push(data);
        ASSERT_FALSE(frames) << text;
        EXPECT_EQ(frames.error(), text);
        EXPECT_TRUE(decoder.failed());
        auto later = decoder.push(begin5);
        ASSERT_TRUE(later);
        EXPECT_TRUE(later->empty());
    }
    // A sender's Error ends the stream too.
    FolderFrameDecoder decoder;
    std::vector<std::uint8_t> error;
    FolderFrameWriter::error(error, "cancelled");
    auto frames = push(decoder, error);
    EXPECT_EQ(std::get<FolderError>(frames.at(0)).text, "cancelled");
    EXPECT_TRUE(push(decoder, begin5).empty());
}

TEST(FolderStreamPathTest, SafePathsAndResolution) {
    for (std::string_view safe : {"a", "a/b", "..a/b..", "docs/.hidden", "a//b"})
        EXPECT_TRUE(is_safe_stream_path(safe)) << safe;

    test::TempDir dir;
    std::filesystem::create_directories(dir / "dest/sub");
    std::filesystem::create_directories(dir / "outside");
    std::filesystem::create_directory_symlink(dir / "outside", dir / "dest/escape");
    EXPECT_EQ(*resolve_stream_path(dir / "dest", "sub/new.txt"), dir / "dest/sub/new.txt");
    EXPECT_EQ(resolve_stream_path(dir / "dest", "../outside/x").error(),
              "Refused the unsafe path \"../outside/x\".");
    EXPECT_EQ(resolve_stream_path(dir / "dest", "escape/x").error(),
              "The path \"escape/x\" leads outside the destination folder.");
    EXPECT_TRUE(path_stays_under(dir / "dest/", dir / "dest/sub/../sub"));
    EXPECT_FALSE(path_stays_under(dir / "dest", dir / "destination"));
}

TEST(FolderStreamPathTest, UniqueDestination) {
    test::TempDir dir;
    for (const char* name : {"report.txt", "report copy.txt", "Makefile", ".bashrc", "archive.tar.gz"})
        test::write_file(dir / name, {});
    ::symlink("/nonexistent", (dir / "dangling").c_str());  // a dangling link counts as taken
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"report.txt", "report copy 2.txt"}, {"Makefile", "Makefile copy"},
        {".bashrc", ".bashrc copy"},         {"archive.tar.gz", "archive.tar copy.gz"},
        {"fresh.txt", "fresh.txt"},          {"dangling", "dangling copy"},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(unique_destination_path(dir / name), dir / expected) << name;
}

// Files created through an open destination: folders made as needed, links inside it followed, links
// and ".." out of it refused with nothing made outside, taken names (a dangling link too) left alone.
TEST(FolderStreamPathTest, DestinationCreatesOnlyBeneathItsFolder) {
    test::TempDir dir;
    const auto dest = dir / "dest";
    std::filesystem::create_directories(dest / "inner");
    std::filesystem::create_directories(dir / "outside");
    std::filesystem::create_directory_symlink(dir / "outside", dest / "escape");
    std::filesystem::create_directory_symlink("../..", dest / "inner/up");
    std::filesystem::create_directory_symlink("inner", dest / "alias");
    ::symlink("/nonexistent", (dest / "dangling").c_str());
    test::write_file(dest / "taken.txt", {});
    test::write_file(dest / "file", {});

    StreamDestination destination(dest);
    using Kind = StreamDestination::Failure::Kind;
    const std::vector<std::pair<std::string, std::variant<std::string, Kind>>> cases = {
        {"a.txt", "a.txt"},
        {"new/deep/er/b.txt", "new/deep/er/b.txt"},
        {"new/deep/c.txt", "new/deep/c.txt"},
        {"alias/d.txt", "alias/d.txt"},
        {"taken.txt", "taken copy.txt"},
        {"dangling", "dangling copy"},
        {"escape/x", Kind::Refused},
        {"escape/made/x", Kind::Refused},
        {"inner/up/x", Kind::Refused},
        {"inner/up/dest/x", Kind::Refused},
        {"../outside/x", Kind::Refused},
        {"file/x", Kind::Folders},
    };
    for (const auto& [path, expected] : cases) {
        auto created = destination.create_file(path);
        if (const auto* name = std::get_if<std::string>(&expected)) {
            ASSERT_TRUE(created) << path << ": " << created.error().text;
            EXPECT_EQ(created->path, dest / *name) << path;
            EXPECT_EQ(::write(created->fd, "x", 1), 1);
            ::close(created->fd);
            EXPECT_EQ(test::read_file(dest / *name).size(), 1u) << path;
        } else {
            ASSERT_FALSE(created) << path;
            EXPECT_EQ(created.error().kind, std::get<Kind>(expected)) << path << ": " << created.error().text;
        }
    }
    EXPECT_EQ(destination.create_file("escape/x").error().text,
              "The path \"escape/x\" leads outside the destination folder.");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "outside"));
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));
    EXPECT_FALSE(std::filesystem::exists(dir / "dest/x"));
}

// Everything a reader produces, decoded again, with chunk pieces joined per file.
struct Walk {
    std::vector<FolderFrame> frames;  // chunks joined
    std::map<std::string, std::vector<std::uint8_t>> files;
};

// `already` holds bytes the test read from the reader before.
Walk read_all(FolderStreamReader& reader, std::size_t buffer_size = 4096,
              std::vector<std::uint8_t> already = {}) {
    Walk walk;
    FolderFrameDecoder decoder;
    std::vector<std::uint8_t> buffer(buffer_size);
    std::string current;
    for (bool first = true;; first = false) {
        std::vector<std::uint8_t> data;
        if (first) {
            data = std::move(already);
        } else {
            auto n = reader.read(buffer);
            EXPECT_TRUE(n);
            if (!n || *n == 0) break;
            data.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        for (auto& frame : push(decoder, data)) {
            if (auto* begin = std::get_if<FolderFileBegin>(&frame)) {
                current = begin->path;
                walk.files[current];
            }
            if (auto* chunk = std::get_if<FolderChunk>(&frame)) {
                auto& data = walk.files[current];
                data.insert(data.end(), chunk->data.begin(), chunk->data.end());
                if (!walk.frames.empty() && std::holds_alternative<FolderChunk>(walk.frames.back())) continue;
            }
            walk.frames.push_back(std::move(frame));
        }
    }
    return walk;
}

std::vector<std::string> describe(const Walk& walk) {
    std::vector<std::string> out;
    for (const auto& frame : walk.frames) {
        std::visit(
            [&](const auto& f) {
                using T = std::decay_t<decltype(f)>;
                if constexpr (std::is_same_v<T, FolderFileBegin>)
                    out.push_back("begin " + f.path + " " + std::to_string(f.size));
                if constexpr (std::is_same_v<T, FolderChunk>) out.push_back("data");
                if constexpr (std::is_same_v<T, FolderFileEnd>)
                    out.push_back("end " + std::to_string(f.missing));
                if constexpr (std::is_same_v<T, FolderEnd>) out.push_back("END");
                if constexpr (std::is_same_v<T, FolderError>) out.push_back("ERROR " + f.text);
                if constexpr (std::is_same_v<T, FolderSkip>)
                    out.push_back("skip " + f.path + ": " + f.reason);
            },
            frame);
    }
    return out;
}

TEST(FolderStreamReaderTest, WalksChosenEntriesInOrder) {
    test::TempDir dir;
    test::write_file(dir / "docs/a.txt", test::pattern(70000, 1));
    test::write_file(dir / "docs/sub/b.txt", test::pattern(10, 2));
    test::write_file(dir / "docs/sub/deeper/empty", {});
    test::write_file(dir / "single.bin", test::pattern(5, 3));
    ::symlink((dir / "single.bin").c_str(), (dir / "docs/link-to-file").c_str());
    ::symlink((dir / "docs/sub").c_str(), (dir / "docs/link-to-dir").c_str());
    ::symlink((dir / "single.bin").c_str(), (dir / "chosen-link").c_str());
    ::mkfifo((dir / "fifo").c_str(), 0600);

    auto control = std::make_shared<FolderStreamControl>();
    FolderStreamReader reader({{dir / "docs", ""},
                               {dir / "missing", "missing"},
                               {dir / "chosen-link", "renamed.bin"},
                               {dir / "fifo", "fifo"}},
                              control);
    std::vector<std::uint8_t> refused;
    FolderFrameWriter::skip(refused, "../bad", "invalid path");
    reader.prepend(refused);
    const Walk walk = read_all(reader);
    EXPECT_EQ(describe(walk), (std::vector<std::string>{
                                  "skip ../bad: invalid path",
                                  "begin docs/a.txt 70000",
                                  "data",
                                  "end 0",
                                  "begin docs/sub/b.txt 10",
                                  "data",
                                  "end 0",
                                  "begin docs/sub/deeper/empty 0",
                                  "end 0",
                                  "skip missing: unreadable",
                                  "begin renamed.bin 5",
                                  "data",
                                  "end 0",
                                  "skip fifo: not a file",
                                  "END",
                              }));
    EXPECT_EQ(walk.files.at("docs/a.txt"), test::pattern(70000, 1));
    EXPECT_EQ(walk.files.at("renamed.bin"), test::pattern(5, 3));
    EXPECT_EQ(control->completed_files.load(), 4u);
    EXPECT_EQ(control->completed_bytes.load(), 70000u + 10u + 5u);
    const auto progress = control->snapshot();
    EXPECT_EQ(progress.files_completed, 4u);
    EXPECT_EQ(progress.current_path, "renamed.bin");
    EXPECT_EQ(progress.current_sent, 5u);

    FolderStreamReader nothing({});
    EXPECT_EQ(describe(read_all(nothing)), std::vector<std::string>{"END"});
}

TEST(FolderStreamReaderTest, NamesTheReceiverWouldRefuseAreSkipped) {
    test::TempDir dir;
    test::write_file(dir / "docs/ok.txt", test::pattern(3, 1));
    test::write_file(dir / "docs/evil\xE2\x80\xAEtxt.exe", test::pattern(3, 2));
    test::write_file(dir / "docs/cr\rname", test::pattern(3, 3));
    test::write_file(dir / "docs/esc\x1b[201~dir/inner", test::pattern(3, 4));
    test::write_file(dir / "chosen", test::pattern(3, 5));

    FolderStreamReader reader({{dir / "docs", ""}, {dir / "chosen", "tab\tname"}});
    const Walk walk = read_all(reader);
    std::vector<std::string> lines = describe(walk);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "END",
                         "begin docs/ok.txt 3",
                         "data",
                         "end 0",
                         "skip docs/cr\\u{d}name: unsafe name",
                         "skip docs/esc\\u{1b}[201~dir: unsafe name",
                         "skip docs/evil\\u{202e}txt.exe: unsafe name",
                         "skip tab\\u{9}name: unsafe name",
                     }));
}

TEST(FolderStreamReaderTest, ChunksNeverExceedTheCallersBuffer) {
    test::TempDir dir;
    test::write_file(dir / "f", test::pattern(300000));
    for (std::size_t size : {std::size_t{7}, std::size_t{65536 + 5}, std::size_t{1} << 20}) {
        FolderStreamReader reader({{dir / "f", "f"}});
        std::size_t largest = 0;
        FolderFrameDecoder decoder;
        std::vector<std::uint8_t> buffer(size);
        for (;;) {
            auto n = reader.read(buffer);
            ASSERT_TRUE(n);
            if (*n == 0) break;
            largest = std::max(largest, *n);
            for (auto& frame :
                 push(decoder, {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)})) {
                if (auto* chunk = std::get_if<FolderChunk>(&frame)) {
                    EXPECT_LE(chunk->data.size(), std::min<std::size_t>(size, 65536));
                }
            }
        }
        EXPECT_LE(largest, size);
        EXPECT_TRUE(decoder.finished());
    }
}

TEST(FolderStreamReaderTest, ShrinkingFilesAndCancellation) {
    test::TempDir dir;
    test::write_file(dir / "shrinks", test::pattern(1000));
    {
        auto control = std::make_shared<FolderStreamControl>();
        FolderStreamReader reader({{dir / "shrinks", "shrinks"}}, control);
        std::vector<std::uint8_t> buffer(64);
        auto n = reader.read(buffer);  // FileBegin, announcing 1000 bytes
        ASSERT_TRUE(n);
        buffer.resize(*n);
        ASSERT_EQ(::truncate((dir / "shrinks").c_str(), 990), 0);
        const Walk walk = read_all(reader, 4096, buffer);
        EXPECT_EQ(describe(walk), (std::vector<std::string>{"begin shrinks 1000", "data", "end 10", "END"}));
        EXPECT_EQ(control->completed_files.load(), 0u);
        EXPECT_EQ(control->completed_bytes.load(), 0u);
    }
    test::write_file(dir / "big", test::pattern(4 << 20));
    auto control = std::make_shared<FolderStreamControl>();
    FolderStreamReader reader({{dir / "big", "big"}, {dir / "shrinks", "next"}}, control);
    std::vector<std::uint8_t> buffer(100000);
    std::vector<std::uint8_t> before;
    for (int i = 0; i < 2; ++i) {
        auto n = reader.read(buffer);
        ASSERT_TRUE(n);
        before.insert(before.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    control->cancelled = true;
    const Walk walk = read_all(reader, 4096, before);
    // No FileEnd for the file that was cut off, and nothing of the next entry.
    EXPECT_EQ(describe(walk), (std::vector<std::string>{"begin big 4194304", "data", "ERROR cancelled"}));
    EXPECT_EQ(*reader.read(buffer), 0u);
}

// A stream read with one buffer size and decoded with pushes of another rebuilds the same tree.
TEST(FolderStreamReaderTest, StreamRebuildsTheTree) {
    test::TempDir dir;
    std::map<std::string, std::vector<std::uint8_t>> expected;
    std::uint32_t seed = 1;
    for (const char* rel : {"tree/x", "tree/a/y", "tree/a/b/z", "tree/a/b/empty", "tree/c/w"}) {
        const std::size_t size = seed % 3 == 0 ? 0 : (seed * 48271u) % 200000;
        expected[rel] = test::pattern(size, seed++);
        test::write_file(dir / rel, expected[rel]);
    }
    FolderStreamReader reader({{dir / "tree", ""}});
    const Walk walk = read_all(reader, 61396);
    EXPECT_EQ(walk.files, expected);
    EXPECT_TRUE(std::holds_alternative<FolderEnd>(walk.frames.back()));
    for (const auto& [path, data] : walk.files)
        EXPECT_TRUE(resolve_stream_path(dir / "restored", path)) << path;
}

}  // namespace
}  // namespace quarn::transport
