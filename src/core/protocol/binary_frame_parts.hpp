#pragma once
// A frame as its written head and the raw payload that ends it, still in the message. The chunker
// copies the payload straight into chunks instead of building the whole frame first.

#include <optional>
#include <span>

#include "core/protocol/binary_frame_io.hpp"
#include "core/protocol/message.hpp"

namespace quarn::core::protocol {

struct BinaryFrameParts {
    FrameBytes head;
    std::span<const std::uint8_t> tail;  // points into the message; empty for frames without one

    std::size_t size() const { return head.size() + tail.size(); }
};

// As to_binary_frame, in parts. The tail is valid while the message lives unchanged.
std::optional<BinaryFrameParts> encode_binary_frame_parts(const Message& message);
// The whole frame, allocated once at its final size.
FrameBytes join_binary_frame_parts(BinaryFrameParts&& parts);

}  // namespace quarn::core::protocol
