#pragma once
// Splitting a protocol Message into the metadata and body that the request transport carries, and
// putting a received one back together.
//
// Six kinds carry their bulk as the body: PathContentList (its compact binary frame, when it has
// items), and the byte field of GitDiffResult, FileContent, SaveFile, HistoryRawChunk and
// TranscribeAudio. Every other message is metadata only.

#include <cstdint>
#include <span>
#include <vector>

#include "core/expected.hpp"
#include "core/protocol/message.hpp"
#include "transport/body.hpp"
#include "transport/error.hpp"

namespace quarn::transport {

struct EncodedMessage {
    EncodedMessage() = default;
    // Not an aggregate: GCC 12 destroys aggregate temporaries in co_await expressions twice.
    EncodedMessage(std::vector<std::uint8_t> json, OutboundBody bulk)
        : metadata(std::move(json)), body(std::move(bulk)) {}
    EncodedMessage(EncodedMessage&&) noexcept = default;
    EncodedMessage& operator=(EncodedMessage&&) noexcept = default;

    std::vector<std::uint8_t> metadata;  // the Message as UTF-8 JSON
    OutboundBody body;
};

// Moves the bulk out of `message`. A failure to serialise is Message "Failed to serialize message: ...".
quarn::expected<EncodedMessage, TransportError> encode_message(core::protocol::Message message);

// Metadata only, with `body` as its body: for requests whose body is not one of the six fields above
// (a folder-stream upload, say).
quarn::expected<EncodedMessage, TransportError> encode_message_with_body(
    const core::protocol::Message& message, OutboundBody body);

// Parses the metadata and places the body. Fails with Message: the JSON reader's text, the binary
// decoder's text, or "message metadata does not accept a transport body".
quarn::expected<core::protocol::Message, TransportError> decode_message(
    std::span<const std::uint8_t> metadata, ReceivedBody body);
// The same for metadata that was parsed already (ReceivedMessage::message).
quarn::expected<core::protocol::Message, TransportError> rejoin_body(core::protocol::Message metadata,
                                                                     ReceivedBody body);

}  // namespace quarn::transport
