// Byte layouts of the media payload records.

#include "screen/common/records.hpp"

#include <gtest/gtest.h>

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

}  // namespace
