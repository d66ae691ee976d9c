// Byte layouts of the media payload records.

#include "screen/common/records.hpp"

#include <gtest/gtest.h>

#include "screen/common/clipboard.hpp"

namespace scm = quarn::screen::common;

namespace {

TEST(ScreenRecords, VideoInfoLayoutAndExactDecoding) {
    scm::VideoInfo info{3, {0, 0, 0, 1, 0x67}, 1920, 1080, 1, 2, 0, 1, "window:é"};
    const auto bytes = info.encode();
    const std::vector<std::uint8_t> expected{3,    0,    5,    0,   0,   0,   0,    1,   0x67, 0x80,
                                             0x07, 0x38, 0x04, 1,   2,   0,   1,    9,   0,    'w',
                                             'i',  'n',  'd',  'o', 'w', ':', 0xc3, 0xa9};
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(scm::VideoInfo::decode(bytes), info);
    EXPECT_EQ(scm::VideoInfo{}.encode().size(), 14u);

    auto trailing = bytes;
    trailing.push_back(0);
    auto bad_utf8 = bytes;
    bad_utf8.back() = 0xff;
    auto long_sets = bytes;
    long_sets[2] = 0xff;
    for (const auto& bad :
         {trailing, bad_utf8, long_sets, std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1),
          std::vector<std::uint8_t>(13, 0)})
        EXPECT_FALSE(scm::VideoInfo::decode(bad));
}

TEST(ScreenRecords, ManagementRequestsDecodeOnlyWhatTheirKindNeeds) {
    using B = std::vector<std::uint8_t>;
    namespace mg = scm::mgmt;
    auto padded = [](B b) {
        b.resize(65);
        return b;
    };
    struct Case {
        const char* what;
        B bytes;
        std::optional<scm::MgmtRequest> request;
    };
    const std::vector<Case> cases = {
        {"video off, padded", padded({0, 0}), mg::VideoOnOff{false}},
        {"a 1-byte code 0", {0}, std::nullopt},
        {"code 15", padded({15}), std::nullopt},
        {"empty", {}, std::nullopt},
        {"refresh, nothing", {5}, mg::RefreshAll{}},
        {"refresh, u16 0", padded({5, 0, 0}), mg::RefreshAll{}},
        {"refresh one stream", {5, 2, 0}, mg::RefreshStream{2}},
        {"resolution without scale", {6, 1, 0, 2, 0, 3, 0, 4, 0}, mg::Resolution{1, 2, 3, 4, 0}},
        {"resolution, 7 bytes", {6, 1, 0, 2, 0, 3, 0, 4}, std::nullopt},
        {"resolution with scale", padded({6, 1, 0, 2, 0, 3, 0, 4, 0, 200, 0}),
         mg::Resolution{1, 2, 3, 4, 200}},
        {"paste", padded({9, 2, 0, 'h', 'i'}), mg::Paste{{'h', 'i'}}},
        {"paste longer than present", {9, 3, 0, 'h', 'i'}, std::nullopt},
        {"subscribe", {10, 3, 0, 'a', 'b', 'c'}, mg::Subscribe{"abc"}},
        {"subscribe, bad UTF-8", {10, 1, 0, 0xff}, std::nullopt},
        {"subscribe past the end", {10, 0xff, 0xff, 'a'}, std::nullopt},
        {"unsubscribe", padded({11, 7, 0}), mg::Unsubscribe{7}},
        {"list", padded({12}), mg::ListSources{}},
        {"rekey", padded({13, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 9}),
         mg::Rekey{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 9}},
        {"rekey without epoch", {13, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, std::nullopt},
        {"ping", {14, 9, 0, 1, 0, 0, 0, 0, 0, 0, 0}, mg::Ping{9, 1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scm::decode_mgmt_request(c.bytes), c.request) << c.what;

    B paste{9, 0x01, 0x10};  // 4097 bytes
    paste.resize(3 + 4097, 'x');
    EXPECT_FALSE(scm::decode_mgmt_request(paste));
    paste[1] = 0x00;  // 4096
    EXPECT_TRUE(scm::decode_mgmt_request(paste));
    EXPECT_EQ(scm::decode_mgmt_request(padded({2, 7}))->index(), 2u);
    EXPECT_EQ(scm::decode_mgmt_request(B{8})->index(), 9u);
}

TEST(ScreenRecords, CursorShapesAreCutIntoChunksOf1100Bytes) {
    // The encoded image is 14 bytes of header and 4 bytes a pixel.
    auto shape_of = [](std::size_t encoded) {
        scm::CursorShape s{42, 1, static_cast<std::uint16_t>((encoded - 14) / 4), -1, 2, {}};
        s.pixels.assign(encoded - 14, 0xab);
        return s;
    };
    const auto two = scm::cursor_shape_chunks(shape_of(2200));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].size(), 16u + 1100);
    EXPECT_EQ(std::string(two[0].begin(), two[0].begin() + 4), "CSH1");
    EXPECT_FALSE(scm::completed_cursor_shape(two[0]));
    EXPECT_EQ(scm::completed_cursor_shape(two[1]), 42u);

    auto three = scm::cursor_shape_chunks(shape_of(2201));
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[2].size(), 16u + 1);
    EXPECT_EQ(scm::completed_cursor_shape(three[2]), 42u);
    three[2].push_back(0);  // the piece no longer matches the total
    EXPECT_FALSE(scm::completed_cursor_shape(three[2]));
    EXPECT_EQ(scm::cursor_shape_chunks(shape_of(18)).size(), 1u);

    const scm::CursorPos pos{7, -3, 4, true, 50, 1920, 1080};
    const std::vector<std::uint8_t> wire{7, 0, 0, 0, 0xfd, 0xff, 0xff, 0xff, 4,
                                         0, 0, 0, 1, 100,  0x80, 7,    0x38, 4};
    EXPECT_EQ(pos.encode(), wire);
}

TEST(ScreenRecords, NoticesAreExactAndUtf8) {
    const scm::Notice n{3, "Input is not sent"};
    const auto bytes = n.encode();
    ASSERT_EQ(bytes.size(), 4u + n.text.size());
    EXPECT_EQ(bytes[0], 3);
    EXPECT_EQ(bytes[2], n.text.size());
    EXPECT_EQ(scm::Notice::decode(bytes), n);
    auto longer = bytes;
    longer.push_back('!');
    EXPECT_FALSE(scm::Notice::decode(longer));
    EXPECT_FALSE(scm::Notice::decode(std::span(bytes).first(bytes.size() - 1)));
    auto broken = bytes;
    broken[4] = 0xff;
    EXPECT_FALSE(scm::Notice::decode(broken));
}

TEST(ScreenRecords, HashesAndKeyframeDetection) {
    const std::string a = "a";
    EXPECT_EQ(scm::fnv1a64({}), 0xcbf29ce484222325ull);
    EXPECT_EQ(scm::fnv1a64({reinterpret_cast<const std::uint8_t*>(a.data()), 1}), 0xaf63dc4c8601ec8cull);
    using B = std::vector<std::uint8_t>;
    struct Case {
        const char* what;
        B bytes;
        bool idr;
    };
    const std::vector<Case> cases = {
        {"H.264 IDR, 4-byte start", {0, 0, 0, 1, 0x65}, true},
        {"H.264 SPS, 3-byte start", {9, 0, 0, 1, 0x67}, true},
        {"H.264 P slice", {0, 0, 0, 1, 0x41}, false},
        {"HEVC IDR_W_RADL", {0, 0, 1, 19 << 1, 1}, true},
        {"HEVC VPS", {0, 0, 1, 32 << 1, 1}, true},
        {"HEVC VPS, temporal id 0", {0, 0, 1, 32 << 1, 0}, false},
        {"no start code", {1, 2, 3, 0x65}, false},
        {"empty", {}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scm::is_idr_annexb(c.bytes), c.idr) << c.what;
    B late(64, 0xff);
    late.insert(late.end(), {0, 0, 1, 0x65});
    EXPECT_FALSE(scm::is_idr_annexb(late));  // past the first 64 bytes
}

TEST(ScreenRecords, ClipboardReassemblyStaysWithinItsBounds) {
    namespace cb = scm::clipboard;
    const auto t0 = cb::Clock::now();
    cb::Reassembly r;
    const std::vector<std::uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
    auto chunk = [&](std::uint32_t transfer, std::uint32_t total, std::uint16_t index, std::size_t from,
                     std::size_t n) {
        return scm::ClipboardChunk{transfer, total, index, 0, std::span(hello).subspan(from, n)};
    };
    EXPECT_FALSE(r.add(chunk(1, 5, 1, 2, 3), t0));
    EXPECT_FALSE(r.add(chunk(1, 5, 1, 2, 3), t0));  // the same index again
    EXPECT_FALSE(r.add(chunk(1, 6, 0, 0, 2), t0));  // another total
    EXPECT_FALSE(r.add(chunk(1, 5, 2, 0, 3), t0));  // past the total
    EXPECT_EQ(r.stored_bytes(), 3u);
    EXPECT_EQ(r.add(chunk(1, 5, 0, 0, 2), t0), hello);
    EXPECT_EQ(r.open_transfers(), 0u);

    for (std::uint32_t t = 10; t < 1010; ++t)
        r.add(chunk(t, 1048576, 0, 0, 5), t0 + std::chrono::milliseconds(t));
    EXPECT_EQ(r.open_transfers(), cb::kMaxOpenTransfers);
    EXPECT_EQ(r.stored_bytes(), 4u * 5);
    EXPECT_FALSE(r.add(chunk(2000, 1048577, 0, 0, 5), t0));
    r.expire(t0 + std::chrono::seconds(7));
    EXPECT_EQ(r.open_transfers(), 0u);

    cb::TransferReplay replay;
    EXPECT_TRUE(replay.accepts(5));
    replay.record(5);
    EXPECT_FALSE(replay.accepts(5));
    EXPECT_FALSE(replay.accepts(4));
    EXPECT_TRUE(replay.accepts(6));
}

}  // namespace
