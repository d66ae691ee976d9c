// Feeds arbitrary bytes to what a simulator's orientation file and its UDID go through: the orientation
// text gives only 0 or 1, and a UDID accepted as a file name can never leave its folder.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "screen/server/simulator/sim_backend.hpp"

namespace sim = quarn::screen::server::simulator;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto v = sim::parse_orientation(text); v && *v > 1) std::abort();
    if (sim::is_uuid_text(text)) {
        if (text.size() != 36 || text.find('/') != std::string_view::npos ||
            text.find('.') != std::string_view::npos || text.find('\0') != std::string_view::npos)
            std::abort();
    }
    // Typed text: every mapped character is a usage of the keyboard page's letter-to-slash range.
    for (const char c : text)
        if (auto hid = sim::ascii_to_hid(c); hid && (hid->first < 0x04 || hid->first > 0x38)) std::abort();
    return 0;
}
