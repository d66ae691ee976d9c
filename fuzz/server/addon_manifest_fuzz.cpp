// Feeds arbitrary text to the addon manifest reader (uploaded packages, files in the addons folder).
// Beyond not crashing: whatever reads is written back and reads again to the same manifest.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/addon/host.hpp"
#include "server/addon/records.hpp"

namespace addon = quarn::server::addon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto manifest = addon::parse_manifest(text);
    if (!manifest) {
        if (manifest.error().empty()) std::abort();
        return 0;
    }
    auto written = addon::write_manifest(*manifest);
    if (!written) return 0;
    auto again = addon::parse_manifest(*written);
    if (!again || *again != *manifest) std::abort();
    // An id that passes the upload checks is a plain file stem.
    if (addon::validate_upload(*manifest) &&
        manifest->id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") !=
            std::string::npos)
        std::abort();
    return 0;
}
