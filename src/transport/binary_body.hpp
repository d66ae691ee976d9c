#pragma once
// The compact binary frame of a PathContentList ("VTP1"), which travels as its body.
//
// The frame carries an item's `is_dir` as one flag: true, or absent for everything else, which is all a
// listing ever says. An item whose `is_dir` is false therefore arrives with it absent; every other
// field comes back as it was sent.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/expected.hpp"
#include "core/protocol/message.hpp"

namespace quarn::transport::detail {

// The frame. When the encoder declines the message (a name that is not UTF-8, say) the error is the
// JSON writer's text for it, so the sender reports why the listing cannot be written at all.
quarn::expected<std::vector<std::uint8_t>, std::string> message_to_binary(
    const core::protocol::Message& message);
// Any compact frame; bytes without a known magic are read as the message's JSON text.
quarn::expected<core::protocol::Message, std::string> message_from_binary(
    std::span<const std::uint8_t> bytes);

}  // namespace quarn::transport::detail
