// Display capture on a private Xvfb: a window whose pixels the test drew is captured exactly.

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "app/ui/screenshot/capture.hpp"
#include "ui/platform/support/x_display.hpp"

// Last: its macros would clash with the headers above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace quarn::app::ui::screenshot {
namespace {

// The window is drawn with plain Xlib and its rectangle is read back through capture_displays, so
// a shift of even one column shows up: red changes by 4 and blue by 3 for each column.
TEST(ScreenshotCapture, APatternWindowIsCapturedExactly) {
    if (auto why = quarn::ui::platform::testing::ensure_xvfb()) GTEST_SKIP() << *why;
    ::Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    const int screen = DefaultScreen(x);
    constexpr int kW = 64, kH = 48, kX = 10, kY = 20;
    XSetWindowAttributes attributes{};
    // Keeps a window manager from moving or framing the window; the capture below relies on it
    // sitting exactly at (10, 20).
    attributes.override_redirect = True;
    attributes.background_pixel = 0;
    const Window w = XCreateWindow(x, RootWindow(x, screen), kX, kY, kW, kH, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(x, w);
    // The window has to be mapped before XPutImage, since drawing into an unmapped window is lost.
    XSync(x, False);
    // A pattern no two neighbours share: red by column, green by row, blue by both.
    std::vector<char> data(static_cast<std::size_t>(kW) * kH * 4);
    for (int y = 0; y < kH; ++y) {
        for (int c = 0; c < kW; ++c) {
            auto* p = reinterpret_cast<std::uint8_t*>(&data[(static_cast<std::size_t>(y) * kW + c) * 4]);
            // The largest values are 63 * 3 + 47 = 236 here, 235 for green and 252 for red, so no
            // channel wraps around in its byte.
            p[0] = static_cast<std::uint8_t>(c * 3 + y);  // blue
            p[1] = static_cast<std::uint8_t>(y * 5);      // green
            p[2] = static_cast<std::uint8_t>(c * 4);      // red
            p[3] = 0;
        }
    }
    // Xlib keeps the pointer without copying, so data must outlive image. The final 0 lets Xlib
    // work out the row length, 64 * 4 = 256 bytes.
    XImage* image = XCreateImage(x, DefaultVisual(x, screen), static_cast<unsigned>(DefaultDepth(x, screen)),
                                 ZPixmap, 0, data.data(), kW, kH, 32, 0);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(image->bits_per_pixel, 32) << "Xvfb at depth 24 keeps 32 bits a pixel";
    const GC gc = XCreateGC(x, w, 0, nullptr);
    XPutImage(x, w, gc, image, 0, 0, 0, 0, kW, kH);
    // Waits until the server has processed the drawing; capture_displays isn't given this
    // connection, so nothing else orders its read after the put.
    XSync(x, False);

    const auto shots = capture_displays({quarn::ui::Rect{kX, kY, kW, kH}});
    ASSERT_TRUE(shots) << shots.error();
    ASSERT_EQ(shots->size(), 1u);
    const auto& shot = shots->front();
    EXPECT_EQ(shot.pixel_width, static_cast<std::uint32_t>(kW));
    EXPECT_EQ(shot.x, kX);
    ASSERT_EQ(shot.image->size(), static_cast<std::size_t>(kW) * kH * 4);
    int wrong = 0;
    for (int y = 0; y < kH; ++y) {
        for (int c = 0; c < kW; ++c) {
            const auto* got = shot.image->data() + (static_cast<std::size_t>(y) * kW + c) * 4;
            const auto* drawn =
                reinterpret_cast<const std::uint8_t*>(&data[(static_cast<std::size_t>(y) * kW + c) * 4]);
            // Captured pixels are RGBA, drawn ones BGR plus a padding byte: at column 3, row 2,
            // drawn {11, 10, 12, 0} must come back as {12, 10, 11, 255}.
            wrong += got[0] != drawn[2] || got[1] != drawn[1] || got[2] != drawn[0] || got[3] != 255;
        }
    }
    EXPECT_EQ(wrong, 0);
    // An empty list of bounds is an error, not an empty result.
    EXPECT_FALSE(capture_displays({}));
    EXPECT_EQ(capture_displays({quarn::ui::Rect{0, 0, 0, 5}}).error(), "Display 0 has invalid bounds");

    // XDestroyImage also frees the buffer that data points to, which would release the vector's
    // memory a second time.
    image->data = nullptr;  // the vector owns the pixels
    XDestroyImage(image);
    XFreeGC(x, gc);
    XDestroyWindow(x, w);
    XCloseDisplay(x);
}

}  // namespace
}  // namespace quarn::app::ui::screenshot
