// Pointer images come from the screen server: any bytes that decode as a cursor image convert to
// registry images of exactly width × height RGBA pixels (an invert image only for a fitting mask that
// sets a bit, white where it does), and the debugging dump's map has one line per row.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "app/app_state/state/screen_stream/cursor_shapes.hpp"

namespace screen = quarn::app::app_state::screen;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto image = quarn::screen::common::decode_cursor_image(std::span(data, size));
    if (!image) return 0;
    const auto& s = image->shape;
    const std::size_t n = std::size_t{s.width} * s.height;
    const auto images = screen::convert_cursor_shape(*image);
    check(images.has_value() == (n > 0));
    if (images) {
        check(images->rgba.size() == n * 4);
        for (std::size_t i = 0; i < n; ++i)
            check(images->rgba[4 * i + 3] == s.pixels[4 * i + 3] &&
                  images->rgba[4 * i] == s.pixels[4 * i + 2]);
        if (images->invert) {
            check(images->invert->size() == n * 4);
            check(std::any_of(images->invert->begin(), images->invert->end(),
                              [](std::uint8_t b) { return b; }));
            for (std::size_t i = 0; i < n * 4; i += 4)
                check(std::all_of(images->invert->begin() + i, images->invert->begin() + i + 4,
                                  [&](std::uint8_t b) { return b == (*images->invert)[i]; }));
        }
    }
    if (n <= 4096) {
        const std::string text = screen::cursor_dump_text("src", 1, *image);
        const auto map = text.substr(text.find("\n\n") + 2);
        check(static_cast<std::size_t>(std::count(map.begin(), map.end(), '\n')) + (map.empty() ? 0 : 1) >=
              s.height);
        check(screen::cursor_dump_bmp(s).size() == 54 + s.pixels.size());
    }
    return 0;
}
