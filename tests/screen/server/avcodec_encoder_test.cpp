// The libavcodec encoders: stream structure checked by ffprobe, keyframes, padding, and the BGRA
// conversion against the integer BT.601 formulas.

#include "screen/server/platform/avcodec_encoder.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "screen/server/encoder/tunables.hpp"

namespace enc = quarn::screen::server::encoder;
namespace plat = quarn::screen::server::platform;

namespace {

// Colour bars over the top half, a horizontal grey gradient below, shifted by `phase` pixels.
enc::RawFrame fixture(std::uint32_t w, std::uint32_t h, std::uint32_t phase = 0) {
    // Channels are in BGR order, so {0, 255, 255} is yellow and {255, 0, 0} is blue.
    static constexpr std::uint8_t kBars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                                 {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
    auto px = std::make_shared<std::vector<std::uint8_t>>(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = px->data() + (std::size_t{y} * w + x) * 4;
            if (y < h / 2) {
                // At width 320 a bar is 40 pixels wide. With phase 33, x = 300 gives 333 * 8 / 320
                // = 8, and the modulo wraps it to bar 0; without it the index would leave the
                // table.
                const auto& bar = kBars[((x + phase) * 8 / w) % 8];
                p[0] = bar[0], p[1] = bar[1], p[2] = bar[2];
            } else {
                // The cast wraps the same way: at width 320, x = 319 with phase 33 gives 280,
                // stored as 24.
                const auto v = static_cast<std::uint8_t>((x + phase) * 255 / w);
                p[0] = v, p[1] = static_cast<std::uint8_t>(255 - v),
                p[2] = static_cast<std::uint8_t>(y * 255 / h);
            }
            p[3] = 255;
        }
    return {std::chrono::steady_clock::now(), px, w, h};
}

// Collects stdout and ignores the exit status. A command that cannot run yields an empty string,
// which then fails the caller's text or count checks.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* f = popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = fread(buf, 1, sizeof buf, f))
            out.append(buf, n);
        pclose(f);
    }
    return out;
}

// Keeps the units in stream order, so front() is what a decoder meets first.
std::vector<int> nal_types(const std::vector<std::uint8_t>& unit, enc::VideoCodec codec) {
    std::vector<int> out;
    enc::for_each_nal(unit,
                      [&](std::span<const std::uint8_t> nal) { out.push_back(enc::nal_type(nal, codec)); });
    return out;
}

struct Codec {
    enc::VideoCodec codec;
    const char* name;
    int first_set;  // the NAL type each keyframe starts with
    // The access unit delimiter's type, which must not appear in the output.
    int delimiter;
};

class AvcodecEncoder : public ::testing::TestWithParam<Codec> {
protected:
    // Runs even when a test stops at an ASSERT. A leftover setting would turn padding off for
    // later encoders in this process and break the budget check.
    void TearDown() override { unsetenv("QUARN_VT_CBR_PADDING"); }
};

TEST_P(AvcodecEncoder, KeyframesCarryParameterSetsNoDelimitersAndProbeClean) {
    const auto c = GetParam();
    const std::uint32_t fps = 30, kbps = 4000;
    auto made = plat::make_avcodec_encoder({320, 240, fps, kbps, 2, 0, c.codec, 0}, enc::Candidate::Software);
    ASSERT_TRUE(made) << made.error().message();
    auto& e = **made;
    EXPECT_EQ(e.dimensions(), std::pair(320u, 240u));
    // Uses the same rate and frame rate as the encoder above; change them together or the size
    // check compares against the wrong budget.
    const auto budget = enc::padding_budget(kbps, fps);
    const auto path = std::filesystem::path(::testing::TempDir()) / (std::string("enc.") + c.name);
    std::ofstream file(path, std::ios::binary);
    std::vector<bool> keys;
    for (std::uint32_t i = 0; i < 12; ++i) {
        // The picture moves 3 pixels per frame, so the frames between the keyframes have real
        // changes to code.
        auto units = e.encode(fixture(320, 240, i * 3), i == 6);
        ASSERT_TRUE(units) << units.error().message();
        for (const auto& u : *units) {
            keys.push_back(u.keyframe);
            const auto types = nal_types(u.bytes, c.codec);
            ASSERT_FALSE(types.empty());
            EXPECT_EQ(std::count(types.begin(), types.end(), c.delimiter), 0);
            if (u.keyframe) {
                EXPECT_EQ(types.front(), c.first_set) << "frame " << i;
                const auto sets = e.sps_pps();
                ASSERT_FALSE(sets.empty());
                // The keyframe begins with exactly the bytes that sps_pps() reports, so a client
                // joining there can set up its decoder from the unit itself.
                EXPECT_TRUE(std::equal(sets.begin(), sets.end(), u.bytes.begin()));
            }
            // Units under the budget are filled to exactly the budget.
            EXPECT_GE(u.bytes.size() + 7, budget < u.bytes.size() ? 0 : budget);
            if (u.bytes.size() < budget) ADD_FAILURE() << "unpadded unit of " << u.bytes.size();
            // Units written back to back form the raw stream that ffprobe opens below.
            file.write(reinterpret_cast<const char*>(u.bytes.data()),
                       static_cast<std::streamsize>(u.bytes.size()));
        }
    }
    // Flushes buffered bytes; ffprobe is a separate process and would otherwise see a cut file.
    file.close();
    // Twelve frames in and twelve units out with no flush call: the encoder holds nothing back.
    ASSERT_EQ(keys.size(), 12u);
    EXPECT_TRUE(keys[0]);
    EXPECT_TRUE(keys[6]);  // forced
    // Just the first frame and the forced one are keyframes, so none is inserted on a timer or at
    // a scene change within this run.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), true), 2);

    const auto probe =
        run("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height,has_b_frames "
            "-of default=nw=1 '" +
            path.string() + "'");
    EXPECT_NE(probe.find(std::string("codec_name=") + (c.codec == enc::VideoCodec::H264 ? "h264" : "hevc")),
              std::string::npos)
        << probe;
    EXPECT_NE(probe.find("width=320"), std::string::npos) << probe;
    EXPECT_NE(probe.find("height=240"), std::string::npos) << probe;
    // No B-frames means the output needs no reordering, which would add delay.
    EXPECT_NE(probe.find("has_b_frames=0"), std::string::npos) << probe;
    // Here ffprobe decodes the whole stream, so 12 shows that every frame could be read and not
    // merely that the headers parse.
    const auto frames =
        run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
            "-of csv=p=0 '" +
            path.string() + "'");
    EXPECT_EQ(std::atoi(frames.c_str()), 12) << frames;
}

TEST_P(AvcodecEncoder, PaddingCanBeSwitchedOff) {
    // Set before the encoder is made, so the setting is in place whether it is read at creation or
    // per frame.
    setenv("QUARN_VT_CBR_PADDING", "0", 1);
    const auto c = GetParam();
    auto made =
        plat::make_avcodec_encoder({320, 240, 30, 40000, 2, 0, c.codec, 0}, enc::Candidate::Unspecified);
    ASSERT_TRUE(made);
    for (std::uint32_t i = 0; i < 4; ++i) {
        auto units = (*made)->encode(fixture(320, 240), false);
        ASSERT_TRUE(units);
        for (const auto& u : *units) {
            const auto types = nal_types(u.bytes, c.codec);
            // Filler data units are type 12 in H.264 and 38 in HEVC.
            const int filler = c.codec == enc::VideoCodec::H264 ? 12 : 38;
            EXPECT_EQ(std::count(types.begin(), types.end(), filler), 0);
        }
    }
}

// H.264 keyframes open with the SPS (7), HEVC ones with the VPS (32); 9 and 35 are the delimiters.
// The name becomes part of the test name, so gtest allows only letters, digits and underscores in
// it.
INSTANTIATE_TEST_SUITE_P(Codecs, AvcodecEncoder,
                         ::testing::Values(Codec{enc::VideoCodec::H264, "h264", 7, 9},
                                           Codec{enc::VideoCodec::Hevc, "hevc", 32, 35}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AvcodecEncoderErrors, SizesAndCandidatesAreChecked) {
    // Chroma is stored at half size in both directions, so an odd width has no whole number of
    // chroma samples.
    auto odd = plat::make_avcodec_encoder({321, 240, 30, 4000, 2, 0, enc::VideoCodec::H264, 0},
                                          enc::Candidate::Software);
    ASSERT_FALSE(odd);
    EXPECT_NE(odd.error().message().find("even dimensions, got 321x240"), std::string::npos);
    // Asking for hardware is an error here and does not fall back to software silently.
    auto hw = plat::make_avcodec_encoder({320, 240, 30, 4000, 2, 0, enc::VideoCodec::H264, 0},
                                         enc::Candidate::Hardware);
    ASSERT_FALSE(hw);
    EXPECT_EQ(hw.error().message(), "encoder error: no hardware encoder on this host");
    auto made = plat::make_avcodec_encoder({320, 240, 30, 4000, 2, 0, enc::VideoCodec::H264, 0},
                                           enc::Candidate::Software);
    ASSERT_TRUE(made);
    // A frame of another size is refused, not scaled; the encoder keeps its dimensions from
    // creation.
    auto wrong = (*made)->encode(fixture(640, 480), false);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "encoder error: frame size 640x480 does not match encoder 320x240");
}

// The integer BT.601 video-range formulas.
int luma(int r, int g, int b) {
    return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
}
// The coefficients add up to zero, so any grey lands on 128. Pure blue gives (112 * 255 + 128) >>
// 8 = 112, hence 240.
int cb(int r, int g, int b) {
    return std::clamp(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128, 0, 255);
}
int cr(int r, int g, int b) {
    return std::clamp(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128, 0, 255);
}

TEST(BgraConverter, StaysWithinOneOfTheIntegerFormulas) {
    const std::uint32_t w = 64, h = 32;
    const auto frame = fixture(w, h, 5);
    // A few solid colours as well as the bars and gradients.
    auto pixels = *frame.pixels;
    // Paints an 8x2 white block and an 8x2 black one beside it. Their even sizes line up with the
    // 2x2 chroma blocks, so no chroma sample mixes two colours and the exact checks at the end
    // hold.
    for (std::uint32_t x = 0; x < 8; ++x)
        for (std::uint32_t y = 0; y < 2; ++y) {
            auto* p = pixels.data() + (std::size_t{y} * w + x) * 4;
            p[0] = p[1] = p[2] = 255;
            auto* q = pixels.data() + (std::size_t{y} * w + x + 8) * 4;
            q[0] = q[1] = q[2] = 0;
        }
    plat::BgraConverter conv(w, h);
    ASSERT_TRUE(conv.ok());
    // NV12 takes one luma byte per pixel plus half as much for chroma: 2048 + 1024 bytes for
    // 64x32.
    std::vector<std::uint8_t> nv12(w * h * 3 / 2);
    conv.convert(pixels.data(), nv12.data());
    // Index 0 is blue and 2 is red, which is why the calls below pass 2, 1, 0 to formulas that
    // take r, g, b.
    auto at = [&](std::uint32_t x, std::uint32_t y, int i) {
        return int{pixels[(std::size_t{y} * w + x) * 4 + i]};
    };
    int worst = 0, worst_luma = 0;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            worst_luma =
                std::max(worst_luma, std::abs(nv12[y * w + x] - luma(at(x, y, 2), at(x, y, 1), at(x, y, 0))));
    for (std::uint32_t y = 0; y < h / 2; ++y)
        for (std::uint32_t x = 0; x < w / 2; ++x) {
            // Averages each channel over the 2x2 block before converting. The + 2 rounds to
            // nearest: 255, 255, 0, 0 gives 512 >> 2 = 128 where plain truncation gives 127.
            int s[3] = {};
            for (int i = 0; i < 3; ++i)
                s[i] = (at(2 * x, 2 * y, i) + at(2 * x + 1, 2 * y, i) + at(2 * x, 2 * y + 1, i) +
                        at(2 * x + 1, 2 * y + 1, i) + 2) >>
                       2;
            // The chroma plane follows the luma and holds Cb, Cr pairs, with w bytes per row.
            // Block (3, 1) at width 64 sits at 2048 + 64 + 6 = 2118.
            const auto* c = nv12.data() + w * h + y * w + 2 * x;
            worst = std::max(worst, std::abs(c[0] - cb(s[2], s[1], s[0])));
            worst = std::max(worst, std::abs(c[1] - cr(s[2], s[1], s[0])));
        }
    EXPECT_LE(worst_luma, 1);
    EXPECT_LE(worst, 1);
    // Solid areas must be exact despite the tolerance above: white 235, black 16, and neutral
    // chroma 128.
    EXPECT_EQ(nv12[0], 235);
    EXPECT_EQ(nv12[8], 16);
    EXPECT_EQ(nv12[w * h], 128);
    EXPECT_EQ(nv12[w * h + 1], 128);
}

// The converter and the encoder get as many threads as this process may use, not the machine's count:
// a process held to three cores of fifteen by its cgroup's quota starts three.
TEST(UsableCores, CgroupQuotaAndAffinity) {
    // Each text is a quota and a period. A partial core rounds up, so 250000 / 100000 = 2.5
    // becomes 3 and half a core becomes 1. "max", unreadable text and a zero on either side mean
    // no known limit.
    struct Row {
        const char* text;
        std::optional<unsigned> cores;
    } rows[] = {{"max 100000", std::nullopt}, {"300000 100000\n", 3u},   {"250000 100000", 3u},
                {"50000 100000", 1u},         {"garbage", std::nullopt}, {"0 100000", std::nullopt},
                {"100 0", std::nullopt}};
    for (const auto& r : rows)
        EXPECT_EQ(plat::cores_of_cpu_max(r.text), r.cores) << r.text;
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    const unsigned cores = plat::usable_cores();
    EXPECT_GE(cores, 1u);
    // An upper bound and not an equality, because a cgroup quota can push the count below the
    // affinity mask.
    EXPECT_LE(cores, static_cast<unsigned>(CPU_COUNT(&set)));
    // Held to one processor (the first it may use), it says 1.
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(plat::usable_cores(), 1u);
    // Restores the saved mask; otherwise later tests on this thread, and threads it starts, would
    // stay on one processor.
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
}

}  // namespace
