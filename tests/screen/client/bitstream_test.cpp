// The Annex-B, SPS and VUI readers against ffprobe's reading of streams made by ffmpeg with libx264 and
// libx265, and their limits on hand-made units.

#include <gtest/gtest.h>

#include "screen/client/annexb.hpp"
#include "screen/client/decoder.hpp"
#include "screen/client/vui.hpp"
#include "streams.hpp"

namespace {

using namespace screen_client_test;
namespace ab = quarn::screen::client::annexb;
namespace vui = quarn::screen::client::vui;
namespace dec = quarn::screen::client::decoder;

std::vector<Bytes> units_of(const std::vector<ab::Nal>& nals) {
    std::vector<Bytes> out;
    for (auto n : nals)
        out.emplace_back(n.begin(), n.end());
    return out;
}

TEST(AnnexB, SplitsOnThreeAndFourByteStartCodes) {
    const Bytes stream = {0xAA, 0xBB,                              // before the first start code: ignored
                          0,    0,    0, 1,    0x67, 1, 2,         // 4-byte code
                          0,    0,    1, 0x68, 3,                  // 3-byte code
                          0,    0,    1,                           // empty unit
                          0,    0,    0, 1,    0x65, 0, 0, 3, 4};  // emulation prevention kept
    EXPECT_EQ(units_of(ab::split_annexb(stream)),
              (std::vector<Bytes>{{0x67, 1, 2}, {0x68, 3}, {0x65, 0, 0, 3, 4}}));
    EXPECT_TRUE(ab::split_annexb(Bytes{1, 2, 3}).empty());
    EXPECT_EQ(ab::unescape(Bytes{0, 0, 3, 1, 0, 0, 3, 0, 0, 3}), (Bytes{0, 0, 1, 0, 0, 0, 0}));
}

TEST(AnnexB, IdrAndParameterSetsByCodec) {
    struct Case {
        std::uint8_t codec;
        Bytes unit;
        bool idr;
        std::vector<Bytes> sets;
    };
    const Case cases[] = {
        // SPS, PPS and a non-IDR slice: no key frame.
        {ab::kH264, {0, 0, 0, 1, 0x67, 9, 0, 0, 1, 0x68, 8, 0, 0, 1, 0x41, 7}, false, {{0x67, 9}, {0x68, 8}}},
        // AUD first, PPS before SPS in the unit: SPS still comes first.
        {ab::kH264,
         {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x68, 8, 0, 0, 1, 0x67, 9, 0, 0, 1, 0x65, 1},
         true,
         {{0x67, 9}, {0x68, 8}}},
        // SEI first, then the IDR slice.
        {ab::kH264, {0, 0, 1, 0x06, 5, 0x80, 0, 0, 1, 0x65, 2}, true, {}},
        // HEVC: PPS, SPS, VPS out of order; IDR_N_LP (20).
        {ab::kHevc,
         {0, 0, 1, 0x44, 1, 0, 0, 1, 0x42, 1, 0, 0, 1, 0x40, 1, 0, 0, 1, 0x28, 1, 9},
         true,
         {{0x40, 1}, {0x42, 1}, {0x44, 1}}},
        // HEVC CRA (21) and a one-byte unit: neither is an IDR.
        {ab::kHevc, {0, 0, 1, 0x2A, 1, 0, 0, 1, 0x26}, false, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ab::contains_idr(c.codec, c.unit), c.idr);
        EXPECT_EQ(units_of(ab::parameter_sets(c.codec, c.unit)), c.sets);
    }
    EXPECT_EQ(ab::nal_type(ab::kHevc, Bytes{0x26}), std::nullopt);
    EXPECT_EQ(ab::nal_type(ab::kH264, Bytes{}), std::nullopt);
}

// One ffmpeg-made stream and what is expected of it.
struct StreamCase {
    const char* name;
    std::uint8_t codec;
    const char* source;
    std::vector<std::string> args;
};

std::uint8_t descriptor_from_probe(const std::map<std::string, std::string>& p) {
    const std::string space = p.count("color_space") ? p.at("color_space") : "unknown";
    int matrix = -1;
    if (space == "bt709")
        matrix = 1;
    else if (space == "smpte170m" || space == "bt470bg" || space == "fcc")
        matrix = 0;
    else if (space == "bt2020nc")
        matrix = 2;
    if (matrix < 0) return 255;
    return static_cast<std::uint8_t>(matrix +
                                     (p.count("color_range") && p.at("color_range") == "pc" ? 4 : 0));
}

std::vector<std::string> x264(std::string params, std::string pix = "yuv420p") {
    return {"-c:v", "libx264", "-pix_fmt", pix, "-g", "3", "-x264-params", "aud=1:" + params, "-f", "h264"};
}
std::vector<std::string> x265(std::string params, std::string pix = "yuv420p") {
    return {"-c:v", "libx265",      "-pix_fmt",
            pix,    "-x265-params", "aud=1:keyint=3:min-keyint=3:open-gop=0:log-level=error:" + params,
            "-f",   "hevc"};
}

const std::vector<StreamCase>& stream_cases() {
    static const std::vector<StreamCase> cases = {
        {"h264-601-limited.h264", ab::kH264, "testsrc2=s=640x360:r=30",
         x264("colormatrix=smpte170m:colorprim=smpte170m:transfer=smpte170m")},
        {"h264-709-full-crop.h264", ab::kH264, "testsrc2=s=1000x562:r=30",
         x264("fullrange=on:colormatrix=bt709:colorprim=bt709:transfer=bt709")},
        {"h264-2020-10bit.h264", ab::kH264, "testsrc2=s=352x288:r=30",
         x264("colormatrix=bt2020nc:colorprim=bt2020:transfer=bt2020-10", "yuv420p10le")},
        {"h264-scaling-lists.h264", ab::kH264, "testsrc2=s=320x240:r=30",
         x264("cqm=jvt:colormatrix=bt470bg:colorprim=bt470bg:transfer=bt470bg")},
        {"h264-interlaced.h264", ab::kH264, "testsrc2=s=720x576:r=25", x264("interlaced=1")},
        {"h264-range-only.h264", ab::kH264, "testsrc2=s=320x180:r=30", x264("fullrange=on")},
        {"hevc-709-limited.hevc", ab::kHevc, "testsrc2=s=640x360:r=30",
         x265("colormatrix=bt709:colorprim=bt709:transfer=bt709")},
        {"hevc-2020-full-10bit.hevc", ab::kHevc, "testsrc2=s=1000x562:r=30",
         x265("range=full:colormatrix=bt2020nc:colorprim=bt2020:transfer=bt2020-10", "yuv420p10le")},
        {"hevc-601-full.hevc", ab::kHevc, "testsrc2=s=320x240:r=30",
         x265("range=full:colormatrix=smpte170m:colorprim=smpte170m:transfer=smpte170m")},
        {"hevc-no-vui.hevc", ab::kHevc, "testsrc2=s=320x240:r=30", x265("")},
    };
    return cases;
}

class FfmpegStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(FfmpegStream, AgreesWithFfprobe) {
    const StreamCase& c = GetParam();
    const auto file = encode(c.name, c.source, c.args);
    const auto expected = probe(file);
    const Bytes stream = read_file(file);
    const auto units = access_units(stream, c.codec);
    ASSERT_GE(units.size(), 6u);

    const auto sets = ab::parameter_sets(c.codec, units.front());
    ASSERT_FALSE(sets.empty());
    // The SPS is the first parameter set of H.264 and the second of HEVC (after the VPS).
    const ab::Nal sps = c.codec == ab::kHevc ? sets.at(1) : sets.at(0);
    const Bytes sps_annexb = ab::join({sps});
    EXPECT_EQ(vui::colour_descriptor(vui::sps_colour(c.codec, sps_annexb)), descriptor_from_probe(expected))
        << c.name << " color_space=" << expected.at("color_space")
        << " color_range=" << expected.at("color_range");

    if (c.codec == ab::kH264) {
        const auto dims = dec::h264_sps_dimensions(sps_annexb);
        ASSERT_TRUE(dims) << c.name;
        EXPECT_EQ(std::to_string(dims->first), expected.at("width")) << c.name;
        EXPECT_EQ(std::to_string(dims->second), expected.at("height")) << c.name;
        EXPECT_EQ(dec::h264_sps_dimensions(Bytes(sps.begin(), sps.end())), dims) << "without a start code";
    }

    // Field-coded streams put each field in a packet of its own; key flags are compared per frame.
    if (std::string(c.name).find("interlaced") == std::string::npos) {
        const auto keys = probe_key_packets(file);
        ASSERT_EQ(keys.size(), units.size()) << c.name;
        for (std::size_t i = 0; i < units.size(); ++i)
            EXPECT_EQ(ab::contains_idr(c.codec, units[i]), keys[i]) << c.name << " unit " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, FfmpegStream, ::testing::ValuesIn(stream_cases()), [](const auto& info) {
    std::string n = info.param.name;
    for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

// Builds an H.264 SPS (baseline, frame coded unless `field`) with an optional VUI.
class SpsWriter {
public:
    void bits(std::uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i)
            push((v >> i) & 1);
    }
    void ue(std::uint32_t v) {
        const std::uint64_t x = std::uint64_t{v} + 1;
        int len = 0;
        while ((x >> len) > 1)
            ++len;
        bits(0, len);
        for (int i = len; i >= 0; --i)
            push(static_cast<int>((x >> i) & 1));
    }
    Bytes finish() {
        push(1);  // stop bit
        while (count_ % 8)
            push(0);
        Bytes out = {0, 0, 0, 1, 0x67};
        out.insert(out.end(), bytes_.begin(), bytes_.end());
        return out;
    }

private:
    void push(int b) {
        if (count_ % 8 == 0) bytes_.push_back(0);
        if (b) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (count_ % 8));
        ++count_;
    }
    Bytes bytes_;
    std::size_t count_ = 0;
};

struct VuiSpec {
    bool signal = true;
    bool full = false;
    bool description = true;
    std::uint32_t matrix = 1;
};

Bytes baseline_sps(std::uint32_t mbs_w, std::uint32_t units_h, bool field, std::uint32_t crop_bottom,
                   std::optional<VuiSpec> v) {
    SpsWriter w;
    w.bits(66, 8);  // baseline
    w.bits(0, 8);
    w.bits(40, 8);
    w.ue(0);  // sps id
    w.ue(0);  // log2_max_frame_num_minus4
    w.ue(2);  // poc type 2
    w.ue(1);  // refs
    w.bits(0, 1);
    w.ue(mbs_w - 1);
    w.ue(units_h - 1);
    w.bits(field ? 0 : 1, 1);
    if (field) w.bits(0, 1);
    w.bits(1, 1);  // direct_8x8
    w.bits(crop_bottom ? 1 : 0, 1);
    if (crop_bottom) {
        w.ue(0), w.ue(0), w.ue(0), w.ue(crop_bottom);
    }
    w.bits(v ? 1 : 0, 1);
    if (v) {
        w.bits(0, 1);  // aspect
        w.bits(0, 1);  // overscan
        w.bits(v->signal, 1);
        if (v->signal) {
            w.bits(5, 3);
            w.bits(v->full, 1);
            w.bits(v->description, 1);
            if (v->description) {
                w.bits(1, 8), w.bits(1, 8), w.bits(v->matrix, 8);
            }
        }
        w.bits(0, 5);  // the rest of the VUI is not read
    }
    return w.finish();
}

TEST(Sps, DimensionsOfFrameAndFieldCodedStreams) {
    EXPECT_EQ(dec::h264_sps_dimensions(baseline_sps(120, 68, false, 4, std::nullopt)),
              (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
    // Field coded: map units count twice, and so does the vertical crop unit.
    EXPECT_EQ(dec::h264_sps_dimensions(baseline_sps(45, 18, true, 2, std::nullopt)),
              (std::pair<std::uint32_t, std::uint32_t>{720, 568}));
    // Not an SPS, or cut short.
    Bytes pps = baseline_sps(120, 68, false, 4, std::nullopt);
    pps[4] = 0x68;
    EXPECT_EQ(dec::h264_sps_dimensions(pps), std::nullopt);
    EXPECT_EQ(dec::h264_sps_dimensions(Bytes{0, 0, 1, 0x67, 66, 0, 40}), std::nullopt);
}

TEST(Sps, ColourNeedsRangeAndMatrix) {
    struct Case {
        VuiSpec vui;
        std::uint8_t descriptor;
    };
    const Case cases[] = {
        {{true, false, true, 1}, 1},    // BT.709 limited
        {{true, true, true, 6}, 4},     // BT.601 full
        {{true, false, true, 5}, 0},    // BT.470 B/G weighs like BT.601
        {{true, true, true, 9}, 6},     // BT.2020 full
        {{true, true, true, 0}, 255},   // identity matrix: not a YUV matrix we show
        {{true, true, false, 1}, 255},  // range without a colour description
        {{false, false, false, 1}, 255},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vui::colour_descriptor(vui::sps_colour(ab::kH264, baseline_sps(40, 23, false, 0, c.vui))),
                  c.descriptor)
            << "matrix " << c.vui.matrix;
    const Bytes sps = baseline_sps(40, 23, false, 0, VuiSpec{});
    // Only a start code of at least two zeros and 01 leads in.
    EXPECT_EQ(vui::sps_colour(ab::kH264, Bytes(sps.begin() + 2, sps.end())), std::nullopt);
    EXPECT_EQ(vui::sps_colour(ab::kH264, Bytes(sps.begin() + 1, sps.end())), vui::sps_colour(ab::kH264, sps));
    // Without VUI, and cut short inside it.
    EXPECT_EQ(vui::sps_colour(ab::kH264, baseline_sps(40, 23, false, 0, std::nullopt)), std::nullopt);
    EXPECT_EQ(vui::sps_colour(ab::kH264, Bytes(sps.begin(), sps.end() - 3)), std::nullopt);
}

}  // namespace
