// Feeds a byte stream to the H.264 access-unit splitter twice: whole, and cut into chunks whose sizes
// come from the input itself. However a device's output arrives, the units, their keyframe flags and
// the parameter sets must be the same, and every unit must begin at a start code.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "screen/server/android/h264_stream.hpp"

namespace h = quarn::screen::server::android::h264_stream;

namespace {

struct Result {
    std::vector<h::SplitAu> units;
    std::vector<std::uint8_t> parameter_sets;
};

Result split(std::span<const std::uint8_t> data, bool chunked) {
    Result r;
    h::AuSplitter splitter;
    std::size_t pos = 0, k = 0;
    while (pos < data.size()) {
        std::size_t n = data.size() - pos;
        if (chunked) {
            const std::uint8_t a = data[(data.size() - 1 - k % data.size())];
            const std::uint8_t b = data[(k * 7) % data.size()];
            n = std::min<std::size_t>(n, 1 + ((a * 31u + b) % (k % 3 == 0 ? 7u : 3001u)));
            ++k;
        }
        for (auto& au : splitter.push(data.subspan(pos, n)))
            r.units.push_back(std::move(au));
        pos += n;
    }
    r.parameter_sets = splitter.parameter_sets();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto whole = split(bytes, false);
    const auto chunked = split(bytes, true);
    if (whole.units.size() != chunked.units.size()) std::abort();
    for (std::size_t i = 0; i < whole.units.size(); ++i) {
        const auto& a = whole.units[i];
        if (a.bytes != chunked.units[i].bytes || a.keyframe != chunked.units[i].keyframe) std::abort();
        const auto codes = h::find_start_codes(a.bytes);
        if (codes.empty() || codes.front().start != 0) std::abort();
    }
    if (whole.parameter_sets != chunked.parameter_sets) std::abort();
    return 0;
}
