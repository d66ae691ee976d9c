// Decodes arbitrary bytes as a management request. Beyond not crashing: a decoded request encodes to
// bytes that decode to the same request, and a paste never exceeds its limit.

#include <cstdint>
#include <cstdlib>
#include <variant>

#include "screen/common/records.hpp"

namespace sc = quarn::screen::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto request = sc::decode_mgmt_request({data, size});
    if (!request) return 0;
    if (const auto* paste = std::get_if<sc::mgmt::Paste>(&*request);
        paste && paste->bytes.size() > sc::mgmt::Paste::kMax)
        std::abort();
    const auto again = sc::decode_mgmt_request(sc::encode_mgmt_request(*request));
    if (!again || *again != *request) std::abort();
    return 0;
}
