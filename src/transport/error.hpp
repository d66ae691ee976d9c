#pragma once
// TransportError: every failure of the request transport, from frame parsing to spool files. Its
// display text (message()) is what travels in error frames and what owners log.
//
// `request` names the request an error concerns when there is one. The inbound multiplexer sets it on
// every error raised while handling a frame of a request, and by then it has already dropped that
// request; an owner can answer just that request (FailRequest) and keep the connection.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "transport/id.hpp"

namespace quarn::transport {

enum class TransportErrorKind {
    FrameTooShort,
    InvalidMagic,
    UnsupportedVersion,
    UnknownFrameKind,
    InvalidFlags,
    PayloadLengthMismatch,
    FrameTooLarge,
    ReservedRequestId,
    DuplicateRequest,
    UnknownRequest,
    DuplicateMessage,
    UnknownMessage,
    ChunkSequence,
    BodyLengthMismatch,
    ResourceLimit,
    BodyTooLarge,
    InvalidTransition,
    Message,
    Io,
    BodyWorkerStopped,
    CreditTimeout,  // the peer took data and granted no credit for the whole credit timeout
};

struct TransportError {
    TransportErrorKind kind = TransportErrorKind::Io;
    std::optional<RequestId> request;  // the request concerned (shown only where the text names it)
    std::uint32_t message_sequence = 0;
    // Size pairs: expected/actual, declared/actual, max/actual, declared/received; or a version, kind
    // or flags value in `first`.
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::string text;    // ResourceLimit, InvalidTransition detail, Message, Io (when not from `io`)
    std::error_code io;  // Io: the underlying system error

    static TransportError frame_too_short(std::uint64_t expected, std::uint64_t actual);
    static TransportError invalid_magic();
    static TransportError unsupported_version(std::uint8_t version);
    static TransportError unknown_frame_kind(std::uint8_t kind);
    static TransportError invalid_flags(std::uint16_t flags);
    static TransportError payload_length_mismatch(std::uint64_t declared, std::uint64_t actual);
    static TransportError frame_too_large(std::uint64_t max, std::uint64_t actual);
    static TransportError reserved_request_id();
    static TransportError duplicate_request(RequestId id);
    static TransportError unknown_request(RequestId id);
    static TransportError duplicate_message(RequestId id, std::uint32_t sequence);
    static TransportError unknown_message(RequestId id, std::uint32_t sequence);
    static TransportError chunk_sequence(RequestId id, std::uint32_t sequence, std::uint32_t expected,
                                         std::uint32_t actual);
    static TransportError body_length_mismatch(RequestId id, std::uint32_t sequence, std::uint64_t declared,
                                               std::uint64_t received);
    static TransportError resource_limit(std::string text);
    static TransportError body_too_large(std::uint64_t max, std::uint64_t actual);
    static TransportError invalid_transition(RequestId id, std::string detail);
    static TransportError message_error(std::string text);
    static TransportError io_error(std::error_code error);
    // An I/O failure without a system error code (a body that ended early, say).
    static TransportError io_error(std::string text);
    static TransportError body_worker_stopped();
    // "request peer granted no credit for {ms} ms"
    static TransportError credit_timeout(std::uint64_t milliseconds);

    // The display text, e.g. "request frame is too short: expected at least 44 bytes, got 43".
    std::string message() const;

    bool is(TransportErrorKind k) const noexcept { return kind == k; }
};

}  // namespace quarn::transport
