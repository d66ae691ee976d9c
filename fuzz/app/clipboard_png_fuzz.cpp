// A clipboard image as the application decodes it: any bytes either decode to RGBA whose size matches
// the declared dimensions within the pixel bound, or are refused; nothing is allocated beyond the bound.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "ui/platform/clipboard_image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A small bound keeps the target fast; the real one is the same code with another number.
    constexpr std::uint64_t kBound = 4 << 20;
    auto image = quarn::ui::platform::decode_png_rgba(std::span(data, size), kBound);
    if (image) {
        const std::uint64_t bytes = static_cast<std::uint64_t>(image->width) * image->height * 4;
        if (image->width == 0 || image->height == 0 || bytes > kBound || image->rgba.size() != bytes)
            std::abort();
    }
    return 0;
}
