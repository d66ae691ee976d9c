// Feeds arbitrary bytes to the reader of the screen-sharing agent's video channel: 44-byte headers each
// followed by its payload. Beyond not crashing: a header the reader accepts never announces more than
// the packet limit, and the queued access units stay within the queue's bound.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "screen/server/android/agent.hpp"

namespace ag = quarn::screen::server::android::agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ag::Shared shared(std::make_shared<std::atomic<bool>>());
    std::size_t at = 0;
    while (size - at >= ag::kHeaderSize) {
        std::uint8_t raw[ag::kHeaderSize];
        std::memcpy(raw, data + at, ag::kHeaderSize);
        at += ag::kHeaderSize;
        const auto header = ag::parse_video_header(raw);
        if (!ag::check_video_header(header)) break;
        if (header.size < 0 || header.size > ag::kMaxPacket || header.rotation % 90 != 0 ||
            header.rotation > 270)
            std::abort();
        const auto n = std::min<std::size_t>(static_cast<std::size_t>(header.size), size - at);
        ag::apply_video_packet(shared, header, std::vector<std::uint8_t>(data + at, data + at + n));
        at += n;
    }
    if (shared.units.bytes() >
        quarn::screen::server::android::kMaxQueuedBytes + 2 * static_cast<std::size_t>(ag::kMaxPacket))
        std::abort();
    return 0;
}
