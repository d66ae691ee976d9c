// Feeds arbitrary text to the source-spec parser. Beyond not crashing: every accepted spec's canonical
// text parses back to the same selection, and canonical texts are fixed points.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "screen/server/source.hpp"

namespace srv = quarn::screen::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = srv::SourceSelection::parse(text);
    if (!parsed) return 0;
    const auto spec = parsed->spec();
    const auto again = srv::SourceSelection::parse(spec);
    if (!again || *again != *parsed || again->spec() != spec) std::abort();
    return 0;
}
