// File work in a session's folder: reading a file for the editor with its changed
// lines (real git), and the search result messages.

#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "features_sessions_history_support.hpp"
#include "files_test_support.hpp"
#include "server/connection/client_connections.hpp"
#include "server/features/files_transfer.hpp"
#include "server/features/sessions_files.hpp"

namespace quarn::server::features {
namespace {

using namespace quarn::server::features::testing;
namespace proto = core::protocol;
namespace fs = std::filesystem;
using core::SessionId;
using quarn::test::git;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class FileSessionTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        id = create("cat");
        folder = temp / "work";
        fs::create_directories(folder);
        with_session(id, [this](session::Session& s) {
            s.viewing_path = folder.string();
            s.current_working_path = "/elsewhere";
            return 0;
        });
    }
    proto::FileContent read(const std::string& path, std::uint64_t max = 1048576) {
        auto content = run(read_file(*manager, id, path, max));
        EXPECT_TRUE(content) << (content ? "" : content.error().message());
        return content ? *content : proto::FileContent{};
    }
    SessionId id;
    fs::path folder;
    ScopedEnv ceiling{"GIT_CEILING_DIRECTORIES", temp.path().string()};
};

TEST_F(FileSessionTest, ReadsFilesOfTheViewingFolderWithTheirFailures) {
    std::ofstream(folder / "note.txt") << "hello";
    std::ofstream(folder / "big.bin") << std::string(2000, 'x');
    fs::create_directories(folder / "dir");

    const auto note = read("note.txt");
    EXPECT_EQ(note.path, "note.txt");
    EXPECT_EQ(std::string(note.data.begin(), note.data.end()), "hello");
    EXPECT_FALSE(note.error);
    EXPECT_TRUE(note.diff_ranges.empty());  // not in a repository

    struct Case {
        std::string path;
        std::uint64_t max;
        std::string error;
    };
    for (const auto& c :
         std::vector<Case>{{"dir", 1000, "Not a file"},
                           {"big.bin", 1000, "File too large: 2000 > 1000 bytes"},
                           {"missing.txt", 1000, "Failed to read file: No such file or directory"},
                           {std::string("note.txt\0x", 10), 1000, "Invalid path"}}) {
        const auto answer = read(c.path, c.max);
        EXPECT_EQ(answer.error, c.error) << c.path;
        EXPECT_TRUE(answer.data.empty());
        EXPECT_TRUE(answer.diff_ranges.empty());
    }
    EXPECT_EQ(read("big.bin", 2000).data.size(), 2000u);

    const auto unknown = SessionId::new_random();
    EXPECT_EQ(run(read_file(*manager, unknown, "note.txt", 10)).error().message(),
              "Session not found: " + unknown.to_string());
    EXPECT_EQ(run(resolve_fs_watch_path(*manager, id, "sub")), (folder / "sub").string());
}

TEST_F(FileSessionTest, EditorSeesTheLinesThatDifferFromHead) {
    git(folder, {"init", "-q", "-b", "main"});
    std::ofstream(folder / "code.txt") << "1\n2\n3\n4\n5\n6\n7\n8\n9\nlast";
    git(folder, {"add", "."});
    git(folder, {"commit", "-q", "-m", "base"});
    // Lines 2-3 changed, 5-6 deleted, two lines added after 8, the last line (without newline) changed.
    std::ofstream(folder / "code.txt", std::ios::trunc) << "1\ntwo\nthree\n4\n7\n8\nnew a\nnew b\n9\nLAST";
    std::ofstream(folder / "fresh.txt") << "a\n";
    git(folder, {"add", "fresh.txt"});

    const auto changed = read("code.txt");
    const std::vector<core::FileDiffRange> expected{{1, 3}, {6, 8}, {9, 10}};
    EXPECT_EQ(changed.diff_ranges, expected);
    EXPECT_TRUE(read("fresh.txt").diff_ranges.empty());  // new since HEAD: no marks

    // The app reads files over the request connection: with the reader start-up installs, the answer
    // carries the same lines.
    WorkspaceFiles files(manager, WorkspaceFiles::Options{connection::git_diff_ranges_reader(), {}, {}});
    const auto fetch = [&](const std::string& path) {
        auto read = run(read_file_transport(files, proto::FetchFile{id, path}));
        EXPECT_TRUE(read) << (read ? "" : read.error());
        return read ? read->message.diff_ranges : std::vector<core::FileDiffRange>{};
    };
    EXPECT_EQ(fetch("code.txt"), expected);
    EXPECT_TRUE(fetch("fresh.txt").empty());
}

TEST_F(FileSessionTest, FindFilesResultsGoOutAtOnceThenEveryFiftyMilliseconds) {
    ViewerProbe client;
    FindFilesChunker chunker(client.sender(), id, "req-1", "needle");
    const auto start = FindFilesChunker::Clock::now();
    const auto result = [](int i) {
        return core::FileSearchResult{fmt::format("f{}", i), "/p", {{1, "x"}, {2, "y"}}};
    };
    for (int i = 0; i < 120; ++i)
        EXPECT_TRUE(chunker.on_result(result(i), start));
    EXPECT_EQ(chunker.pending(), 119u);  // the first went alone
    chunker.flush_if_stale(start + FindFilesChunker::kChunkDelay / 2);
    EXPECT_EQ(chunker.pending(), 119u);
    chunker.on_result(result(120),
                      start + FindFilesChunker::kChunkDelay);  // the next result takes them along
    EXPECT_EQ(chunker.pending(), 0u);
    chunker.on_result(result(121), start + FindFilesChunker::kChunkDelay);
    chunker.finish(std::string("Search cancelled"));
    ASSERT_TRUE(wait_until([&] { return client.count(MessageKind::FindFilesResult) == 3; }));
    const auto messages = client.messages();
    const std::vector<std::size_t> sizes{1, 120, 1};
    for (std::uint32_t i = 0; i < sizes.size(); ++i) {
        const auto& chunk = messages[i].get<proto::FindFilesResult>();
        EXPECT_EQ(chunk.chunk_index, i);
        EXPECT_EQ(chunk.request_id, "req-1");
        EXPECT_EQ(chunk.query, "needle");
        EXPECT_EQ(chunk.is_final, i == 2);
        EXPECT_EQ(chunk.results.size(), sizes[i]);
    }
    EXPECT_EQ(messages[0].get<proto::FindFilesResult>().results[0].file, "f0");
    EXPECT_EQ(messages[1].get<proto::FindFilesResult>().results[0].file, "f1");
    EXPECT_EQ(messages[2].get<proto::FindFilesResult>().error, "Search cancelled");

    std::uint32_t counter = 4294967295u;  // the counter stops at its maximum
    send_find_files_result_chunk(client.sender(), id, "r", "q", counter, {}, true, std::nullopt);
    EXPECT_EQ(counter, 4294967295u);
    send_search_path_names_result(client.sender(), id, "r2", "/root", "q", {{"/root/a", "a", false}},
                                  std::nullopt);
    auto names = client.wait_for_kind(MessageKind::SearchPathNamesResult);
    ASSERT_TRUE(names);
    EXPECT_TRUE(names->get<proto::SearchPathNamesResult>().is_final);
    EXPECT_EQ(names->get<proto::SearchPathNamesResult>().root_path, "/root");
}

TEST_F(FileSessionTest, FindFilesChunksGoOutEarlyOnceTheyReachTheirSize) {
    ViewerProbe client;
    FindFilesChunker chunker(client.sender(), id, "req-2", "x");
    const auto start = FindFilesChunker::Clock::now();
    chunker.on_result(core::FileSearchResult{"f", "p", {{1, "first"}}}, start);
    const std::string text(100 * 1024, 'x');
    for (int i = 0; i < 3; ++i)
        chunker.on_result(core::FileSearchResult{"f", "p", {{1, text}}}, start);
    ASSERT_TRUE(wait_until([&] { return client.count(MessageKind::FindFilesResult) == 2; }));
    EXPECT_EQ(client.messages()[1].get<proto::FindFilesResult>().results.size(), 3u);
    chunker.on_result(core::FileSearchResult{"g", "q", {{1, "y"}}}, start);
    EXPECT_EQ(chunker.pending(), 1u);  // the count starts again with the next chunk
}

}  // namespace
}  // namespace quarn::server::features
