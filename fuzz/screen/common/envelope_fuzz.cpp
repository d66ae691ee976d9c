// Feeds arbitrary datagrams to the server's envelope opener under a fixed session key (the seeds are
// sealed with it, so the walk behind the opener is reached). Beyond not crashing: what opens walks
// into packets that fit the plaintext, and the replay window never accepts one number twice.

#include <cstdint>
#include <cstdlib>
#include <set>
#include <utility>

#include "screen/common/crypto.hpp"
#include "screen/common/packet.hpp"

namespace sc = quarn::screen::common::crypto;
namespace pk = quarn::screen::common::packet;

namespace {

sc::SessionKeyMaterial fixed_keys() {
    sc::SessionKeyMaterial keys{};
    for (std::size_t i = 0; i < keys.size(); ++i)
        keys[i] = static_cast<std::uint8_t>(i * 7);
    return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static sc::CipherState cipher(fixed_keys(), sc::Side::Server);
    const std::span<const std::uint8_t> datagram(data, size);
    const auto plain = cipher.open_envelope(datagram);
    if (!plain) return 0;
    if (plain->size() + sc::kEnvelopeOverhead != size) std::abort();
    const auto header = pk::read_envelope_header(datagram);
    if (!header) std::abort();
    pk::InnerPacketIter it(*plain);
    std::size_t walked = 0;
    while (auto p = it.next()) {
        walked += pk::kInnerHeaderLen + p->payload.size();
        if (walked > plain->size()) std::abort();
    }
    pk::ReplayWindow window;
    if (!window.accept(header->epoch, header->packet_number)) std::abort();
    if (pk::is_sequenced(header->packet_number) && window.accept(header->epoch, header->packet_number))
        std::abort();
    return 0;
}
