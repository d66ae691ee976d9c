// Splitting messages into metadata and body and putting them back together.

#include "transport/message.hpp"

#include <gtest/gtest.h>

#include "core/protocol/ai_messages.hpp"
#include "core/protocol/file_messages.hpp"
#include "core/protocol/git_messages.hpp"
#include "core/protocol/handshake_messages.hpp"
#include "core/protocol/stream_messages.hpp"
#include "core/protocol/workspace_messages.hpp"
#include "support.hpp"
#include "transport/body.hpp"

namespace quarn::transport {
namespace {

namespace protocol = core::protocol;
using protocol::Message;

// Dereferenced without a check while the file's constants are initialised, before any test runs,
// so the literal has to be an id that parse accepts.
const core::SessionId kSession = *core::SessionId::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");

// Copies the metadata bytes into a string so that a test can search them as text.
std::string metadata_text(const EncodedMessage& m) {
    return {m.metadata.begin(), m.metadata.end()};
}

// Turns what the sender produced into what a receiver would hold, copying the bytes so the encoded
// message stays intact. It dereferences bytes(), so it is meant for bodies held in memory, not for
// a message whose body is none.
ReceivedBody memory_body(const OutboundBody& body) {
    return ReceivedBody(std::vector<std::uint8_t>(*body.bytes()));
}

TEST(EncodeMessageTest, BulkTravelsAsTheBodyAndComesBack) {
    protocol::PathContentList listing{
        .session_id = kSession, .path = "/src", .items = {}, .listing_generation = 7};
    listing.items.push_back({.name = "lib", .is_dir = true, .git_modified = false, .git_ignored = true});
    // The flag is left absent rather than false because an explicit false would come back absent,
    // and the equality check below would then fail.
    listing.items.push_back({.name = "main.cpp", .is_dir = {}, .git_modified = true, .git_ignored = false});
    // FileContent must stay first: the checks after the loop take cases[0] and read it as a
    // FileContent with three bytes.
    const std::vector<Message> cases = {
        protocol::FileContent{.session_id = kSession, .path = "a.txt", .data = test::bytes("abc")},
        protocol::GitDiffResult{.session_id = kSession, .path = "a.txt", .diff = test::bytes("@@ -1 +1 @@")},
        protocol::SaveFile{.session_id = kSession, .path = "b.txt", .data = test::pattern(70000)},
        protocol::HistoryRawChunk{
            .session_id = kSession, .start_offset = 5, .end_offset = 8, .data = test::bytes("xyz")},
        protocol::TranscribeAudio{
            .window_id = 3, .event_id = "e1", .context = {}, .data = {test::bytes("pcm")}},
        listing,
    };
    for (const auto& original : cases) {
        // Adds the message name to any failure inside the loop, since all cases share the same
        // assertions.
        SCOPED_TRACE(original.msg_name());
        auto encoded = encode_message(original);
        // ASSERT leaves the test at once, which matters here because the next lines dereference
        // the result.
        ASSERT_TRUE(encoded) << encoded.error().message();
        ASSERT_EQ(encoded->body.kind(), OutboundBody::Kind::Memory);
        // Only the listing contains this name, so for that case the check proves that the entries
        // left the metadata; for the others it holds trivially.
        EXPECT_EQ(metadata_text(*encoded).find("main.cpp"), std::string::npos);
        auto decoded = decode_message(encoded->metadata, memory_body(encoded->body));
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(*decoded, original);
    }
    // The metadata of a FileContent has its content field emptied; the three bytes are the body.
    auto file = encode_message(cases[0]);
    EXPECT_EQ(file->body.length(), 3u);
    // Parses the metadata on its own, without rejoining the body, so the emptied field can be
    // seen.
    auto metadata = Message::deserialize(file->metadata);
    ASSERT_TRUE(metadata);
    EXPECT_TRUE(metadata->get<protocol::FileContent>().data.empty());
}

TEST(EncodeMessageTest, AListingSaysIsDirOnlyForDirectories) {
    // The compact frame has one flag for it: an explicit false comes back absent, as listings say it.
    protocol::PathContentList listing{.session_id = kSession, .path = "/"};
    listing.items.push_back({.name = "a", .is_dir = false});
    auto encoded = encode_message(listing);
    ASSERT_TRUE(encoded);
    auto decoded = decode_message(encoded->metadata, memory_body(encoded->body));
    ASSERT_TRUE(decoded) << decoded.error().message();
    // An optional holding false does not equal an empty one, so the expected value is brought to
    // the decoded form before comparing.
    listing.items[0].is_dir.reset();
    EXPECT_EQ(*decoded, protocol::Message(listing));
}

// An empty bulk field counts as no bulk: the FileContent without data and the listing without
// items get no body, just like Ping and FetchFile, which are sent whole as metadata.
TEST(EncodeMessageTest, MessagesWithoutBulkHaveNoBody) {
    const std::vector<Message> cases = {
        protocol::FileContent{.session_id = kSession, .path = "empty.txt"},
        protocol::PathContentList{.session_id = kSession, .path = "/empty"},
        protocol::Ping{},
        protocol::FetchFile{.session_id = kSession, .path = "a.txt", .max_size = 10},
    };
    for (const auto& original : cases) {
        SCOPED_TRACE(original.msg_name());
        auto encoded = encode_message(original);
        ASSERT_TRUE(encoded);
        EXPECT_TRUE(encoded->body.is_none());
        EXPECT_EQ(encoded->body.length(), 0u);
        auto decoded = decode_message(encoded->metadata, ReceivedBody());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, original);
    }
}

TEST(EncodeMessageTest, AMessageThatCannotBeWrittenFailsAlone) {
    protocol::PathContentList listing{.session_id = kSession, .path = "/"};
    // The byte 0xff never occurs in valid UTF-8. The space after it ends the hex escape, which
    // would otherwise take in following hex digits.
    listing.items.push_back({.name = "bad\xff name"});
    auto encoded = encode_message(listing);
    ASSERT_FALSE(encoded);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the serializer's own wording open.
    EXPECT_EQ(encoded.error().message().rfind("message metadata error: Failed to serialize message: ", 0),
              0u);
    // Here the bad byte is in the path, which is not the bulk field, and the error has the same
    // prefix as for a bad entry name.
    auto file = encode_message(
        protocol::FileContent{.session_id = kSession, .path = "\xfe", .data = test::bytes("x")});
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message().rfind("message metadata error: Failed to serialize message: ", 0), 0u);
}

// A body is refused when the message has no bulk field, as with Ping, or when that field is
// already filled, as with the FileContent and the listing holding one entry.
TEST(DecodeMessageTest, RefusesBodiesWhereTheMetadataTakesNone) {
    const std::string refused = "message metadata error: message metadata does not accept a transport body";
    const std::vector<Message> cases = {
        protocol::Ping{},
        protocol::FileContent{.session_id = kSession, .path = "a.txt", .data = test::bytes("already here")},
        protocol::PathContentList{.session_id = kSession, .path = "/", .items = {{.name = "x"}}},
    };
    for (const auto& metadata : cases) {
        // to_text writes the message whole, so its bulk stays in the metadata, unlike the output
        // of encode_message.
        auto text = metadata.to_text();
        auto decoded = decode_message(test::bytes(*text), ReceivedBody(test::bytes("body")));
        ASSERT_FALSE(decoded) << metadata.msg_name();
        EXPECT_EQ(decoded.error().message(), refused);
    }
    // A listing's body stands for that listing only.
    protocol::PathContentList listing{.session_id = kSession, .path = "/"};
    // The empty listing does accept a body, so this gets past the refusal above and fails only
    // once the body turns out to hold another message type. The error names both types.
    auto smuggled = decode_message(test::bytes(*protocol::Message(listing).to_text()),
                                   ReceivedBody(test::bytes(*protocol::Message(protocol::Ping{}).to_text())));
    ASSERT_FALSE(smuggled);
    EXPECT_EQ(smuggled.error().message(), "message metadata error: PathContentList body holds Ping");

    // The JSON is cut off after the key, so parsing the metadata fails even with no body present.
    auto garbage = decode_message(test::bytes("{\"Ping\":"), ReceivedBody());
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().message().rfind("message metadata error: Failed to deserialize message: ", 0),
              0u);
}

TEST(DecodeMessageTest, ReadsASpooledBodyFromItsFile) {
    // Declared first and so destroyed last, after the assembler and the body that may still refer
    // to files in it.
    test::TempDir dir;
    TransportLimits limits;
    limits.spool_dir = dir.path();
    // The body announced below is 6 bytes, above this threshold of 4, so it goes to a file instead
    // of memory.
    limits.memory_body_threshold = 4;
    // Shared with the assembler, which lets the test read the usage after the body is gone.
    auto budget = std::make_shared<SpoolBudget>(limits);
    auto assembler = BodyAssembler::create(limits, budget, 6);
    ASSERT_TRUE(assembler);
    ASSERT_TRUE(assembler->push(test::bytes("spool!")));
    auto body = assembler->finish();
    // Without the temp_file check the test could pass with a body kept in memory and never read a
    // file.
    ASSERT_TRUE(body && body->temp_file());

    protocol::SaveFile metadata{.session_id = kSession, .path = "s.txt"};
    // The body is moved in, so rejoin_body takes over the spool file and the message it returns
    // holds the bytes themselves.
    auto decoded = rejoin_body(metadata, std::move(*body));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->get<protocol::SaveFile>().data, test::bytes("spool!"));
    EXPECT_EQ(dir.file_count(), 0u);  // the spool file went with its body
    // Usage equal to a default value shows that everything charged for the spooled body was given
    // back.
    EXPECT_EQ(budget->usage(), SpoolBudget::Usage{});
}

}  // namespace
}  // namespace quarn::transport
