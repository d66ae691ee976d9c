#pragma once
// A media client's state with fixed keys for the client fuzz targets, and the server's half that seals
// what they feed it.

#include <cstdlib>

#include "screen/transport/client/receive.hpp"

namespace client_fuzz {

namespace cl = quarn::screen::common::client;
namespace sc = quarn::screen::common::crypto;
namespace pk = quarn::screen::common::packet;

inline sc::SessionKeyMaterial fixed_keys() {
    sc::SessionKeyMaterial k{};
    for (std::size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return k;
}

inline const cl::SessionNumbers kNumbers{0x01020304, 0x0a0b0c0d, 0x1234, 3, 3, 4096, 77};

inline std::unique_ptr<cl::ClientState> make_state(cl::Clock::time_point now) {
    cl::ClientConfig config;
    auto s = std::make_unique<cl::ClientState>(config, fixed_keys(), kNumbers, now);
    s->subscribed = true;
    return s;
}

// The state's bounds, whatever the input: at most 8 frames under reassembly per stream, buffered bytes
// that match what is held and stay within 24 MiB, channels within their byte bounds.
inline void check_bounds(const cl::ClientState& s) {
    for (const auto& [id, rx] : s.streams) {
        if (rx.reassembly.size() > cl::kMaxFramesInReassembly) std::abort();
        std::size_t held = 0;
        for (const auto& [n, f] : rx.reassembly) {
            if (f.count() == 0 || f.count() > cl::kMaxTrunks || f.received() > f.count()) std::abort();
            held += std::size_t{f.count()} * cl::kTrunkBytes;
        }
        for (const auto& c : rx.completed)
            held += c.payload.size();
        if (held != rx.buffered || held > cl::kMaxBufferedBytes) std::abort();
    }
    if (s.events->bytes() > cl::kEventChannelBytes || s.raw->bytes() > cl::kRawChannelBytes) std::abort();
    if (s.clipboard_in.stored_bytes() > 4 * (1u << 20)) std::abort();
}

}  // namespace client_fuzz
