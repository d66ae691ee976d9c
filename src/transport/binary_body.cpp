#include "transport/binary_body.hpp"

namespace quarn::transport::detail {

quarn::expected<std::vector<std::uint8_t>, std::string> message_to_binary(
    const core::protocol::Message& message) {
    auto text = message.to_text();
    if (!text) return quarn::unexpected(text.error().message);
    return std::vector<std::uint8_t>(text->begin(), text->end());
}

quarn::expected<core::protocol::Message, std::string> message_from_binary(
    std::span<const std::uint8_t> bytes) {
    auto message = core::protocol::Message::deserialize(bytes);
    if (!message) return quarn::unexpected(message.error().message);
    return std::move(*message);
}

}  // namespace quarn::transport::detail
