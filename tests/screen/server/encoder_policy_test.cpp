// Bitrate scaling, the congestion ceiling, encoder candidates, stream records, padding and the
// keyframe throttles of the event loop.

#include <gtest/gtest.h>

#include "screen/server/capture/pipeline.hpp"
#include "screen/server/encoder/policy.hpp"
#include "screen/server/encoder/tunables.hpp"
#include "screen/server/pipeline_manager.hpp"

namespace enc = quarn::screen::server::encoder;
namespace srv = quarn::screen::server;
using namespace std::chrono_literals;

namespace {

// Tunables and the congestion state are global to the process, so they are reset on both sides of
// a test. Time is passed in as offsets from t0, which lets spans of many seconds be checked
// without sleeping.
struct Fresh : ::testing::Test {
    void SetUp() override {
        enc::reset_tunables_for_tests();
        enc::congestion().reset();
    }
    // Repeats the reset, so tests outside this fixture do not inherit a pinned bitrate or an
    // engaged ceiling.
    void TearDown() override { SetUp(); }
    enc::Instant t0 = std::chrono::steady_clock::now();
};

using EncoderPolicy = Fresh;

// The size sets a factor: 2 up to 2560x1440, 4 at 3840x2160 and 5 at 7680x4320, linear in the
// pixel count between those points and cut to thousandths. The product stops at 50000 kbps.
TEST_F(EncoderPolicy, EffectiveBitrateScalesWithTheFrameSize) {
    struct Row {
        std::uint32_t kbps, w, h, want;
    };
    // 2560x1600 has 4096000 pixels, 409600 of the 4608000 between the first two points. That gives
    // 2 + 2 * 0.0889 = 2.177 and 8000 * 2.177 = 17416. 5120x2880 gives 4.259 and 34072. At 4K,
    // 20000 * 4 = 80000 is cut to 50000, while a bitrate of 0 stays 0.
    for (const auto& r : std::vector<Row>{{8000, 1920, 1080, 16000},
                                          {8000, 2560, 1440, 16000},
                                          {8000, 2560, 1600, 17416},
                                          {8000, 3840, 2160, 32000},
                                          {8000, 5120, 2880, 34072},
                                          {8000, 7680, 4320, 40000},
                                          {20000, 3840, 2160, 50000},
                                          {0, 1920, 1080, 0},
                                          {30000, 640, 480, 50000}})
        EXPECT_EQ(enc::effective_bitrate(r.kbps, r.w, r.h, t0), r.want) << r.kbps << " " << r.w << "x" << r.h;
}

// While a viewer bitrate is set, neither the control bitrate nor the frame size nor the congestion
// ceiling counts. The upper limit of 50000 kbps still holds, so 80 Mbit/s comes out as 50000.
TEST_F(EncoderPolicy, APinnedBitrateIgnoresSizeCapAndCeiling) {
    for (int i = 0; i < 3; ++i)
        enc::congestion_note_frame_dropped(t0);
    // Makes sure a ceiling of 10000 is really in force; without it the next checks would prove
    // nothing about ignoring it.
    ASSERT_TRUE(enc::congestion().engaged());
    enc::set_viewer_bitrate_mbps(80);
    EXPECT_EQ(enc::effective_bitrate(8000, 640, 480, t0), 50000u);
    EXPECT_EQ(enc::effective_bitrate(8000, 7680, 4320, t0), 50000u);
    enc::set_viewer_bitrate_mbps(0);
    // Setting 0 removes the pin. The size alone would give 16000, and the ceiling that stayed
    // engaged all along cuts it to 10000.
    EXPECT_EQ(enc::effective_bitrate(8000, 1920, 1080, t0), 10000u);
}

// Three drops make a streak. The first streak engages the ceiling at 10000 and each later one
// halves it, but not below 3000: 10000, 5000, then 2500 raised to 3000, then 3000 again.
TEST_F(EncoderPolicy, DropStreaksEngageAndHalveTheCeilingDownToItsFloor) {
    auto& c = enc::congestion();
    const std::vector<std::uint32_t> ceilings{10000, 5000, 3000, 3000};
    // Before the first streak the ceiling reads 0, which stands for none.
    std::uint32_t previous = 0;
    for (const auto want : ceilings) {
        c.frame_dropped(t0);
        c.frame_dropped(t0);
        EXPECT_EQ(c.ceiling_kbps(), previous);  // two drops are no streak yet
        // The third drop completes the streak and starts the count afresh; otherwise the fourth
        // drop, in the next round, would already lower the ceiling again.
        c.frame_dropped(t0);
        previous = want;
        EXPECT_TRUE(c.engaged());
        EXPECT_EQ(c.ceiling_kbps(), want);
    }
}

// A raise doubles the ceiling and needs two things together: sixty clean reports in a row and 4 s
// since the last drop. The arguments of frame_delivered are the lost count, the total and the
// time.
TEST_F(EncoderPolicy, CleanReportsRaiseTheCeilingOnlyAfterFourSeconds) {
    auto& c = enc::congestion();
    for (int i = 0; i < 3; ++i)
        c.frame_dropped(t0);
    // Sixty clean reports before 4 s have passed raise nothing.
    for (int i = 0; i < 60; ++i)
        c.frame_delivered(0, 10, t0 + 3s);
    EXPECT_EQ(c.ceiling_kbps(), 10000u);
    // Here 5 s have passed since the drops and the sixty earlier reports still count, so a single
    // further report is enough.
    c.frame_delivered(0, 10, t0 + 5s);
    EXPECT_EQ(c.ceiling_kbps(), 20000u);  // the count went on from the first sixty
    // A lossy report (over 5 %) restarts the count; so does an empty one.
    for (int i = 0; i < 59; ++i)
        c.frame_delivered(0, 10, t0 + 6s);
    // One lost of ten is 10 %, so the 59 clean reports before it are void. It does not restart the
    // 4 s span, though, as the raise below happens at the same instant.
    c.frame_delivered(1, 10, t0 + 6s);
    for (int i = 0; i < 59; ++i)
        c.frame_delivered(0, 10, t0 + 6s);
    c.frame_delivered(0, 0, t0 + 6s);
    for (int i = 0; i < 59; ++i)
        c.frame_delivered(0, 10, t0 + 6s);
    // Three runs of 59 were each one report short, so 177 clean reports at 6 s have raised
    // nothing.
    EXPECT_EQ(c.ceiling_kbps(), 20000u);
    c.frame_delivered(0, 10, t0 + 6s);
    // This raise comes just 1 s after the previous one. The 4 s are therefore measured from the
    // last drop and not from the last raise.
    EXPECT_EQ(c.ceiling_kbps(), 40000u);
    // From 40,000 the next doubling clears the ceiling.
    for (int i = 0; i < 60; ++i)
        c.frame_delivered(0, 10, t0 + 7s);
    EXPECT_EQ(c.ceiling_kbps(), 80000u);
    // The stored value still reads 80000 after the ceiling has been lifted, so engaged() and not
    // the number tells whether a limit applies.
    EXPECT_FALSE(c.engaged());
}

// Thirty seconds without a drop end the limit even when no delivery report arrives, so a stream
// that has gone quiet is not held down for good. The bound is inclusive: 29 s still gives 10000
// and 30 s gives the full 16000.
TEST_F(EncoderPolicy, ADropFreeIdleSpanClearsTheCeiling) {
    for (int i = 0; i < 3; ++i)
        enc::congestion_note_frame_dropped(t0);
    EXPECT_EQ(enc::effective_bitrate(8000, 1920, 1080, t0 + 29s), 10000u);
    EXPECT_EQ(enc::effective_bitrate(8000, 1920, 1080, t0 + 30s), 16000u);
    // Asking for the effective bitrate is what cleared the state, so that call is not a pure read.
    EXPECT_FALSE(enc::congestion().engaged());
}

// Refuses each candidate and remembers it. The factory holds a pointer to this object, which must
// therefore outlive it.
struct FailingEncoder {
    std::vector<enc::Candidate> tried;
    enc::EncoderFactory factory() {
        return [this](const enc::EncoderConfig&,
                      enc::Candidate c) -> quarn::expected<std::unique_ptr<enc::VideoEncoder>, srv::Error> {
            tried.push_back(c);
            return quarn::unexpected(srv::Error{srv::Error::Kind::Encoder, "nope", std::nullopt, 0});
        };
    }
};

// Candidates are tried in a fixed order, Some(true), None, Some(false), and the final error joins
// the reason of each, so a log shows why every attempt failed.
TEST_F(EncoderPolicy, CreateEncoderListsEveryFailedCandidate) {
    FailingEncoder f;
    enc::EncoderConfig config{1920, 1080, 60, 16000, 2, 0, enc::VideoCodec::Hevc, 0};
    auto made = enc::create_encoder(config, f.factory());
    ASSERT_FALSE(made);
    EXPECT_EQ(
        made.error().message(),
        "encoder error: no suitable Hevc libavcodec encoder (Some(true): encoder error: nope; None: encoder "
        "error: nope; Some(false): encoder error: nope)");
    EXPECT_EQ(f.tried.size(), 3u);

    // P010 input with H264 is turned down before the factory is asked. That leaves a single
    // candidate in the message and an empty list of attempts.
    FailingEncoder g;
    config = {1920, 1080, 60, 16000, 1, 0, enc::VideoCodec::H264, 1};
    made = enc::create_encoder(config, g.factory());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(),
              "encoder error: no suitable H264 libavcodec encoder (Some(false): operation not supported: "
              "P010 input "
              "requires HEVC (Main10) on this platform)");
    EXPECT_TRUE(g.tried.empty());

    config.color_space = 1;
    made = enc::create_encoder(config, g.factory());
    ASSERT_FALSE(made);
    // This combination is refused outright and keeps its own kind, so a caller can tell an
    // unsupported request from encoders that failed to open.
    EXPECT_EQ(made.error().kind, srv::Error::Kind::Unsupported);
}

// Portrait needs both a mobile source and a frame taller than wide: the window of the same
// 1080x2400 size is not marked. Sizes are limited to 65535, so 70000 is clamped and does not wrap
// to 4464.
TEST_F(EncoderPolicy, VideoInfoMarksPortraitMobileStreamsAndCapsTheWidth) {
    const auto android =
        enc::make_video_info(*srv::SourceSelection::parse("android:x"), {1}, 1080, 2400, 0, 0);
    EXPECT_EQ(android.portrait, 1);
    EXPECT_EQ(android.source_kind, 3);
    EXPECT_EQ(android.source_spec, "android:x");
    const auto window = enc::make_video_info(*srv::SourceSelection::parse("window:7"), {}, 1080, 2400, 0, 0);
    EXPECT_EQ(window.portrait, 0);
    EXPECT_EQ(window.source_kind, 1);
    const auto wide = enc::make_video_info(srv::SourceSelection{}, {}, 70000, 10, 1, 0);
    EXPECT_EQ(wide.width, 65535);
    EXPECT_EQ(wide.source_kind, 0);
    EXPECT_EQ(wide.codec, 1);
}

// Padding appends one filler NAL unit that brings the access unit to exactly the budget. If the
// gap is too small for the shortest filler, or the unit is already over the budget, it stays as it
// is.
TEST_F(EncoderPolicy, PaddingFillsUnitsToTheBudgetWhenAFillerFits) {
    struct Row {
        enc::VideoCodec codec;
        std::size_t size;
        std::size_t want;
    };
    // The shortest H264 filler takes 7 bytes: a 4-byte start code, a 1-byte header, one 0xFF and
    // the closing 0x80. So 9993 can be filled to 10000 and 9995 cannot. HEVC has a 2-byte header
    // and needs 8, so 9992 fits and 9993 does not.
    for (const auto& r : std::vector<Row>{{enc::VideoCodec::H264, 9990, 10000},
                                          {enc::VideoCodec::H264, 9993, 10000},
                                          {enc::VideoCodec::H264, 9995, 9995},
                                          {enc::VideoCodec::Hevc, 9992, 10000},
                                          {enc::VideoCodec::Hevc, 9993, 9993},
                                          {enc::VideoCodec::H264, 12000, 12000}}) {
        std::vector<std::uint8_t> unit(r.size, 0x11);
        enc::pad_access_unit(unit, 10000, r.codec);
        ASSERT_EQ(unit.size(), r.want) << r.size;
        // Nothing was appended to these rows, so the offsets below would lie past the end.
        if (r.want == r.size) continue;
        // Bytes before the first 0xFF: the start code plus the codec's NAL header.
        const std::size_t header = r.codec == enc::VideoCodec::H264 ? 5 : 6;
        EXPECT_EQ(unit[r.size + 3], 1);
        // Both bytes encode the filler data type, 12 in H264 and 38 in HEVC, where the type sits
        // one bit higher: 38 * 2 = 0x4C.
        EXPECT_EQ(unit[r.size + 4], r.codec == enc::VideoCodec::H264 ? 0x0C : 0x4C);
        EXPECT_EQ(unit[r.size + header], 0xFF);
        EXPECT_EQ(unit.back(), 0x80);
    }
    // 8000 kbps are 1000000 bytes per second, and divided by 60 frames that is 16666 after
    // rounding down. A rate of 0 counts as 1 and avoids a division by zero.
    EXPECT_EQ(enc::padding_budget(8000, 60), 16666u);
    EXPECT_EQ(enc::padding_budget(8000, 0), 1000000u);
}

// Two frame times, but at least 20 ms: 2000 / 60 = 33, while 240 fps would give 8 and is raised to
// 20. A rate of 0 is treated as 1 and gives 2000.
TEST_F(EncoderPolicy, DrainLimitFollowsTheFrameRate) {
    EXPECT_EQ(srv::capture::drain_limit_ms(0), 2000u);
    EXPECT_EQ(srv::capture::drain_limit_ms(60), 33u);
    EXPECT_EQ(srv::capture::drain_limit_ms(240), 20u);
    EXPECT_EQ(srv::capture::drain_limit_ms(1000), 20u);
}

// Joins and recovery each have a minimum gap, measured from the last request of that sort that was
// accepted. A refused request returns false and raises no flag.
TEST(StreamControl, KeyframeRequestsAreThrottledIndependently) {
    // Shared with the control, which raises it when a keyframe is wanted; took() plays the
    // consumer.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    srv::StreamControl control(flag);
    const auto t0 = std::chrono::steady_clock::now();
    int keyframes = 0;
    // Reads and clears the flag in one step, so several requests before one look cost a single
    // keyframe.
    auto took = [&] { return flag->exchange(false) ? ++keyframes : keyframes; };
    // Two late joiners 40 ms apart cause one keyframe; a third after 300 ms another.
    EXPECT_TRUE(control.request_join_keyframe(t0));
    took();
    EXPECT_FALSE(control.request_join_keyframe(t0 + 40ms));
    took();
    EXPECT_EQ(keyframes, 1);
    EXPECT_TRUE(control.request_join_keyframe(t0 + 300ms));
    took();
    EXPECT_EQ(keyframes, 2);
    // Two REFRESH 50 ms apart cause one; the join throttle does not hold recovery back.
    EXPECT_TRUE(control.request_recovery_keyframe("client REFRESH", t0 + 310ms));
    EXPECT_FALSE(control.request_recovery_keyframe("client REFRESH", t0 + 360ms));
    EXPECT_TRUE(control.request_recovery_keyframe("client REFRESH", t0 + 410ms));
    // The last accepted join was at 300 ms, 110 ms ago, so this one is refused although a recovery
    // request passed at the same moment.
    EXPECT_FALSE(control.request_join_keyframe(t0 + 410ms));
}

}  // namespace
