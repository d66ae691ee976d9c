// Feeds arbitrary bytes to the reader of the screen-sharing agent's control channel, as the control
// reader frames them. Beyond not crashing: a decoded message never claims more bytes than there are,
// its texts are valid UTF-8, and the device clipboard queue stays within its bound.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/utf8.hpp"
#include "screen/server/android/agent_proto.hpp"

namespace an = quarn::screen::server::android;
namespace ap = an::agent_proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    an::agent::Shared shared(std::make_shared<std::atomic<bool>>());
    std::span<const std::uint8_t> rest(data, size);
    while (!rest.empty()) {
        auto decoded = ap::decode_agent_message(rest);
        if (!decoded) break;
        if (decoded->size == 0 || decoded->size > rest.size()) std::abort();
        if (auto* c = std::get_if<ap::ClipboardChanged>(&decoded->message);
            c && !quarn::core::valid_utf8(c->text))
            std::abort();
        an::agent::handle_agent_message(shared, decoded->message);
        rest = rest.subspan(decoded->size);
    }
    if (shared.device_text_bytes > an::agent::kMaxClipboardQueueBytes + ap::kMaxBytes) std::abort();
    return 0;
}
