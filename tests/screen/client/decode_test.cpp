// Decoding with libavcodec into NV12 against ffmpeg's own decode of the same streams, and the fixed-point
// BGRA conversion against ffmpeg's.

#include <gtest/gtest.h>

#include "screen/client/annexb.hpp"
#include "screen/client/convert.hpp"
#include "screen/client/decoder.hpp"
#include "streams.hpp"

namespace {

using namespace screen_client_test;
namespace ab = quarn::screen::client::annexb;
namespace dec = quarn::screen::client::decoder;
namespace sc = quarn::screen::client;

// Every picture of the stream, decoded unit by unit and flushed at the end, as one NV12 byte string.
Bytes decode_all(const Bytes& stream, std::uint8_t codec, std::uint32_t* width = nullptr,
                 std::uint32_t* height = nullptr) {
    // With frame threads libavcodec holds pictures back, so a call to decode() may return none and
    // later calls return those of earlier units. Only the joined output, flush included, can be
    // compared.
    dec::DecoderConfig config;
    config.codec = codec;
    config.preference = dec::kPreferSoftware;
    config.threads = 2;
    config.frame_threads = true;
    auto decoder = dec::create(config);
    EXPECT_TRUE(decoder);
    // The ASSERT macros work only in functions returning void, so this one leaves by hand; the
    // caller then sees an empty string and fails on its size.
    if (!decoder) return {};
    Bytes out;
    // Appends pictures in the order the decoder gives them. Width and height end up as those of
    // the last picture.
    auto take = [&](std::vector<dec::DecodedFrame> frames) {
        for (auto& f : frames) {
            EXPECT_GE(f.data.size(), sc::nv12_size(f.width, f.height));
            out.insert(out.end(), f.data.begin(), f.data.end());
            if (width) *width = f.width;
            if (height) *height = f.height;
        }
    };
    for (const auto& unit : access_units(stream, codec)) {
        auto frames = (*decoder)->decode(unit);
        EXPECT_TRUE(frames) << (frames ? "" : frames.error());
        if (frames) take(std::move(*frames));
    }
    // Pictures still held for reordering or by frame threads come out only here; without it the
    // result would be short by the last few.
    auto rest = (*decoder)->flush();
    EXPECT_TRUE(rest);
    if (rest) take(std::move(*rest));
    EXPECT_NE((*decoder)->name().find("(software)"), std::string::npos) << (*decoder)->name();
    return out;
}

// Raw video has no headers or padding, so the file is the pictures back to back, the same layout
// decode_all() builds. The pixel format is part of the output name, which keeps two conversions of
// one stream apart.
Bytes ffmpeg_decode(const fs::path& file, const std::string& pix_fmt) {
    const fs::path out = scratch() / (file.filename().string() + "." + pix_fmt);
    run({"ffmpeg", "-v", "error", "-y", "-i", file.string(), "-f", "rawvideo", "-pix_fmt", pix_fmt,
         out.string()});
    return read_file(out);
}

struct DecodeCase {
    const char* name;
    std::uint8_t codec;
    std::vector<std::string> args;
};

class DecodeAgainstFfmpeg : public ::testing::TestWithParam<DecodeCase> {};

// Neither 1000 nor 562 is a multiple of 16, so the coded H.264 picture is larger and the decoder
// has to crop it before packing the planes.
TEST_P(DecodeAgainstFfmpeg, Nv12PlanesAreByteEqual) {
    const auto& c = GetParam();
    const auto file = encode(c.name, "testsrc2=s=1000x562:r=30", c.args, 8);
    std::uint32_t w = 0, h = 0;
    const Bytes ours = decode_all(read_file(file), c.codec, &w, &h);
    EXPECT_EQ(w, 1000u);
    EXPECT_EQ(h, 562u);
    const Bytes theirs = ffmpeg_decode(file, "nv12");
    // Must stop the test on a mismatch: std::mismatch below takes no end for `theirs` and would
    // read past it if `ours` were longer.
    ASSERT_EQ(ours.size(), theirs.size());
    // A picture is 1000 * 562 * 3 / 2 = 843,000 bytes, which places a reported offset: byte
    // 900,000 is in the second picture, 57,000 bytes in, so at luma row 57.
    EXPECT_TRUE(ours == theirs) << "first difference at byte "
                                << (std::mismatch(ours.begin(), ours.end(), theirs.begin()).first -
                                    ours.begin());
}

// The H.264 case has B frames, so decoding and display order differ. The last case is 10-bit and
// has to be reduced to 8-bit NV12 with the same rounding as ffmpeg's.
INSTANTIATE_TEST_SUITE_P(
    Streams, DecodeAgainstFfmpeg,
    ::testing::Values(DecodeCase{"dec-h264.h264",
                                 ab::kH264,
                                 {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "4", "-bf", "2",
                                  "-x264-params", "aud=1", "-f", "h264"}},
                      DecodeCase{"dec-hevc.hevc",
                                 ab::kHevc,
                                 {"-c:v", "libx265", "-pix_fmt", "yuv420p", "-x265-params",
                                  "aud=1:keyint=4:open-gop=0:log-level=error", "-f", "hevc"}},
                      DecodeCase{"dec-hevc10.hevc",
                                 ab::kHevc,
                                 {"-c:v", "libx265", "-pix_fmt", "yuv420p10le", "-x265-params",
                                  "aud=1:keyint=4:open-gop=0:log-level=error", "-f", "hevc"}}),
    [](const auto& info) {
        // The index keeps the two HEVC cases apart (hevc1 and hevc2). The stream names cannot
        // serve, as gtest allows no dots or hyphens in test names.
        return std::string(info.param.codec == ab::kHevc ? "hevc" : "h264") + std::to_string(info.index);
    });

TEST(Decoder, DropsUnitsBeforeTheFirstKeyFrameAndNamesWhatItTried) {
    // With -g 3 the key frames are units 0 and 3. zerolatency turns off B frames and lookahead, so
    // each unit holds a picture that can be shown at once.
    const auto file =
        encode("drop.h264", "testsrc2=s=320x240:r=30",
               {"-c:v", "libx264", "-g", "3", "-tune", "zerolatency", "-x264-params", "aud=1", "-f", "h264"});
    const auto units = access_units(read_file(file), ab::kH264);
    dec::DecoderConfig config;
    config.preference = dec::kPreferSoftware;
    auto d = dec::create(config);
    ASSERT_TRUE(d);
    // Unit 1 is a P frame: nothing comes out before the IDR of unit 3.
    auto none = (*d)->decode(units.at(1));
    // Skipping is not a failure: the call succeeds with an empty list, and the size stays 0x0
    // until a picture has been decoded.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ((*d)->dimensions(), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
    // A stream's decoder gives each picture back with its own unit: a still screen shows at once.
    auto idr = (*d)->decode(units.at(3));
    ASSERT_TRUE(idr);
    // Exactly one, from the same call. decode_all() turns on frame threads and cannot expect this.
    EXPECT_EQ(idr->size(), 1u);
    EXPECT_EQ((*d)->dimensions(), (std::pair<std::uint32_t, std::uint32_t>{320, 240}));

    // An IDR slice with no parameter sets anywhere.
    auto bare = dec::create(dec::DecoderConfig{});
    // Creation succeeds without parameter sets; their absence is reported only when an IDR needs
    // them.
    ASSERT_TRUE(bare);
    auto refused = (*bare)->decode(Bytes{0, 0, 0, 1, 0x65, 0x88, 0x84});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "IDR access unit without parameter sets (sequence header is empty too)");

    // The hardware preference falls back to software here (no VAAPI device): both are named on failure
    // or the software one decodes.
    dec::DecoderConfig hw;
    hw.preference = dec::kPreferHardware;
    auto h = dec::create(hw);
    ASSERT_TRUE(h);
    auto first = (*h)->decode(units.at(0));
    ASSERT_TRUE(first) << first.error();
    // Looks for the bracket alone and not for "(software)", so the test also holds where a
    // hardware decoder is found.
    EXPECT_NE((*h)->name().find('('), std::string::npos);
}

TEST(Decoder, GpuOutputTakesPicturesAsPlanes) {
    const auto file =
        encode("gpu.h264", "testsrc2=s=320x240:r=30",
               {"-c:v", "libx264", "-g", "3", "-tune", "zerolatency", "-x264-params", "aud=1", "-f", "h264"});
    const auto units = access_units(read_file(file), ab::kH264);
    dec::DecoderConfig config;
    config.preference = dec::kPreferSoftware;
    config.threads = 1;
    // The flag sits behind a pointer that a default config already holds. It is set before the
    // first unit, so the picture is kept for acquire_frame() and decode() returns an empty list.
    config.gpu_output->store(true);
    auto d = dec::create(config);
    ASSERT_TRUE(d);
    auto cpu = (*d)->decode(units.at(0));
    ASSERT_TRUE(cpu);
    EXPECT_TRUE(cpu->empty());
    auto gpu = (*d)->acquire_frame();
    ASSERT_TRUE(gpu);
    EXPECT_EQ(gpu->y.size(), 320u * 240);
    // Half the rows at full width: 120 rows of 160 interleaved Cb/Cr pairs. The exact sizes also
    // show that rows carry no padding.
    EXPECT_EQ(gpu->uv.size(), 320u * 120);
    // acquire_frame() hands the picture over, so a second call finds nothing until another unit is
    // decoded.
    EXPECT_FALSE((*d)->acquire_frame()) << "taken once";
}

TEST(Convert, FixedPointTables) {
    struct Case {
        std::uint8_t colour;
        std::uint8_t y, cb, cr;
        std::array<std::uint8_t, 4> bgra;
    };
    // The low two bits of the descriptor select the matrix and 4 adds full range, so 5 is matrix 1
    // (BT.709) at full range. Limited range stretches luma 16..235 to 0..255. In the red case luma
    // gives (63 - 16) * 1.164 = 54.7 and Cr adds 1.793 * 112 = 200.8, just over 255; blue comes
    // out slightly below 0, so both ends are clamped.
    const Case cases[] = {
        {5, 128, 128, 128, {128, 128, 128, 255}},    // BT.709 full grey
        {0, 16, 128, 128, {0, 0, 0, 255}},           // BT.601 limited black
        {255, 235, 128, 128, {255, 255, 255, 255}},  // not signalled: BT.601 limited white
        {3, 16, 128, 128, {0, 0, 0, 255}},           // matrix 3 reads as BT.601
        {1, 63, 102, 240, {0, 0, 255, 255}},         // BT.709 limited red, clamped
    };
    for (const auto& c : cases) {
        // Four luma bytes, then the one chroma pair that all four pixels share, so they must come
        // out alike.
        const Bytes nv12 = {c.y, c.y, c.y, c.y, c.cb, c.cr};
        std::array<std::uint8_t, 16> out{};
        ASSERT_TRUE(sc::nv12_to_bgra(nv12, 2, 2, c.colour, out.data()));
        // Only the BT.709 limited case may be off by 2, as its input is itself a rounded red; the
        // others must match exactly.
        for (int px = 0; px < 4; ++px)
            for (int i = 0; i < 4; ++i)
                EXPECT_NEAR(out[px * 4 + i], c.bgra[i], c.colour == 1 ? 2 : 0)
                    << int(c.colour) << " px " << px;
    }
    std::array<std::uint8_t, 16> out{};
    EXPECT_FALSE(sc::nv12_to_bgra(Bytes(5), 2, 2, 0, out.data())) << "short buffer";
    // Six bytes would do for a 2x2 picture, so the width alone causes the refusal.
    EXPECT_FALSE(sc::nv12_to_bgra(Bytes(6), 0, 2, 0, out.data())) << "zero width";
    // Odd sizes read a whole chroma pair for the last column.
    Bytes odd(sc::nv12_size(3, 3), 128);
    std::array<std::uint8_t, 36> out3{};
    EXPECT_TRUE(sc::nv12_to_bgra(odd, 3, 3, 5, out3.data()));
    // The alpha of the last pixel (3 * 3 * 4 - 1). The array starts as zeros, so 255 shows that
    // the conversion reached the odd corner.
    EXPECT_EQ(out3[35], 255);
}

// Flat pictures tagged with each matrix and range: ffmpeg's BGRA and ours agree within 2 per channel.
TEST(Convert, AgreesWithFfmpegBgra) {
    struct Case {
        const char* name;
        const char* colour;
        std::uint8_t descriptor;
        std::vector<std::string> tags;
    };
    const Case cases[] = {
        {"flat-601.h264", "0x2E8B57", 0, {"colormatrix=smpte170m:colorprim=smpte170m:transfer=smpte170m"}},
        {"flat-709f.h264", "0xC06020", 5, {"fullrange=on:colormatrix=bt709:colorprim=bt709:transfer=bt709"}},
        {"flat-2020.h264", "0x3050D0", 2, {"colormatrix=bt2020nc:colorprim=bt2020:transfer=bt2020-10"}},
    };
    for (const auto& c : cases) {
        // In a flat picture each pixel has the same chroma, so different ways of upsampling it
        // cannot matter and only the matrix and range arithmetic is compared.
        const auto file = encode(c.name, std::string("color=c=") + c.colour + ":s=64x64:r=30",
                                 {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-qp", "0", "-x264-params",
                                  "aud=1:" + c.tags[0], "-f", "h264"},
                                 2);
        // Our own pictures: ffmpeg's nv12 output of a full-range stream is squeezed to limited range.
        const Bytes nv12 = decode_all(read_file(file), ab::kH264);
        const Bytes theirs = ffmpeg_decode(file, "bgra");
        ASSERT_EQ(nv12.size(), 2 * sc::nv12_size(64, 64));
        ASSERT_EQ(theirs.size(), 2u * 64 * 64 * 4);
        std::vector<std::uint8_t> ours(64 * 64 * 4);
        // Both buffers hold two pictures. The converter accepts the longer input and reads the
        // first, and the loop below stops at the size of `ours`, so the second is not compared.
        ASSERT_TRUE(sc::nv12_to_bgra(nv12, 64, 64, c.descriptor, ours.data()));
        int worst = 0;
        for (std::size_t i = 0; i < ours.size(); ++i)
            worst = std::max(worst, std::abs(int(ours[i]) - int(theirs[i])));
        EXPECT_LE(worst, 2) << c.name;
    }
}

}  // namespace
