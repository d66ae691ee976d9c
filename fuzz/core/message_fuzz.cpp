// Feeds arbitrary bytes to the message readers. Beyond not crashing: both readers agree, and whatever
// they accept is written, read back and written again to the same value and text.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "core/protocol/messages.hpp"

using quarn::core::protocol::Message;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto from_bytes = Message::deserialize(std::span<const std::uint8_t>(data, size));
    const auto from_text = Message::from_text(std::string_view(reinterpret_cast<const char*>(data), size));
    if (from_bytes.has_value() != from_text.has_value()) std::abort();
    if (!from_bytes) {
        if (from_bytes.error().message != from_text.error().message) std::abort();
        return 0;
    }
    const Message& m = *from_bytes;
    (void)m.debug_text();
    (void)m.is_request_message();
    (void)m.is_terminal_client_message();
    (void)m.session_id();
    const auto text = m.to_text();
    if (!text) std::abort();
    const auto back = Message::from_text(*text);
    if (!back || !(*back == m)) std::abort();
    const auto again = back->to_text();
    if (!again || *again != *text) std::abort();
    return 0;
}
