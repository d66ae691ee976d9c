#include "transport/binary_body.hpp"

#include "core/protocol/binary_frame.hpp"

namespace quarn::transport::detail {

quarn::expected<std::vector<std::uint8_t>, std::string> message_to_binary(
    const core::protocol::Message& message) {
    if (auto frame = core::protocol::to_binary_frame(message)) return std::move(*frame);
    // The encoder declines what cannot be written as UTF-8, and the JSON writer refuses the same with a
    // sentence that says where.
    if (auto text = message.to_text(); !text) return quarn::unexpected(text.error().message);
    return quarn::unexpected(std::string(message.msg_name()) + " has no binary transport frame");
}

quarn::expected<core::protocol::Message, std::string> message_from_binary(
    std::span<const std::uint8_t> bytes) {
    auto message = core::protocol::from_transport_binary(bytes);
    if (!message) return quarn::unexpected(message.error().message);
    return std::move(*message);
}

}  // namespace quarn::transport::detail
