// Reads arbitrary bytes as H.264 and HEVC sequence parameter sets. Beyond not crashing: a colour is
// always one of the three matrices, and H.264 dimensions are never zero.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "screen/client/decoder.hpp"
#include "screen/client/vui.hpp"

namespace dec = quarn::screen::client::decoder;
namespace vui = quarn::screen::client::vui;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> with_code = {0, 0, 0, 1};
    with_code.insert(with_code.end(), data, data + size);
    for (std::uint8_t codec : {std::uint8_t{0}, std::uint8_t{1}}) {
        for (const auto* bytes : {&with_code}) {
            if (auto c = vui::sps_colour(codec, *bytes)) {
                if (static_cast<int>(c->first) > 2) std::abort();
                if (vui::colour_descriptor(c) > 6) std::abort();
            }
        }
    }
    if (auto d = dec::h264_sps_dimensions({data, size}))
        if (d->first == 0 || d->second == 0) std::abort();
    if (auto d = dec::h264_sps_dimensions(with_code))
        if (d->first == 0 || d->second == 0) std::abort();
    return 0;
}
