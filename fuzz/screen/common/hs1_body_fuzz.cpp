// Decodes arbitrary bytes as an HS1 body. Beyond not crashing: a body that decodes encodes back to
// exactly the input (the decoder takes no byte it does not account for).

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "screen/common/token.hpp"

namespace tk = quarn::screen::common::token;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto body = tk::decode_hs1_body({data, size});
    if (!body) return 0;
    const auto again = tk::encode_hs1_body(*body);
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
    return 0;
}
