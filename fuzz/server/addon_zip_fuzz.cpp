// Feeds arbitrary bytes to the validation of uploaded addon packages. Beyond not crashing: an accepted
// package has a UTF-8 source within the entry bound, and its manifest reads back equal from the text
// the registry would write.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/utf8.hpp"
#include "server/addon/records.hpp"
#include "server/addon/zip.hpp"

namespace addon = quarn::server::addon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto package = addon::parse_addon_zip(std::span<const std::uint8_t>(data, size));
    if (!package) {
        if (package.error().empty()) std::abort();
        return 0;
    }
    if (package->source.size() > addon::kMaxSourceEntry) std::abort();
    if (!quarn::core::valid_utf8(package->source)) std::abort();
    auto text = addon::write_manifest(package->manifest);
    if (!text) return 0;  // text that is not UTF-8 cannot be written back
    auto again = addon::parse_manifest(*text);
    if (!again || *again != package->manifest) std::abort();
    return 0;
}
