// Drives a media client's frame reassembly with 8-byte operations: a trunk (stream, frame, count, index),
// a parity packet built the server's way from what was sent, or time passing. Every frame's bytes are a
// function of its number, so beyond the state's bounds: a delivered frame is exactly the bytes of its
// number, cut to the length its first trunk count implies, whatever was lost, repeated or repaired.

#include <cstring>

#include "client_state.hpp"
#include "screen/common/wire.hpp"

using namespace client_fuzz;
namespace wire = quarn::screen::common::wire;

namespace {

// The low bit is forced on so that no byte is ever zero: a gap left zero-filled in a delivered
// frame cannot pass for content. Frame 2 at offset 0 gives 262 | 1 = 263, stored as 7.
std::uint8_t content(std::uint32_t frame, std::size_t offset) {
    return static_cast<std::uint8_t>((frame * 131 + offset * 7 + (offset >> 8)) | 1);
}
// Needs a count of at least 1. The last trunk holds 1 to 1200 bytes, so rounding the length up to
// whole trunks gives the count back: frame 2 with 3 trunks is 2400 + 1 + 74 = 2475 bytes.
std::size_t frame_length(std::uint32_t frame, std::size_t count) {
    return (count - 1) * 1200 + 1 + (frame * 37) % 1200;
}
// An index at or past the count is clamped to the frame's end and gives an empty payload, not a
// read out of range.
cl::Bytes trunk_bytes(std::uint32_t frame, std::size_t count, std::size_t index) {
    const std::size_t len = frame_length(frame, count);
    const std::size_t from = std::min(index * 1200, len);
    cl::Bytes b(std::min<std::size_t>(1200, len - from));
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = content(frame, from + i);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto now = cl::Clock::time_point{} + std::chrono::hours(1);
    auto state = make_state(now);
    auto& s = *state;
    const auto& n = s.numbers;
    sc::CipherState server(fixed_keys(), sc::Side::Server);
    std::vector<cl::Bytes> out;
    // Each operation takes 8 bytes; a shorter tail is ignored.
    for (std::size_t at = 0; at + 8 <= size; at += 8) {
        const std::uint8_t* op = data + at;
        const std::uint16_t stream = op[1] & 1;
        const std::uint32_t frame = op[2] % 40;
        const std::size_t count = 1 + op[3] % 70;
        // Runs to 79 while the count stops at 70, so indices outside the frame are also sent.
        const auto index = static_cast<std::uint16_t>(wire::load<std::uint16_t>(op + 4) % 80);
        switch (op[0] % 3) {
            case 0: {
                const auto payload = trunk_bytes(frame, count, index);
                const auto plain = pk::build_inner_packet(
                    {2, stream, static_cast<std::uint16_t>(count), index, frame}, payload);
                const auto d = server.seal_envelope(n.client_cid, n.rx_epoch, stream ^ n.tag_mask,
                                                    pk::video_pn(n.video_base, frame, index), plain);
                cl::handle_datagram(s, s.accept_from, d, now, out);
                break;
            }
            case 1: {
                // Parity covers groups of 8 trunks, the last one cut at the count: index 13 of 12
                // trunks gives first 8 and group 4. A group wholly past the end still counts as 1.
                const std::size_t first = index / 8 * 8;
                const std::size_t group = std::min<std::size_t>(8, count > first ? count - first : 1);
                cl::Bytes body(1229, 0);
                for (std::size_t i = first; i < first + group; ++i) {
                    const auto plain = pk::build_inner_packet(
                        {2, stream, static_cast<std::uint16_t>(count), static_cast<std::uint16_t>(i), frame},
                        trunk_bytes(frame, count, i));
                    // Sealed with the same header, payload and packet number as a trunk operation
                    // uses, because the parity is taken over sealed bytes. These datagrams only
                    // feed the XOR and are not delivered here.
                    const auto d = server.seal_envelope(
                        n.client_cid, n.rx_epoch, stream ^ n.tag_mask,
                        pk::video_pn(n.video_base, frame, static_cast<std::uint16_t>(i)), plain);
                    // The first 15 bytes stay out of the parity; a datagram shorter than the body
                    // counts as zero-padded.
                    for (std::size_t k = 15; k < d.size() && k - 15 < body.size(); ++k)
                        body[k - 15] ^= d[k];
                }
                cl::Bytes payload;
                wire::append(payload, static_cast<std::uint16_t>(first));
                wire::append(payload, static_cast<std::uint16_t>(group));
                wire::append(payload, std::uint16_t{1229});
                // The zero-padded XOR does not show how long the last trunk was, so the frame's
                // whole length travels with it.
                wire::append(payload, static_cast<std::uint32_t>(frame_length(frame, count)));
                payload.insert(payload.end(), body.begin(), body.end());
                const auto plain = pk::build_inner_packet({22, stream, static_cast<std::uint16_t>(count),
                                                           static_cast<std::uint16_t>(first / 8), frame},
                                                          payload);
                const auto d = server.seal_envelope(
                    n.client_cid, n.rx_epoch, stream ^ n.tag_mask,
                    pk::parity_pn(n.video_base, frame, static_cast<std::uint16_t>(first / 8)), plain);
                cl::handle_datagram(s, s.accept_from, d, now, out);
                break;
            }
            default:
                // The clock moves only here, by 0 to 5100 ms.
                now += std::chrono::milliseconds(op[6]) * 20;
                cl::tick(s, now, out);
                break;
        }
        check_bounds(s);
        // A zero wait drains what is ready without blocking.
        while (auto f = s.frames->receive(std::chrono::milliseconds(0))) {
            const std::size_t trunks = (f->payload.size() + 1199) / 1200;
            if (trunks == 0) std::abort();
            bool found = false;
            // The limit must match the modulus that picks the frame number above. For one trunk
            // count these 40 numbers all give different lengths, so at most one candidate gets as
            // far as the byte comparison.
            for (std::uint32_t candidate = 0; candidate < 40 && !found; ++candidate) {
                if (frame_length(candidate, trunks) != f->payload.size()) continue;
                bool same = true;
                for (std::size_t i = 0; i < f->payload.size() && same; ++i)
                    same = f->payload[i] == content(candidate, i);
                found = same;
            }
            if (!found) std::abort();
        }
        out.clear();
    }
    return 0;
}
