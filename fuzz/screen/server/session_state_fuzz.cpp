// Feeds arbitrary text to the resumable-sessions reader. Beyond not crashing: whatever it accepts
// writes back to a text that reads back to the same sessions.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "screen/server/session_state.hpp"

namespace ss = quarn::screen::server::session_state;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto sessions = ss::decode(text);
    if (!sessions) return 0;
    const auto written = ss::encode(*sessions);
    const auto again = ss::decode(written);
    if (!again || again->size() != sessions->size() || ss::encode(*again) != written) std::abort();
    return 0;
}
