/*
 * Checks how AuSplitter cuts an H.264 byte stream into access units, the groups of NAL units that
 * make up one picture. Tests build small streams with nal and cat, push them in pieces, and
 * compare the units returned, the bytes still buffered and the stored parameter sets. A unit comes
 * out only when the start of the next one is seen, so the newest picture stays buffered until more
 * data arrives or flush_keyframe takes it. The final test compares the cuts on a real stream with
 * the packets ffprobe reports.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "common/test_process.hpp"
#include "screen/server/android/h264_stream.hpp"

namespace quarn::screen::server::android::h264_stream {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Makes one NAL unit: a start code, the header byte and body bytes counting up from 0x80. The
// bodies used here are short enough to contain no zero, so they cannot form a start code by
// accident. In a slice, a leading 0x80 also reads as first macroblock 0, which marks the beginning
// of a new picture.
Bytes nal(std::uint8_t header, std::size_t body = 4, bool four = true) {
    Bytes b = four ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
    b.push_back(header);
    for (std::size_t i = 0; i < body; ++i)
        b.push_back(static_cast<std::uint8_t>(0x80 + i));
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The low five bits of the header give the NAL type: 7 for a sequence parameter set, 8 for a
// picture parameter set, 5 for an IDR slice, 6 for SEI and 1 for a non-IDR slice. kSei alone uses
// the three-byte start code, so both forms appear in the streams.
const Bytes kSps = nal(0x67), kPps = nal(0x68, 2), kIdr = nal(0x65, 9), kSei = nal(0x06, 3, false),
            kP = nal(0x41, 6);

TEST(H264Stream, FindsThreeAndFourByteStartCodes) {
    const Bytes b{0, 0, 0, 1, 0x65, 0, 0, 1, 0x41};
    // The pairs hold where a start code begins and where the NAL header after it sits. The
    // four-byte code at 0 is reported once, not again as a three-byte code at 1.
    EXPECT_EQ(find_start_codes(b), (std::vector<StartCode>{{0, 4}, {5, 8}}));
    EXPECT_TRUE(find_start_codes(Bytes{0, 0}).empty());
}

TEST(H264Stream, ParameterSetsTravelWithTheirPictureAndSeiOpensTheNext) {
    AuSplitter s;
    auto units = s.push(cat({kSps, kPps, kIdr, kSei, kP}));
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].bytes, cat({kSps, kPps, kIdr}));
    EXPECT_TRUE(units[0].keyframe);
    // The SEI belongs to the picture after it, so it closes the IDR unit and waits with kP: 7 + 11
    // = 18 bytes.
    EXPECT_EQ(s.buffered(), kSei.size() + kP.size());
    EXPECT_TRUE(s.take_parameter_sets_changed());
    EXPECT_EQ(s.parameter_sets(), cat({kSps, kPps}));
    // Reading the flag clears it, while the parameter sets themselves stay available.
    EXPECT_FALSE(s.take_parameter_sets_changed());

    // The second kP starts another picture, which releases the SEI and the first kP; the new slice
    // then becomes the buffered one.
    units = s.push(kP);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].bytes, cat({kSei, kP}));
    EXPECT_FALSE(units[0].keyframe);
    EXPECT_FALSE(s.flush_keyframe()) << "the unit being collected is not an IDR picture";
}

TEST(H264Stream, AnOpeningKeyframeIsFlushedWhenNothingFollows) {
    AuSplitter s;
    EXPECT_TRUE(s.push(cat({kSps, kPps, kIdr})).empty());
    auto au = s.flush_keyframe();
    ASSERT_TRUE(au);
    EXPECT_EQ(au->bytes, cat({kSps, kPps, kIdr}));
    EXPECT_TRUE(au->keyframe);
    EXPECT_EQ(s.buffered(), 0u);
    EXPECT_FALSE(s.flush_keyframe());
    // The stream goes on: the next picture is a unit of its own.
    EXPECT_TRUE(s.push(kP).empty());
    // The first kP was only buffered. This second one ends it, and the keyframe already flushed is
    // not returned again.
    EXPECT_EQ(s.push(kP).at(0).bytes, kP);
}

// A device that writes bytes without start codes, or one endless unit, costs at most the bound; the
// stream resynchronises on the next start code.
TEST(H264Stream, GarbageAndEndlessUnitsAreBounded) {
    AuSplitter s;
    const Bytes junk(64 << 10, 0xAB);
    for (int i = 0; i < 800; ++i) {  // 50 MiB
        EXPECT_TRUE(s.push(junk).empty());
        // Junk without a start code is discarded, apart from a few trailing bytes that could be
        // the beginning of a start code split between two pushes.
        ASSERT_LE(s.buffered(), 3u);
    }
    // The two extra zeros before the start code of kSps are not part of the returned unit.
    auto units = s.push(cat({Bytes{0, 0}, kSps, kPps, kIdr, kP}));
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].bytes, cat({kSps, kPps, kIdr}));

    // One slice, then 20 MiB of a unit that never ends.
    std::size_t peak = 0;
    // This opens a unit, so the junk that follows counts as its body and is buffered, unlike the
    // junk before any start code.
    s.push(kP);
    for (int i = 0; i < 320; ++i) {
        s.push(junk);
        peak = std::max(peak, s.buffered());
    }
    // The peak may pass the limit by one pushed chunk.
    EXPECT_LE(peak, kMaxBuffered + junk.size());
    EXPECT_LT(s.buffered(), kMaxBuffered);
    units = s.push(cat({kSps, kPps, kIdr, kP}));
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].bytes, cat({kSps, kPps, kIdr}));
}

// ffmpeg's own parser is the oracle: its packets of the fixture are our units, the last one (which
// no following picture has ended yet) excepted.
TEST(H264Stream, SplitsAnX264StreamAsFfmpegDoes) {
    const std::string fixture =
        std::string(QUARN_SOURCE_DIR) + "/fuzz/screen/server/screen_h264_split_fuzz/seeds/testsrc2.h264";
    std::ifstream in(fixture, std::ios::binary);
    const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(data.empty());
    // Prints one line per packet, its size and then its flags, such as "1234,K__", where a leading
    // K marks a keyframe. The ffprobe program must be on the path.
    auto probe = quarn::test::run_process(
        {"ffprobe", "-v", "error", "-show_entries", "packet=size,flags", "-of", "csv=p=0", fixture});
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    std::vector<std::pair<std::size_t, bool>> packets;
    std::istringstream lines(probe.out);
    for (std::string line; std::getline(lines, line);) {
        const auto comma = line.find(',');
        packets.emplace_back(std::stoul(line.substr(0, comma)), line.substr(comma + 1).starts_with("K"));
    }
    AuSplitter s;
    std::vector<SplitAu> units;
    // Pushing 1000 bytes at a time lets NAL units and start codes fall across chunk borders; the
    // last chunk is whatever remains.
    for (std::size_t pos = 0; pos < data.size(); pos += 1000)
        for (auto& u : s.push(std::span(data).subspan(pos, std::min<std::size_t>(1000, data.size() - pos))))
            units.push_back(std::move(u));
    ASSERT_EQ(units.size() + 1, packets.size());
    std::size_t offset = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(units[i].bytes.size(), packets[i].first) << i;
        EXPECT_EQ(units[i].keyframe, packets[i].second) << i;
        // The running offset proves the units are contiguous: joined together they reproduce the
        // input, with no byte lost, repeated or moved.
        EXPECT_TRUE(std::equal(units[i].bytes.begin(), units[i].bytes.end(), data.begin() + offset)) << i;
        offset += units[i].bytes.size();
    }
    EXPECT_EQ(s.buffered(), packets.back().first);
}

}  // namespace
}  // namespace quarn::screen::server::android::h264_stream
