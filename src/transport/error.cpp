/*
 * Builds transport errors through named factories and turns them into display text on demand. The
 * factories go through make(), or with_request() when the request id is stored, and fill just the
 * fields their kind uses. The numbers `first` and `second` have no fixed meaning: message() reads
 * them by kind, so the argument order in a factory and the placeholders in the matching switch
 * case must change together.
 */
#include "transport/error.hpp"

#include <fmt/format.h>

#include <utility>

namespace quarn::transport {

namespace {

// `request` stays absent here, and a kind that carries a single number leaves `second` at 0.
TransportError make(TransportErrorKind kind, std::uint64_t first = 0, std::uint64_t second = 0) {
    TransportError e;
    e.kind = kind;
    e.first = first;
    e.second = second;
    return e;
}

// `sequence` stays 0 for errors about the request as a whole; message() prints it just for the
// kinds that concern one message of the request.
TransportError with_request(TransportErrorKind kind, RequestId id, std::uint32_t sequence = 0,
                            std::uint64_t first = 0, std::uint64_t second = 0) {
    TransportError e = make(kind, first, second);
    e.request = id;
    e.message_sequence = sequence;
    return e;
}

}  // namespace

TransportError TransportError::frame_too_short(std::uint64_t expected, std::uint64_t actual) {
    return make(TransportErrorKind::FrameTooShort, expected, actual);
}
TransportError TransportError::invalid_magic() {
    return make(TransportErrorKind::InvalidMagic);
}
// The version is widened into `first`, so 3 reads "unsupported request frame version 3".
TransportError TransportError::unsupported_version(std::uint8_t version) {
    return make(TransportErrorKind::UnsupportedVersion, version);
}
TransportError TransportError::unknown_frame_kind(std::uint8_t kind) {
    return make(TransportErrorKind::UnknownFrameKind, kind);
}
TransportError TransportError::invalid_flags(std::uint16_t flags) {
    return make(TransportErrorKind::InvalidFlags, flags);
}
TransportError TransportError::payload_length_mismatch(std::uint64_t declared, std::uint64_t actual) {
    return make(TransportErrorKind::PayloadLengthMismatch, declared, actual);
}
TransportError TransportError::frame_too_large(std::uint64_t max, std::uint64_t actual) {
    return make(TransportErrorKind::FrameTooLarge, max, actual);
}
// The id is not stored, because this kind already fixes its value and the text states it.
TransportError TransportError::reserved_request_id() {
    return make(TransportErrorKind::ReservedRequestId);
}
TransportError TransportError::duplicate_request(RequestId id) {
    return with_request(TransportErrorKind::DuplicateRequest, id);
}
TransportError TransportError::unknown_request(RequestId id) {
    return with_request(TransportErrorKind::UnknownRequest, id);
}
TransportError TransportError::duplicate_message(RequestId id, std::uint32_t sequence) {
    return with_request(TransportErrorKind::DuplicateMessage, id, sequence);
}
TransportError TransportError::unknown_message(RequestId id, std::uint32_t sequence) {
    return with_request(TransportErrorKind::UnknownMessage, id, sequence);
}
// `sequence` is the message within the request, while `expected` and `actual` number the chunks
// inside that message: with sequence 2, expected 5 and actual 7 the text ends "message 2 expected
// chunk 5, got 7".
TransportError TransportError::chunk_sequence(RequestId id, std::uint32_t sequence, std::uint32_t expected,
                                              std::uint32_t actual) {
    return with_request(TransportErrorKind::ChunkSequence, id, sequence, expected, actual);
}
TransportError TransportError::body_length_mismatch(RequestId id, std::uint32_t sequence,
                                                    std::uint64_t declared, std::uint64_t received) {
    return with_request(TransportErrorKind::BodyLengthMismatch, id, sequence, declared, received);
}
TransportError TransportError::resource_limit(std::string text) {
    TransportError e = make(TransportErrorKind::ResourceLimit);
    e.text = std::move(text);
    return e;
}
// The limit goes first and the offending size second: 1000 and 1200 read "message body exceeds the
// 1000-byte limit: 1200".
TransportError TransportError::body_too_large(std::uint64_t max, std::uint64_t actual) {
    return make(TransportErrorKind::BodyTooLarge, max, actual);
}
TransportError TransportError::invalid_transition(RequestId id, std::string detail) {
    TransportError e = with_request(TransportErrorKind::InvalidTransition, id);
    e.text = std::move(detail);
    return e;
}
TransportError TransportError::message_error(std::string text) {
    TransportError e = make(TransportErrorKind::Message);
    e.text = std::move(text);
    return e;
}
// The code is kept as it is, not as text, so an owner can still compare it; message() asks it for
// its wording when needed.
TransportError TransportError::io_error(std::error_code error) {
    TransportError e = make(TransportErrorKind::Io);
    e.io = error;
    return e;
}
// `io` keeps its default, which tests false, and that is what makes message() fall back to `text`.
TransportError TransportError::io_error(std::string text) {
    TransportError e = make(TransportErrorKind::Io);
    e.text = std::move(text);
    return e;
}
TransportError TransportError::body_worker_stopped() {
    return make(TransportErrorKind::BodyWorkerStopped);
}
TransportError TransportError::credit_timeout(std::uint64_t milliseconds) {
    TransportError e = make(TransportErrorKind::CreditTimeout);
    e.first = milliseconds;
    return e;
}

// Reads just the fields that belong to `kind`. An error filled by hand must therefore follow the
// same field use as the factories, or the text shows zeros and gaps.
std::string TransportError::message() const {
    // Worked out before the switch so that the cases can share it. An error that names a request
    // in its text but has none set still prints, with zeros in the usual id shape.
    const std::string id =
        request ? request->to_string() : std::string("00000000-0000-0000-0000-000000000000");
    switch (kind) {
        case TransportErrorKind::FrameTooShort:
            return fmt::format("request frame is too short: expected at least {} bytes, got {}", first,
                               second);
        case TransportErrorKind::InvalidMagic:
            return "invalid request frame magic";
        case TransportErrorKind::UnsupportedVersion:
            return fmt::format("unsupported request frame version {}", first);
        case TransportErrorKind::UnknownFrameKind:
            return fmt::format("unknown request frame kind {}", first);
        case TransportErrorKind::InvalidFlags:
            // Padded to four hex digits, the full width of the 16-bit flags: 5 prints as 0x0005.
            return fmt::format("invalid request frame flags 0x{:04x}", first);
        case TransportErrorKind::PayloadLengthMismatch:
            return fmt::format("request frame payload length mismatch: declared {}, actual {}", first,
                               second);
        case TransportErrorKind::FrameTooLarge:
            return fmt::format("request frame exceeds the {}-byte plaintext limit: {}", first, second);
        case TransportErrorKind::ReservedRequestId:
            return "request id zero is reserved";
        case TransportErrorKind::DuplicateRequest:
            return fmt::format("request {} is already open", id);
        case TransportErrorKind::UnknownRequest:
            return fmt::format("request {} is not open", id);
        case TransportErrorKind::DuplicateMessage:
            return fmt::format("request {} message {} is already open", id, message_sequence);
        case TransportErrorKind::UnknownMessage:
            return fmt::format("request {} has no open message {}", id, message_sequence);
        case TransportErrorKind::ChunkSequence:
            return fmt::format("request {} message {} expected chunk {}, got {}", id, message_sequence, first,
                               second);
        case TransportErrorKind::BodyLengthMismatch:
            return fmt::format("request {} message {} length mismatch: declared {}, received {}", id,
                               message_sequence, first, second);
        case TransportErrorKind::ResourceLimit:
            return "transport resource limit exceeded: " + text;
        case TransportErrorKind::BodyTooLarge:
            return fmt::format("message body exceeds the {}-byte limit: {}", first, second);
        case TransportErrorKind::InvalidTransition:
            return fmt::format("invalid frame transition for request {}: {}", id, text);
        case TransportErrorKind::Message:
            return "message metadata error: " + text;
        case TransportErrorKind::Io:
            // The system error wins when both are set. An error code of value 0 tests false, so
            // `text` is shown then, even if it is empty.
            return "body I/O failed: " + (io ? io.message() : text);
        case TransportErrorKind::BodyWorkerStopped:
            return "body worker stopped before completing";
        case TransportErrorKind::CreditTimeout:
            return fmt::format("request peer granted no credit for {} ms", first);
    }
    // Reached when `kind` holds a value that no case handles. The switch has no default label, so
    // a compiler that warns about unhandled enumerators can point at a new kind that lacks a text.
    return "unknown transport error";
}

}  // namespace quarn::transport
