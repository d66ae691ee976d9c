/*
 * Reads display geometry through SDL, then copies pixels out of the X root window into packed RGBA
 * buffers. The rectangles from display_bounds are the input capture_displays takes; it opens a
 * private X connection, grabs one image a rectangle and converts it row by row. Two small deleters
 * tie the connection and the images to scope, so the early error returns release them too.
 */
#include "app/ui/screenshot/capture.hpp"

#include <SDL.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fmt/format.h>

#include <cstring>
#include <memory>

namespace quarn::app::ui::screenshot {

namespace {

struct DisplayCloser {
    void operator()(::Display* d) const { XCloseDisplay(d); }
};
struct ImageDestroyer {
    // XDestroyImage frees the pixel data along with the structure, so image->data must not be used
    // once the owner is gone.
    void operator()(XImage* image) const { XDestroyImage(image); }
};

// 0xff0000 → 16: the shift of a channel mask's lowest bit.
int shift_of(unsigned long mask) {
    int shift = 0;
    // The zero test ends the loop for an empty mask, which has no lowest bit; its shift is 0.
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

}  // namespace

std::vector<quarn::ui::Rect> display_bounds() {
    std::vector<quarn::ui::Rect> out;
    const int count = SDL_GetNumVideoDisplays();
    // A negative count, SDL's failure result, runs no pass, and capture_displays refuses the empty
    // list. A display whose bounds cannot be read is skipped, so positions here need not match
    // SDL's indices.
    for (int i = 0; i < count; ++i) {
        SDL_Rect r;
        if (SDL_GetDisplayBounds(i, &r) == 0) out.push_back(quarn::ui::Rect{r.x, r.y, r.w, r.h});
    }
    return out;
}

expected<std::vector<quarn::ui::platform::DisplaySnapshot>, std::string> capture_displays(
    const std::vector<quarn::ui::Rect>& bounds) {
    if (bounds.empty()) return unexpected(std::string("No active displays found"));
    std::unique_ptr<::Display, DisplayCloser> x(XOpenDisplay(nullptr));
    if (!x) return unexpected(std::string("Cannot open the X display for the screenshot"));
    const Window root = DefaultRootWindow(x.get());
    std::vector<quarn::ui::platform::DisplaySnapshot> out;
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        const quarn::ui::Rect& b = bounds[i];
        // Checked before the casts below, where a negative size would turn into a huge unsigned
        // one.
        if (b.w <= 0 || b.h <= 0) return unexpected(fmt::format("Display {} has invalid bounds", i));
        std::unique_ptr<XImage, ImageDestroyer> image(
            XGetImage(x.get(), root, b.x, b.y, static_cast<unsigned>(b.w), static_cast<unsigned>(b.h),
                      AllPlanes, ZPixmap));
        if (!image) return unexpected(fmt::format("Failed to capture display {}", i));
        // Widened to size_t before multiplying: 1920 by 1080 gives 8294400 bytes.
        auto pixels = std::make_shared<std::vector<std::uint8_t>>(
            std::size_t{static_cast<std::uint32_t>(b.w)} * static_cast<std::uint32_t>(b.h) * 4);
        std::uint8_t* dst = pixels->data();
        const int rs = shift_of(image->red_mask), gs = shift_of(image->green_mask),
                  bs = shift_of(image->blue_mask);
        // Only this exact layout is read as raw bytes; other layouts go through XGetPixel, at the
        // cost of a call a pixel.
        const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && rs == 16 &&
                            gs == 8 && bs == 0 && image->red_mask == 0xff0000 &&
                            image->green_mask == 0xff00 && image->blue_mask == 0xff;
        // bytes_per_line may exceed the row's pixels, so src is found anew for each row while dst
        // runs on without gaps.
        for (int y = 0; y < b.h; ++y) {
            if (direct) {
                // BGRX bytes to RGBA.
                const auto* src =
                    reinterpret_cast<const std::uint8_t*>(image->data) +
                    static_cast<std::size_t>(y) * static_cast<std::size_t>(image->bytes_per_line);
                for (int px = 0; px < b.w; ++px, src += 4, dst += 4) {
                    dst[0] = src[2];
                    dst[1] = src[1];
                    dst[2] = src[0];
                    dst[3] = 255;
                }
                continue;
            }
            for (int px = 0; px < b.w; ++px, dst += 4) {
                const unsigned long v = XGetPixel(image.get(), px, y);
                dst[0] = static_cast<std::uint8_t>((v & image->red_mask) >> rs);
                dst[1] = static_cast<std::uint8_t>((v & image->green_mask) >> gs);
                dst[2] = static_cast<std::uint8_t>((v & image->blue_mask) >> bs);
                dst[3] = 255;
            }
        }
        quarn::ui::platform::DisplaySnapshot d;
        d.image = std::move(pixels);
        d.x = b.x;
        d.y = b.y;
        d.width = b.w;
        d.height = b.h;
        // One pixel a point: the pixel size equals the bounds, which matches the buffer length
        // render_image checks.
        d.scale = 1.0f;
        d.pixel_width = static_cast<std::uint32_t>(b.w);
        d.pixel_height = static_cast<std::uint32_t>(b.h);
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace quarn::app::ui::screenshot
