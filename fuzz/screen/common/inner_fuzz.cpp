// Walks arbitrary plaintext as inner packets. Beyond not crashing: building the packets again gives
// back exactly the bytes the walk consumed, and the walk consumes all but a tail it could not read.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "screen/common/packet.hpp"

namespace pk = quarn::screen::common::packet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pk::InnerPacketIter it({data, size});
    pk::Bytes rebuilt;
    while (auto p = it.next())
        pk::append_inner_packet(rebuilt, p->header, p->payload);
    if (rebuilt.size() > size || (!rebuilt.empty() && std::memcmp(rebuilt.data(), data, rebuilt.size()) != 0))
        std::abort();
    // What is left is shorter than a header or a packet that runs past the end.
    const std::size_t rest = size - rebuilt.size();
    if (rest >= pk::kInnerHeaderLen) {
        const std::uint8_t* h = data + rebuilt.size();
        const std::size_t length = h[11] | (h[12] << 8);
        if (pk::kInnerHeaderLen + length <= rest) std::abort();
    }
    return 0;
}
