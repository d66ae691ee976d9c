// "VRQ1" frames against bytes written by hand, the decoder's checks in their order, request ids,
// error texts and limit validation.

#include "transport/frame.hpp"

#include <gtest/gtest.h>

#include "support.hpp"
#include "transport/error.hpp"
#include "transport/id.hpp"
#include "transport/limits.hpp"

namespace quarn::transport {
namespace {

using test::hex;

const RequestId kId(std::array<std::uint8_t, 16>{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                                                 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10});
constexpr std::string_view kIdHex = "01020304 05060708 090a0b0c 0d0e0f10";

std::string golden(std::string_view head, std::string_view tail) {
    return std::string(head) + std::string(kIdHex) + std::string(tail);
}

struct Golden {
    const char* name;
    RequestFrame frame;
    std::string bytes;
};

RequestFrame make(FrameKind kind, std::uint32_t seq, std::uint32_t chunk, std::optional<std::uint64_t> total,
                  std::vector<std::uint8_t> payload) {
    return *RequestFrame::create(kind, kId, seq, chunk, total, std::move(payload));
}

TEST(RequestFrameTest, EncodesAndDecodesGoldenFrames) {
    //             magic    ver kind flags  | id |  seq       chunk     length    total
    const std::vector<Golden> cases = {
        {"request start", make(FrameKind::RequestStart, 0, 0, std::nullopt, {}),
         golden("56525131 01 01 0000", "00000000 00000000 00000000 ffffffffffffffff")},
        {"response start", make(FrameKind::ResponseStart, 0, 0, std::nullopt, {}),
         golden("56525131 01 02 0000", "00000000 00000000 00000000 ffffffffffffffff")},
        {"message start", make(FrameKind::MessageStart, 3, 0, 258, hex("6400000000000000")),
         golden("56525131 01 03 0000", "03000000 00000000 08000000 0201000000000000 6400000000000000")},
        {"message start, body of unknown length",
         make(FrameKind::MessageStart, 0, 0, std::nullopt, hex("0500000000000000")),
         golden("56525131 01 03 0000", "00000000 00000000 08000000 ffffffffffffffff 0500000000000000")},
        {"metadata chunk", make(FrameKind::MetadataChunk, 1, 0, std::nullopt, test::bytes("{}")),
         golden("56525131 01 04 0000", "01000000 00000000 02000000 ffffffffffffffff 7b7d")},
        {"body chunk", make(FrameKind::BodyChunk, 1, 0x01020304, std::nullopt, test::bytes("abc")),
         golden("56525131 01 05 0000", "01000000 04030201 03000000 ffffffffffffffff 616263")},
        {"message end", make(FrameKind::MessageEnd, 0xfffffffe, 0, std::nullopt, {}),
         golden("56525131 01 06 0000", "feffffff 00000000 00000000 ffffffffffffffff")},
        {"request end", make(FrameKind::RequestEnd, 0, 0, std::nullopt, {}),
         golden("56525131 01 07 0000", "00000000 00000000 00000000 ffffffffffffffff")},
        {"cancel", make(FrameKind::Cancel, 0, 0, std::nullopt, test::bytes("bye")),
         golden("56525131 01 08 0000", "00000000 00000000 03000000 ffffffffffffffff 627965")},
        {"error", make(FrameKind::Error, 0, 0, std::nullopt, test::bytes("no")),
         golden("56525131 01 09 0000", "00000000 00000000 02000000 ffffffffffffffff 6e6f")},
        {"window update", RequestFrame::window_update(kId, 2, 1),
         golden("56525131 01 0a 0000", "02000000 00000000 04000000 ffffffffffffffff 01000000")},
        {"present zero total", make(FrameKind::MessageStart, 0, 0, 0, hex("0000000000000000")),
         golden("56525131 01 03 0000", "00000000 00000000 08000000 0000000000000000 0000000000000000")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto expected = hex(c.bytes);
        auto encoded = c.frame.encode();
        ASSERT_TRUE(encoded) << encoded.error().message();
        EXPECT_EQ(*encoded, expected);
        auto decoded = RequestFrame::decode(expected);
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(*decoded, c.frame);
    }
}

TEST(RequestFrameTest, DecodingRefusesBrokenFramesInOrder) {
    const auto valid = hex(golden("56525131 01 06 0000", "00000000 00000000 00000000 ffffffffffffffff"));
    auto with = [&](std::size_t offset, std::vector<std::uint8_t> patch) {
        auto out = valid;
        std::copy(patch.begin(), patch.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
        return out;
    };
    std::vector<std::uint8_t> oversized(61441, 0);  // wrong magic too: size is checked first
    std::vector<std::uint8_t> zero_id = with(8, std::vector<std::uint8_t>(16, 0));
    zero_id[32] = 10;  // a bad length too: the id is checked first
    auto long_payload = with(32, hex("0a000000"));
    long_payload.resize(valid.size() + 12, 'x');

    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
        {std::vector<std::uint8_t>(valid.begin(), valid.begin() + 43),
         "request frame is too short: expected at least 44 bytes, got 43"},
        {oversized, "request frame exceeds the 61440-byte plaintext limit: 61441"},
        {with(0, test::bytes("VRQ2")), "invalid request frame magic"},
        {with(4, {2}), "unsupported request frame version 2"},
        {with(5, {0}), "unknown request frame kind 0"},
        {with(5, {11}), "unknown request frame kind 11"},
        {with(6, {1, 0}), "invalid request frame flags 0x0001"},
        {with(6, {0xab, 0x0c}), "invalid request frame flags 0x0cab"},
        {zero_id, "request id zero is reserved"},
        {long_payload, "request frame payload length mismatch: declared 10, actual 12"},
    };
    for (const auto& [bytes, text] : cases) {
        auto decoded = RequestFrame::decode(bytes);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error().message(), text);
    }
}

TEST(RequestFrameTest, SizeLimitsAtTheirEdges) {
    auto largest = RequestFrame::create(FrameKind::BodyChunk, kId, 0, 0, std::nullopt,
                                        std::vector<std::uint8_t>(kMaxFramePayload, 7));
    ASSERT_TRUE(largest);
    auto encoded = largest->encode();
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->size(), 61440u);
    auto decoded = RequestFrame::decode(*encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->payload.size(), 61396u);

    auto too_big = RequestFrame::create(FrameKind::BodyChunk, kId, 0, 0, std::nullopt,
                                        std::vector<std::uint8_t>(kMaxFramePayload + 1, 7));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message(), "request frame exceeds the 61396-byte plaintext limit: 61397");

    // Encoding checks what a hand-made frame claims.
    RequestFrame bad = *largest;
    bad.flags = 2;
    EXPECT_EQ(bad.encode().error().message(), "invalid request frame flags 0x0002");
    bad = *largest;
    bad.payload_length = 3;
    EXPECT_EQ(bad.encode().error().message(),
              "request frame payload length mismatch: declared 3, actual 61396");
    bad = *largest;
    bad.payload.push_back(0);
    bad.payload_length = static_cast<std::uint32_t>(bad.payload.size());
    EXPECT_EQ(bad.encode().error().message(), "request frame exceeds the 61440-byte plaintext limit: 61441");
}

TEST(RequestFrameTest, ControlPayloadIsCutOnACharacterBoundary) {
    EXPECT_EQ(bounded_control_payload("short"), test::bytes("short"));
    std::string text(kMaxFramePayload - 1, 'a');
    text += "\xC3\xA9";  // "é" straddles the limit
    auto cut = bounded_control_payload(text);
    EXPECT_EQ(cut.size(), kMaxFramePayload - 1);
    EXPECT_EQ(bounded_control_payload(std::string(70000, 'b')).size(), kMaxFramePayload);
}

TEST(RequestIdTest, DisplaysAsUuid) {
    EXPECT_EQ(kId.to_string(), "01020304-0506-0708-090a-0b0c0d0e0f10");
    EXPECT_EQ(kId.debug_string(), "RequestId(\"01020304-0506-0708-090a-0b0c0d0e0f10\")");
    EXPECT_TRUE(RequestId().is_zero());
    const RequestId a = RequestId::random();
    EXPECT_FALSE(a.is_zero());
    EXPECT_NE(a, RequestId::random());
    EXPECT_EQ(a.to_string()[14], '4');  // version 4
}

TEST(TransportErrorTest, DisplayTexts) {
    const std::string id = kId.to_string();
    const std::vector<std::pair<TransportError, std::string>> cases = {
        {TransportError::duplicate_request(kId), "request " + id + " is already open"},
        {TransportError::unknown_request(kId), "request " + id + " is not open"},
        {TransportError::duplicate_message(kId, 4), "request " + id + " message 4 is already open"},
        {TransportError::unknown_message(kId, 4), "request " + id + " has no open message 4"},
        {TransportError::chunk_sequence(kId, 1, 0, 1),
         "request " + id + " message 1 expected chunk 0, got 1"},
        {TransportError::body_length_mismatch(kId, 2, 10, 9),
         "request " + id + " message 2 length mismatch: declared 10, received 9"},
        {TransportError::resource_limit("too many inbound requests"),
         "transport resource limit exceeded: too many inbound requests"},
        {TransportError::body_too_large(10, 11), "message body exceeds the 10-byte limit: 11"},
        {TransportError::invalid_transition(kId, "request ended with open messages"),
         "invalid frame transition for request " + id + ": request ended with open messages"},
        {TransportError::message_error("bad"), "message metadata error: bad"},
        {TransportError::io_error(std::make_error_code(std::errc::no_space_on_device)),
         "body I/O failed: No space left on device"},
        {TransportError::body_worker_stopped(), "body worker stopped before completing"},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(error.message(), text);
}

TEST(TransportLimitsTest, ValidationNamesTheFirstBrokenRule) {
    EXPECT_TRUE(TransportLimits{}.validate());
    auto with = [](auto change) {
        TransportLimits limits;
        change(limits);
        return limits;
    };
    const std::vector<std::pair<TransportLimits, std::string>> cases = {
        {with([](auto& l) { l.max_metadata_bytes = 0; }), "maximum metadata size must be nonzero"},
        {with([](auto& l) { l.memory_body_threshold = 0; }), "memory body threshold must be nonzero"},
        {with([](auto& l) { l.max_body_bytes = l.memory_body_threshold - 1; }),
         "maximum body size is below memory threshold"},
        {with([](auto& l) { l.max_open_messages = 0; }), "open request/message limits must be nonzero"},
        {with([](auto& l) { l.max_open_requests = 0; }), "open request/message limits must be nonzero"},
        {with([](auto& l) { l.max_spill_concurrency = 0; }), "spill concurrency must be nonzero"},
        {with([](auto& l) { l.spool_quota_bytes = l.max_body_bytes - 1; }),
         "spool quota must allow at least one maximum-sized body"},
        {with([](auto& l) { l.message_credit = 0; }), "flow-control credits must be nonzero"},
        {with([](auto& l) {
             l.connection_credit = 1;
             l.message_credit = 2;
         }),
         "connection credit is below message credit"},
        // Two rules broken: the earlier one is named.
        {with([](auto& l) {
             l.max_metadata_bytes = 0;
             l.message_credit = 0;
         }),
         "maximum metadata size must be nonzero"},
    };
    for (const auto& [limits, text] : cases) {
        auto valid = limits.validate();
        ASSERT_FALSE(valid) << text;
        EXPECT_EQ(valid.error().message(), "transport resource limit exceeded: " + text);
    }
}

TEST(TransportLimitsTest, SpoolFolderIsPerUser) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string restore = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    EXPECT_EQ(TransportLimits{}.spool_dir, "/run/user/4242/quarn/quarn-request-transport");
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(default_spool_dir().filename(), "quarn-request-transport");
    EXPECT_EQ(default_spool_dir().parent_path().filename(), "tmp");
    EXPECT_EQ(default_spool_dir().parent_path().parent_path().filename(), ".ostrelterminal");
    if (saved) ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
}

}  // namespace
}  // namespace quarn::transport
