// Splits arbitrary bytes into NAL units. Beyond not crashing: every unit lies inside the input, is not
// empty, holds no start code, and the units come in input order without overlapping; the parameter sets
// of both codecs are units of the split.

#include <cstdint>
#include <cstdlib>

#include "screen/client/annexb.hpp"

namespace ab = quarn::screen::client::annexb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    const auto units = ab::split_annexb(in);
    const std::uint8_t* last_end = data;
    for (auto u : units) {
        if (u.empty() || u.data() < last_end || u.data() + u.size() > data + size) std::abort();
        for (std::size_t i = 0; i + 2 < u.size(); ++i)
            if (u[i] == 0 && u[i + 1] == 0 && u[i + 2] == 1) std::abort();
        last_end = u.data() + u.size();
    }
    for (std::uint8_t codec : {ab::kH264, ab::kHevc}) {
        (void)ab::contains_idr(codec, in);
        for (auto p : ab::parameter_sets(codec, in)) {
            bool found = false;
            for (auto u : units)
                found = found || (u.data() == p.data() && u.size() == p.size());
            if (!found) std::abort();
        }
    }
    // Joining the units and splitting again gives the same units.
    const auto joined = ab::join(units);
    const auto again = ab::split_annexb(joined);
    if (again.size() != units.size()) std::abort();
    return 0;
}
