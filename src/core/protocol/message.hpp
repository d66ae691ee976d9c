#pragma once
// Message: the one value type that the application and the server exchange, and that servers exchange
// through the relay. It holds one payload of 220 kinds (MessageKind); each payload type is a plain struct
// that names its kind (Hello::kind), declared in the *_messages.hpp headers (messages.hpp has them all).
//
//   Message m = Output{.session_id = id, .start_offset = 0, .data = bytes};
//   if (const auto* out = m.get_if<Output>()) ...
//   switch (m.kind()) { case MessageKind::Ping: ... }
//
// The payload lives on the heap and is copied with the message. (A std::variant of 220 alternatives
// costs GCC minutes and gigabytes per translation unit that copies it; this keeps users' builds light.)
// A moved-from message holds Ping. share() gives a second message over the same payload, for one
// value sent to many (a session's output to its viewers): it is read-only while shared, and the first
// non-const access of a sharer copies it for that sharer alone.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/expected.hpp"
#include "core/json/error.hpp"
#include "core/protocol/message_kind.hpp"
#include "core/records/session_id.hpp"

namespace quarn::core::protocol {

template <class T>
concept MessagePayload = requires {
    { T::kind } -> std::convertible_to<MessageKind>;
};

struct MessageError {
    // "Failed to deserialize message: <description> at line L column C", or
    // "Failed to serialize message: <description>".
    std::string message;
    json::Error detail;  // the reader's fault; empty for a write failure
};

class Message {
public:
    // Any payload converts to the message that holds it.
    template <MessagePayload T>
    Message(T payload)  // NOLINT(google-explicit-constructor)
        : kind_(T::kind), payload_(std::is_empty_v<T> ? nullptr : new T(std::move(payload))) {}

    Message(const Message& other);
    Message(Message&& other) noexcept;
    Message& operator=(const Message& other);
    Message& operator=(Message&& other) noexcept;
    ~Message();

    MessageKind kind() const noexcept { return kind_; }
    std::size_t index() const noexcept { return static_cast<std::size_t>(kind_); }
    // The variant's name as the JSON text form spells it ("HelloAck"); never fails.
    std::string_view msg_name() const noexcept;

    template <MessagePayload T>
    bool is() const noexcept {
        return kind_ == T::kind;
    }
    // Non-const access to a shared payload copies it first (which may throw std::bad_alloc).
    template <MessagePayload T>
    T* get_if() {
        if (kind_ != T::kind) return nullptr;
        if constexpr (std::is_empty_v<T>) {
            static T unit;
            return &unit;
        } else {
            if (shares_) unshare();
            return static_cast<T*>(payload_);
        }
    }
    template <MessagePayload T>
    const T* get_if() const noexcept {
        if (kind_ != T::kind) return nullptr;
        if constexpr (std::is_empty_v<T>) {
            static const T unit{};
            return &unit;
        } else {
            return static_cast<const T*>(payload_);
        }
    }
    // The payload; a message of another kind is a broken invariant (std::logic_error).
    template <MessagePayload T>
    T& get() {
        if (T* p = get_if<T>()) return *p;
        throw std::logic_error("Message holds " + std::string(msg_name()) + ", not the requested kind.");
    }
    template <MessagePayload T>
    const T& get() const {
        if (const T* p = get_if<T>()) return *p;
        throw std::logic_error("Message holds " + std::string(msg_name()) + ", not the requested kind.");
    }

    // A message over this one's payload, without copying it (see the top of this file).
    Message share();
    // Whether another message holds this one's payload.
    bool shared() const noexcept { return shares_ && shares_->load(std::memory_order_acquire) > 1; }

    // ---- JSON text form ----------------------------------------------------------------------------
    // Reads one message from text. Fails with "Failed to deserialize message: " and the first fault.
    static quarn::expected<Message, MessageError> from_text(std::string_view text);
    // The same for a byte buffer; strings must hold valid UTF-8 ("invalid unicode code point").
    static quarn::expected<Message, MessageError> deserialize(std::span<const std::uint8_t> bytes);
    // The compact JSON text. Fails only for a string field that is not valid UTF-8.
    quarn::expected<std::string, MessageError> to_text() const;

    // Diagnostic text for logs: the name and each field ("Resize { session_id: ..., size: ... }"), or
    // the bare name of a kind without fields. Byte data shows as "<N bytes>", secrets by their first
    // 8 characters.
    std::string debug_text() const;

    // ---- Routing -----------------------------------------------------------------------------------
    // A request of the kind that the request connections carry.
    bool is_request_message() const noexcept;
    // A message that a terminal connection may send.
    bool is_terminal_client_message() const noexcept;
    // The session that the message concerns, if any.
    std::optional<SessionId> session_id() const;

    friend bool operator==(const Message& a, const Message& b);

private:
    struct UnitTag {};
    Message(UnitTag, MessageKind kind) noexcept : kind_(kind), payload_(nullptr) {}
    friend struct MessageAccess;

    // Gives this message a copy of its own of a payload that others share.
    void unshare();
    void release() noexcept;

    MessageKind kind_;
    void* payload_;  // owned (with its sharers); null for kinds without fields
    // How many messages hold the payload, once share() was called; the last one frees it.
    std::atomic<std::uint32_t>* shares_ = nullptr;
};

}  // namespace quarn::core::protocol
