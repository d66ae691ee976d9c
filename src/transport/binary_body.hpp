#pragma once
// The compact binary form of a PathContentList, which travels as its body. The compact frames belong
// to the protocol library; until it offers them these two functions stand in with the message's JSON
// text, which the compact decoder also accepts (it falls back to JSON for bytes without a known magic).
// Swap both for the protocol's to_binary_frame / from_transport_binary when they land (a declined
// listing then fails with "PathContentList has no binary transport frame").

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/expected.hpp"
#include "core/protocol/message.hpp"

namespace quarn::transport::detail {

quarn::expected<std::vector<std::uint8_t>, std::string> message_to_binary(
    const core::protocol::Message& message);
quarn::expected<core::protocol::Message, std::string> message_from_binary(
    std::span<const std::uint8_t> bytes);

}  // namespace quarn::transport::detail
