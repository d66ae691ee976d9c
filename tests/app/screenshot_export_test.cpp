// Region screenshots exported to one image: pixel blending, output sizes, displays of scale 1 and 2
// under one selection, annotation shapes, and PNG, JPEG and BMP files read back by Pillow.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "app/support/fixtures.hpp"
#include "app/ui/screenshot/export.hpp"

namespace quarn::app::ui::screenshot {
namespace {

using quarn::ui::Color;
using quarn::ui::Rect;

// A display whose pixel (x, y) is (x, y, 7, 255) (coordinates modulo 256).
DisplaySnapshot display(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, float scale) {
    // Pixel coordinates start at 0 in each display, so an expected colour names the source pixel
    // that was read. No display here is wider than 200 or taller than 100 pixels, so the values
    // never wrap.
    DisplaySnapshot d;
    d.x = x;
    d.y = y;
    d.width = w;
    d.height = h;
    d.scale = scale;
    // The position and size above are in points, the buffer is in pixels: 100 × 50 points at scale
    // 2 give 200 × 100 pixels.
    d.pixel_width = static_cast<std::uint32_t>(w * scale);
    d.pixel_height = static_cast<std::uint32_t>(h * scale);
    auto pixels = std::make_shared<std::vector<std::uint8_t>>();
    for (std::uint32_t py = 0; py < d.pixel_height; ++py)
        for (std::uint32_t px = 0; px < d.pixel_width; ++px)
            pixels->insert(pixels->end(),
                           {static_cast<std::uint8_t>(px), static_cast<std::uint8_t>(py), 7, 255});
    d.image = pixels;
    return d;
}

std::array<std::uint8_t, 4> pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
    // Rows are packed without padding, four bytes a pixel: (39, 9) in an image 40 wide starts at
    // byte (9 * 40 + 39) * 4 = 1596. Nothing checks the range, so callers must stay inside the
    // image.
    const std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

TEST(ScreenshotExport, BlendAndSizes) {
    // One opaque blue pixel, and one fully transparent pixel that still carries a colour.
    RgbaImage image{2, 1, std::vector<std::uint8_t>{0, 0, 255, 255, 10, 20, 30, 0}};
    blend(image, 0, 0, Color::rgba(255, 0, 0), 0);
    EXPECT_EQ(pixel(image, 0, 0), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
    blend(image, 0, 0, Color::rgba(255, 0, 0), 255);
    EXPECT_EQ(pixel(image, 0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
    // Coverage 128 of 255 over opaque red leaves 255 * 127 / 255 = 127 of the red and adds 128 of
    // blue; the alpha stays full.
    blend(image, 0, 0, Color::rgba(0, 0, 255), 128);
    EXPECT_EQ(pixel(image, 0, 0), (std::array<std::uint8_t, 4>{127, 0, 128, 255}));
    // Over a transparent pixel the source colour is kept at the coverage's alpha.
    blend(image, 1, 0, Color::rgba(200, 100, 50), 90);
    // The 10, 20, 30 stored under alpha 0 must not leak into the result, or the edges of shapes
    // would be tinted.
    EXPECT_EQ(pixel(image, 1, 0), (std::array<std::uint8_t, 4>{200, 100, 50, 90}));
    blend(image, 2, 0, Color::rgba(1, 1, 1), 255);  // outside: nothing
    blend(image, -1, 0, Color::rgba(1, 1, 1), 255);

    EXPECT_EQ(output_dimension(100, 2.0), 200u);
    // 4.5 becomes 5: a fractional size is not truncated.
    EXPECT_EQ(output_dimension(3, 1.5), 5u);
    // 6e9 does not fit in 32 unsigned bits, so there is no value. NaN below needs its own care,
    // since every ordered comparison with it is false.
    EXPECT_FALSE(output_dimension(3e9, 2.0));
    EXPECT_FALSE(output_dimension(1, std::nan("")));
    // The bounds are left, top, right, bottom: (10 - 9.5) * 2 = 1, (13 - 9.5) * 2 = 7 and (12 -
    // 10) * 2 = 4.
    EXPECT_EQ(scaled_bounds({10, 10, 13, 12}, 9.5, 10, 2.0), (Bounds{1, 0, 7, 4}));
    // Moved by the origin the bounds run from -10 to 90, then they are cut to the 50 × 50 output.
    EXPECT_EQ(output_bounds({0, 0, 100, 100}, 10, 10, 1.0, 50, 50), (Bounds{0, 0, 50, 50}));
}

TEST(ScreenshotExport, DisplaysOfScaleOneAndTwoUnderOneSelection) {
    // A 100 × 50 display at scale 1 and a 100 × 50 one at scale 2 to its right.
    const std::vector<DisplaySnapshot> displays{display(0, 0, 100, 50, 1.0f), display(100, 0, 100, 50, 2.0f)};
    // The selection spans x 90 to 110, across the border at 100, and its 20 × 5 points are drawn
    // at scale 2.
    auto image = render_image(displays, Rect{90, 10, 20, 5}, {});
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 40u) << "the larger scale wins";
    EXPECT_EQ(image->height, 10u);
    // Left half upsampled from the scale-1 display, right half at its own pixels.
    EXPECT_EQ(pixel(*image, 0, 0), (std::array<std::uint8_t, 4>{90, 10, 7, 255}));
    // Each scale-1 pixel fills a 2 × 2 block, copied and not interpolated: output 0 and 1 both
    // show source 90, output 2 shows 91.
    EXPECT_EQ(pixel(*image, 1, 1), (std::array<std::uint8_t, 4>{90, 10, 7, 255}));
    EXPECT_EQ(pixel(*image, 2, 2), (std::array<std::uint8_t, 4>{91, 11, 7, 255}));
    // Output column 20 is point 100, the second display's pixel 0; row 0 is point 10, its pixel
    // row 20.
    EXPECT_EQ(pixel(*image, 20, 0), (std::array<std::uint8_t, 4>{0, 20, 7, 255}));
    EXPECT_EQ(pixel(*image, 39, 9), (std::array<std::uint8_t, 4>{19, 29, 7, 255}));

    // One display of scale 2 alone: twice the point size.
    image = render_image({displays[1]}, Rect{120, 5, 10, 10}, {});
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 20u);
    // The offset into the display is scaled as well: (120 - 100) * 2 = 40 and 5 * 2 = 10.
    EXPECT_EQ(pixel(*image, 0, 0), (std::array<std::uint8_t, 4>{40, 10, 7, 255}));

    // Errors.
    EXPECT_EQ(render_image(displays, Rect{0, 0, 0, 5}, {}).error(), "Screenshot selection is empty");
    auto broken = displays[0];
    // The copy shares its pixels with displays[0], so the pointer is replaced rather than the
    // bytes changed. 100 * 50 * 4 = 20000 bytes are expected.
    broken.image = std::make_shared<std::vector<std::uint8_t>>(12);
    EXPECT_EQ(render_image({broken}, Rect{0, 0, 5, 5}, {}).error(),
              "Invalid screenshot buffer: expected 20000 bytes, got 12");
    // Starts again from a good copy, so that the zero width is the only thing wrong and the buffer
    // still matches its pixel size.
    broken = displays[0];
    broken.width = 0;
    EXPECT_EQ(render_image({broken}, Rect{0, 0, 5, 5}, {}).error(), "Invalid screenshot display geometry");
}

// The last field of an annotation picks the shape: 0 fills the rectangle, 1 draws its outline, 2
// draws an ellipse.
TEST(ScreenshotExport, AnnotationShapes) {
    const std::vector<DisplaySnapshot> displays{display(0, 0, 40, 40, 1.0f)};
    const Color red = Color::rgba(255, 0, 0);
    // Counts fully covered pixels only. The background cannot be mistaken for them: its red is x,
    // below 40 here, and its blue is 7.
    const auto red_count = [](const RgbaImage& image) {
        int n = 0;
        for (std::uint32_t y = 0; y < image.height; ++y)
            for (std::uint32_t x = 0; x < image.width; ++x)
                n += pixel(image, x, y)[0] == 255 && pixel(image, x, y)[2] == 0;
        return n;
    };
    // A rectangle outline 3 pixels wide inside its rectangle, clipped to the selection.
    auto image = render_image(displays, Rect{0, 0, 20, 20}, {{Rect{10, 10, 20, 20}, red, 1}});
    ASSERT_TRUE(image);
    EXPECT_EQ(pixel(*image, 10, 10)[0], 255);
    EXPECT_EQ(pixel(*image, 12, 15)[0], 255);
    EXPECT_EQ(pixel(*image, 13, 15)[0], 13) << "inside the frame";
    // The rectangle is cut to the selection before it is framed: 10 to 30 becomes 10 to 20 with
    // all four sides drawn, leaving a 4 × 4 hole and 84 red pixels. Cutting a finished frame would
    // leave a 7 × 7 hole and 51.
    EXPECT_EQ(red_count(*image), 10 * 10 - 4 * 4);
    // A translucent fill blends.
    image =
        render_image(displays, Rect{0, 0, 10, 10}, {{Rect{0, 0, 10, 10}, Color::rgba(255, 0, 0, 0x5a), 0}});
    ASSERT_TRUE(image);
    // 0x5a is 90, so red is 90 at x = 0, and blue is 7 * 165 / 255 = 4.53, rounded to 5.
    EXPECT_EQ(pixel(*image, 0, 0), (std::array<std::uint8_t, 4>{90, 0, 5, 255}));
    // A thin ellipse (its inner ellipse vanishes) is filled; a zero half-axis draws nothing.
    image = render_image(displays, Rect{0, 0, 40, 40}, {{Rect{5, 10, 30, 4}, red, 2}});
    ASSERT_TRUE(image);
    EXPECT_EQ(pixel(*image, 20, 11)[0], 255) << "the middle is covered";
    EXPECT_EQ(pixel(*image, 5, 10)[0], 5) << "the corner is not";
    image = render_image(displays, Rect{0, 0, 40, 40}, {{Rect{5, 10, 30, 20}, red, 2}});
    ASSERT_TRUE(image);
    // Red equal to x means the background shows through at the centre.
    EXPECT_EQ(pixel(*image, 20, 20)[0], 20) << "a wide ellipse is a ring";
    EXPECT_EQ(pixel(*image, 20, 10)[0], 255);
    const auto plain = render_image(displays, Rect{0, 0, 40, 40}, {});
    const auto none = render_image(displays, Rect{0, 0, 40, 40}, {{Rect{5, 10, 30, 0}, red, 2}});
    // Whole buffers are compared, so a single stray pixel would fail.
    EXPECT_EQ(none->pixels, plain->pixels);
}

TEST(ScreenshotExport, FilesReadBackByPillow) {
    test::TempHome home;
    const std::vector<DisplaySnapshot> displays{display(0, 0, 64, 48, 1.0f)};
    const std::vector<Annotation> annotations{{Rect{4, 4, 20, 10}, Color::rgba(33, 150, 243), 1}};
    const Rect selection{0, 0, 64, 48};
    // The same inputs go to save_screenshot below, so any difference Pillow finds comes from
    // writing the file, not from drawing.
    const auto image = render_image(displays, selection, annotations);
    ASSERT_TRUE(image);
    const std::filesystem::path raw = home.path() / "expected.rgba";
    // The temporary stream closes at the end of the statement, so the bytes are on disk before
    // Python reads them.
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(image->pixels.data()),
               static_cast<std::streamsize>(image->pixels.size()));
    struct Case {
        const char* name;
        double mean_tolerance;  // lossless formats: every channel exact
        bool alpha;
    };
    // The upper-case "JPEG" checks that the extension's case does not matter.
    for (const auto& c :
         {Case{"shot.png", 0, true}, Case{"shot.JPEG", 2.5, false}, Case{"shot.bmp", 0, false}}) {
        const auto path = home.path() / c.name;
        const auto saved = save_screenshot(displays, selection, annotations, path);
        ASSERT_TRUE(saved) << saved.error();
        // Takes the saved file, the raw pixels and the alpha flag, and prints format, width,
        // height, worst and mean difference. The raw data is stepped by 4 bytes a pixel even when
        // only 3 channels are compared.
        const std::string script =
            "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nfmt = im.format\n"
            "im = im.convert('RGBA' if sys.argv[3] == '1' else 'RGB')\nexp = open(sys.argv[2], 'rb').read()\n"
            "n = 4 if sys.argv[3] == '1' else 3\nworst = 0\ntotal = 0\nfor i, px in "
            "enumerate(im.getdata()):\n"
            "    for k in range(n):\n        d = abs(px[k] - exp[i * 4 + k])\n        worst = max(worst, d)\n"
            "        total += d\nprint(fmt, im.size[0], im.size[1], worst, total / (n * im.size[0] * "
            "im.size[1]))\n";
        const auto script_path = home.path() / "check.py";
        std::ofstream(script_path) << script;
        const auto out_path = home.path() / "out.txt";
        const std::string command = std::string(QUARN_PIL_PYTHON3) + " '" + script_path.string() + "' '" +
                                    path.string() + "' '" + raw.string() + "' " + (c.alpha ? "1" : "0") +
                                    " > '" + out_path.string() + "'";
        // An exception in the script, such as an image Pillow cannot open, gives a non-zero exit
        // status.
        ASSERT_EQ(std::system(command.c_str()), 0) << c.name;
        std::ifstream out(out_path);
        std::string format;
        int w = 0, h = 0, worst = -1;
        double mean = -1;
        out >> format >> w >> h >> worst >> mean;
        EXPECT_EQ(w, 64) << c.name;
        EXPECT_EQ(h, 48) << c.name;
        if (c.mean_tolerance == 0) EXPECT_EQ(worst, 0) << c.name << " " << format;
        EXPECT_LE(mean, c.mean_tolerance) << c.name << " " << format;
        // The mean stays -1 if the script printed nothing, which the upper limit alone would
        // accept.
        EXPECT_GE(mean, 0) << c.name;
    }
    // Other extensions are refused and nothing is written.
    const auto refused = save_screenshot(displays, selection, annotations, home.path() / "shot.gif");
    // The same arguments were saved under the other names, so only the extension can be the
    // reason.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Screenshot file type must be PNG, JPG, or BMP");
    EXPECT_FALSE(std::filesystem::exists(home.path() / "shot.gif"));
}

}  // namespace
}  // namespace quarn::app::ui::screenshot
