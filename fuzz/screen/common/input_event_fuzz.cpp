// Decodes arbitrary bytes as viewer input. Beyond not crashing: the decoded events encode back to
// exactly the bytes the decoder consumed, a prefix of the input.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "screen/common/input.hpp"

namespace sc = quarn::screen::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto events = sc::InputEvent::decode_all({data, size});
    std::vector<std::uint8_t> again;
    for (const auto& e : events)
        e.encode(again);
    if (again.size() > size || (!again.empty() && std::memcmp(again.data(), data, again.size()) != 0))
        std::abort();
    return 0;
}
