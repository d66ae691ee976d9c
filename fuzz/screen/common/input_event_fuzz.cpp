// Decodes arbitrary bytes as viewer input. Beyond not crashing, what the injectors rely on: the events
// came from a prefix of the input (re-encoded they take exactly as many bytes, and that prefix alone
// decodes to the same events), and re-encoded events decode back to themselves. A pressed or landscape
// byte other than 0 and 1 reads as true and re-encodes as 1, so the bytes themselves may differ.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "screen/common/input.hpp"

namespace sc = quarn::screen::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto events = sc::InputEvent::decode_all({data, size});
    std::vector<std::uint8_t> again;
    for (const auto& e : events)
        e.encode(again);
    if (again.size() > size) std::abort();
    if (sc::InputEvent::decode_all({data, again.size()}) != events) std::abort();
    if (sc::InputEvent::decode_all(again) != events) std::abort();
    return 0;
}
