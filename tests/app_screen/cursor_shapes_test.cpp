#include "app/app_state/state/screen_stream/cursor_shapes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace {

using namespace quarn::app::app_state::screen;
using namespace std::chrono_literals;
namespace scm = quarn::screen::common;

TEST(CursorGrace, HoldsRemotePositionsFor120MillisecondsAfterALocalMove) {
    const auto t0 = Clock::time_point{} + 1h;
    EXPECT_EQ(local_cursor_grace_remaining(std::nullopt, t0), std::nullopt);
    EXPECT_EQ(local_cursor_grace_remaining(t0, t0 + 50ms), Clock::duration(70ms));
    EXPECT_EQ(local_cursor_grace_remaining(t0, t0 + 120ms), std::nullopt);
    EXPECT_EQ(local_cursor_grace_remaining(t0, t0 + 200ms), std::nullopt);
}

// A 3 x 2 shape: opaque blue, white, black / transparent, half-alpha grey, opaque red.
scm::CursorImage sample(std::vector<std::uint8_t> mask = {}) {
    scm::CursorImage img;
    img.shape = {
        7, 3, 2,
        1, 0, {255, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 0, 9, 9, 9, 128, 0, 0, 255, 255}};
    img.mask = std::move(mask);
    return img;
}

TEST(CursorShapes, ConvertsToRgbaWithAnInvertImageOnlyForAFittingMaskWithBitsSet) {
    auto out = convert_cursor_shape(sample());
    ASSERT_TRUE(out);
    EXPECT_EQ(std::vector(out->rgba.begin(), out->rgba.begin() + 4),
              (std::vector<std::uint8_t>{0, 0, 255, 255}));
    EXPECT_FALSE(out->invert);
    out = convert_cursor_shape(sample({0b01000000, 0}));  // the second pixel of the first row inverts
    ASSERT_TRUE(out && out->invert);
    EXPECT_EQ((*out->invert)[4], 255);
    EXPECT_EQ((*out->invert)[0], 0);
    EXPECT_FALSE(convert_cursor_shape(sample({0, 0}))->invert);  // no bit set
    EXPECT_FALSE(convert_cursor_shape(sample({0xFF}))->invert);  // wrong length: ignored
    auto bad = sample();
    bad.shape.pixels.pop_back();
    EXPECT_FALSE(convert_cursor_shape(bad));
    bad.shape = {};
    EXPECT_FALSE(convert_cursor_shape(bad));
}

TEST(CursorShapes, DumpIsAskedForByAnyValueButEmptyAndZero) {
    EXPECT_FALSE(cursor_dump_wanted(nullptr));
    EXPECT_FALSE(cursor_dump_wanted(""));
    EXPECT_FALSE(cursor_dump_wanted("0"));
    EXPECT_TRUE(cursor_dump_wanted("1"));
    EXPECT_TRUE(cursor_dump_wanted("yes"));
}

TEST(CursorShapes, DumpFilesDescribeThePixels) {
    const auto img = sample({0b00100000, 0});
    const auto bmp = cursor_dump_bmp(img.shape);
    ASSERT_EQ(bmp.size(), 54u + 24u);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[10], 54);
    EXPECT_EQ(bmp[22], 0xFE);  // height -2: top-down rows
    EXPECT_EQ(bmp[28], 32);
    const auto text = cursor_dump_text("display:0", 7, img);
    EXPECT_NE(text.find("size=3x2 hotspot=(1,0)"), std::string::npos) << text;
    EXPECT_NE(text.find("invert mask: present (packed 1bpp, 1 set bits total)"), std::string::npos) << text;
    EXPECT_NE(text.find("pixels: transparent=1 invert=1 white=1 black=0 gray=0 colored=2 partial_alpha=1"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("\n\ncWX\n.ac\n")) << text;
}

TEST(CursorShapes, PrivateDumpsAreOwnerOnlyAndReplaceLinksRatherThanFollowThem) {
    const auto path = write_private_dump("quarn-cursor-test-probe.bin", std::vector<std::uint8_t>{1, 2, 3});
    ASSERT_TRUE(path) << path.error();
    struct stat st {};
    ASSERT_EQ(::lstat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(::lstat(path->parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    // A link planted under the name is replaced, and its target is left alone.
    const auto target = path->parent_path() / "quarn-cursor-test-target";
    { std::ofstream(target) << "keep"; }
    std::filesystem::remove(*path);
    std::filesystem::create_symlink(target, *path);
    ASSERT_TRUE(write_private_dump("quarn-cursor-test-probe.bin", std::vector<std::uint8_t>{9}));
    std::ifstream in(target);
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(*path));
    std::filesystem::remove(*path);
    std::filesystem::remove(target);
}

}  // namespace
