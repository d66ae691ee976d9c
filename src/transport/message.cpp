/*
 * Moves a message's bulk out of its JSON into a transport body, and puts it back on the receiving
 * side. encode_message() empties the bulk field before it serialises, and rejoin_body() takes that
 * empty field as the sign that a body may fill it. decode_message() parses the metadata first and
 * leaves the rest to rejoin_body().
 */
#include "transport/message.hpp"

#include <utility>

#include "core/protocol/ai_messages.hpp"
#include "core/protocol/file_messages.hpp"
#include "core/protocol/git_messages.hpp"
#include "core/protocol/stream_messages.hpp"
#include "core/protocol/workspace_messages.hpp"
#include "transport/binary_body.hpp"

namespace quarn::transport {

namespace protocol = core::protocol;

namespace {

// The byte field that carries a message's bulk, or null for kinds without one.
std::vector<std::uint8_t>* bulk_field(protocol::Message& message) {
    // The pointer leads into `message` itself, so callers can empty or fill the field in place; it
    // is good only as long as that message lives.
    if (auto* m = message.get_if<protocol::GitDiffResult>()) return &m->diff;
    if (auto* m = message.get_if<protocol::FileContent>()) return &m->data;
    if (auto* m = message.get_if<protocol::SaveFile>()) return &m->data;
    if (auto* m = message.get_if<protocol::HistoryRawChunk>()) return &m->data;
    if (auto* m = message.get_if<protocol::TranscribeAudio>()) return &m->data.bytes;
    return nullptr;
}

quarn::expected<std::vector<std::uint8_t>, TransportError> to_json(const protocol::Message& message) {
    auto text = message.to_text();
    if (!text) return quarn::unexpected(TransportError::message_error(text.error().message));
    return std::vector<std::uint8_t>(text->begin(), text->end());
}

TransportError refuses_body() {
    return TransportError::message_error("message metadata does not accept a transport body");
}

}  // namespace

// Takes the message by value because it is emptied on the way. The body must be taken before
// to_json() runs, or the bulk would travel twice and the receiver would refuse the body.
quarn::expected<EncodedMessage, TransportError> encode_message(protocol::Message message) {
    EncodedMessage encoded;
    // An empty listing gets no body: bulk_field() does not know the kind, so it goes as JSON
    // alone.
    if (auto* list = message.get_if<protocol::PathContentList>(); list != nullptr && !list->items.empty()) {
        // A listing has a binary form unless it cannot be written at all (a name that is not UTF-8):
        // that fails this message, not the process.
        auto frame = detail::message_to_binary(message);
        if (!frame) return quarn::unexpected(TransportError::message_error(frame.error()));
        encoded.body = OutboundBody::from_vec(std::move(*frame));
        list->items.clear();
    } else if (auto* field = bulk_field(message)) {
        encoded.body = OutboundBody::from_vec(std::exchange(*field, {}));
    }
    auto metadata = to_json(message);
    if (!metadata) return quarn::unexpected(metadata.error());
    encoded.metadata = std::move(*metadata);
    return encoded;
}

// The message is serialised as it stands. A byte field that is still filled stays in the JSON, and
// rejoin_body() then refuses to put a body over it.
quarn::expected<EncodedMessage, TransportError> encode_message_with_body(const protocol::Message& message,
                                                                         OutboundBody body) {
    auto metadata = to_json(message);
    if (!metadata) return quarn::unexpected(metadata.error());
    return EncodedMessage{std::move(*metadata), std::move(body)};
}

quarn::expected<protocol::Message, TransportError> decode_message(std::span<const std::uint8_t> metadata,
                                                                  ReceivedBody body) {
    auto message = protocol::Message::deserialize(metadata);
    if (!message) return quarn::unexpected(TransportError::message_error(message.error().message));
    return rejoin_body(std::move(*message), std::move(body));
}

quarn::expected<protocol::Message, TransportError> rejoin_body(protocol::Message metadata,
                                                               ReceivedBody body) {
    // Without a body the metadata is the whole message, so bulk that came inside the JSON is
    // accepted as it is.
    if (body.is_none()) return metadata;
    if (auto* list = metadata.get_if<protocol::PathContentList>()) {
        if (!list->items.empty()) return quarn::unexpected(refuses_body());
        auto bytes = std::move(body).take_all();
        if (!bytes) return quarn::unexpected(bytes.error());
        auto decoded = detail::message_from_binary(*bytes);
        if (!decoded) return quarn::unexpected(TransportError::message_error(decoded.error()));
        // The body stands for this listing; it may not smuggle in a message of another kind.
        if (!decoded->is<protocol::PathContentList>()) {
            return quarn::unexpected(TransportError::message_error("PathContentList body holds " +
                                                                   std::string(decoded->msg_name())));
        }
        // The decoded listing replaces the metadata message altogether; nothing from the JSON is
        // merged into it.
        return std::move(*decoded);
    }
    auto* field = bulk_field(metadata);
    // Refuses a kind without a bulk field, and a field the JSON has already filled, before the
    // body is read.
    if (field == nullptr || !field->empty()) return quarn::unexpected(refuses_body());
    auto bytes = std::move(body).take_all();
    if (!bytes) return quarn::unexpected(bytes.error());
    *field = std::move(*bytes);
    return metadata;
}

}  // namespace quarn::transport
