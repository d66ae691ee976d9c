// Raw history requests through an in-memory connection: paging backwards through retained output,
// access refusals, and the export file holding exactly what the session printed.

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "features_sessions_history_support.hpp"
#include "server/features/sessions_history.hpp"

namespace quarn::server::features {
namespace {

using namespace testing;
namespace proto = core::protocol;

// Byte i of the output stream.
std::uint8_t stream_byte(std::uint64_t offset) {
    // The period of 251 does not divide any power of two, so data shifted by a usual block size
    // compares unequal: offset 1024 gives 20, not 0.
    return static_cast<std::uint8_t>(offset % 251);
}

// Half-open range: the byte at to is left out, and equal bounds give an empty vector, which the
// empty windows below rely on.
std::vector<std::uint8_t> stream_bytes(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint8_t> bytes;
    for (auto i = from; i < to; ++i)
        bytes.push_back(stream_byte(i));
    return bytes;
}

class HistoryRequestTest : public SessionTest {
protected:
    HandlerResult handle(SessionConnection& connection, proto::Message message) {
        return run(handle_session_message(connection, std::move(message)));
    }
    // Connections made here share the fixture's managers, so a session created once is known to
    // all of them, and only the kind differs.
    std::unique_ptr<MemoryConnection> connect(core::ConnectionKind kind = core::ConnectionKind::Primary) {
        return std::make_unique<MemoryConnection>(kind, manager, config);
    }
};

TEST_F(HistoryRequestTest, FetchReturnsTheRequestedWindowOfRetainedOutput) {
    const auto id = create("cat");  // prints nothing by itself
    auto connection = connect();

    // A session that has printed nothing still answers, with an empty chunk at 0..0 instead of an
    // error.
    ASSERT_TRUE(handle(*connection, proto::FetchHistoryRaw{id, 100, 64}));
    auto empty = connection->reply<proto::HistoryRawChunk>();
    ASSERT_TRUE(empty);
    EXPECT_EQ(std::tie(empty->start_offset, empty->end_offset), std::make_tuple(0u, 0u));
    EXPECT_TRUE(empty->data.empty());

    // Retained 1000..5000 in two pieces, 1000..2500 and 2500..5000.
    with_session(id, [](session::Session& s) {
        s.raw_history = session::RawHistoryBuffer();
        s.raw_history.push(stream_bytes(0, 1000));
        // Clearing drops the bytes but keeps the count of what went by, so the next push starts at
        // offset 1000 and not at 0.
        s.raw_history.clear();
        s.raw_history.push(stream_bytes(1000, 2500));
        s.raw_history.push(stream_bytes(2500, 5000));
        return 0;
    });
    // A request asks for at most max bytes that end at before; start and end are the offsets the
    // reply must carry.
    struct Case {
        std::uint64_t before;
        std::uint32_t max;
        std::uint64_t start, end;
    };
    // The end is before, held within 1000..5000, and the start is the end minus max but not below
    // 1000. So 4000 with 1024 gives 2976..4000, while 1500 with 1024 stops at 1000. A before of
    // 900 lies ahead of everything retained and gives the empty window 1000..1000. The largest
    // 32-bit max must not wrap below zero in the subtraction.
    for (const auto& c : std::vector<Case>{{4000, 1024, 2976, 4000},
                                           {3000, 1000, 2000, 3000},  // across both pieces
                                           {1500, 1024, 1000, 1500},
                                           {900, 1024, 1000, 1000},
                                           {9000, 0, 5000, 5000},
                                           {9000, 4294967295u, 1000, 5000}}) {
        ASSERT_TRUE(handle(*connection, proto::FetchHistoryRaw{id, c.before, c.max}));
        auto chunk = connection->reply<proto::HistoryRawChunk>();
        ASSERT_TRUE(chunk) << c.before;
        EXPECT_EQ(chunk->session_id, id);
        EXPECT_EQ(std::tie(chunk->start_offset, chunk->end_offset), std::tie(c.start, c.end)) << c.before;
        EXPECT_EQ(chunk->data, stream_bytes(c.start, c.end)) << c.before;
    }
}

TEST_F(HistoryRequestTest, RefusedOrUnknownSessionsGetNoReply) {
    const auto id = create("cat");
    auto debug = connect(core::ConnectionKind::Debug);  // may only address sessions it streams
    // The refusal is silent: the handler reports success and sends nothing, which the check on the
    // probe below confirms.
    EXPECT_TRUE(handle(*debug, proto::FetchHistoryRaw{id, 10, 10}));
    EXPECT_TRUE(handle(*debug, proto::ExportSessionRawHistory{id}));

    auto primary = connect();
    const auto unknown = SessionId::new_random();
    // Here the session does not exist at all, and that comes back as the handler's own error,
    // still without a message to the client.
    auto failed = handle(*primary, proto::FetchHistoryRaw{unknown, 10, 10});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Session not found: " + unknown.to_string());
    EXPECT_TRUE(debug->replies.messages().empty());
    EXPECT_TRUE(primary->replies.messages().empty());
}

TEST_F(HistoryRequestTest, ExportHoldsExactlyTheBytesTheSessionPrinted) {
    // Set before the export, because the handler places its file under HOME and would otherwise
    // write to the real home folder.
    ScopedEnv home("HOME", (temp / "home").string());
    const auto id = create("cat", {24, 80});
    ViewerProbe viewer;
    attach(id, viewer);
    type(id, "hello there\r");
    // The text comes twice: once as the terminal's echo and once as cat's own output. Waiting for
    // both copies means nothing more is due, so the export and the viewer's output can be compared
    // byte for byte.
    ASSERT_TRUE(viewer.wait_for_output("hello there\r\nhello there\r\n"));

    auto connection = connect();
    ASSERT_TRUE(handle(*connection, proto::ExportSessionRawHistory{id}));
    auto result = connection->reply<proto::ExportSessionRawHistoryResult>();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->error);
    const auto expected_path =
        temp / "home" / ".ostrelterminal" / ("debug_" + id.to_string() + "_server_buffer_24x80.raw");
    EXPECT_EQ(result->path, expected_path.string());
    std::ifstream in(expected_path, std::ios::binary);
    const std::string exported((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(exported, viewer.output());
    // Terminal output can hold anything typed or shown, so the file must be readable and writable
    // by its owner alone.
    struct stat info {};
    ASSERT_EQ(::stat(expected_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const auto unknown = SessionId::new_random();
    // Unlike a fetch, an export for an unknown session succeeds as a request and carries the error
    // inside its reply. The second reply call finds this one because the first moved the cursor
    // past the earlier result.
    ASSERT_TRUE(handle(*connection, proto::ExportSessionRawHistory{unknown}));
    auto missing = connection->reply<proto::ExportSessionRawHistoryResult>();
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->path);
    EXPECT_EQ(missing->error, "Session not found: " + unknown.to_string());
}

TEST_F(HistoryRequestTest, ExportThatCannotWriteReportsTheFileSystemError) {
    std::filesystem::create_directories(temp / "home");
    // A regular file at this path makes creating the folder fail for every user, including root,
    // whom permission bits would not stop.
    std::ofstream(temp / "home" / ".ostrelterminal") << "a file where the folder belongs";
    ScopedEnv home("HOME", (temp / "home").string());
    const auto id = create("cat");
    auto connection = connect();
    ASSERT_TRUE(handle(*connection, proto::ExportSessionRawHistory{id}));
    auto result = connection->reply<proto::ExportSessionRawHistoryResult>();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->path);
    ASSERT_TRUE(result->error);
    // A search from position 0 backwards can match only at the start, so this checks the prefix
    // and leaves the system's own wording open.
    EXPECT_EQ(result->error->rfind("Failed to access file system: ", 0), 0u) << *result->error;
}

}  // namespace
}  // namespace quarn::server::features
