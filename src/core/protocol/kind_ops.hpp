#pragma once
// The per-kind operations behind Message: each codec_*.cpp unit defines the table of a block of
// consecutive kinds; message.cpp and routing.cpp look kinds up in kKindOps.

#include <array>
#include <cstddef>
#include <string>

#include "core/json/rules.hpp"
#include "core/protocol/message.hpp"

namespace quarn::core::json {
class Reader;
class Writer;
}  // namespace quarn::core::json

namespace quarn::core::protocol {

// Message internals for the codec units.
struct MessageAccess {
    static Message unit(MessageKind kind) noexcept { return Message(Message::UnitTag{}, kind); }
    static const void* payload(const Message& m) noexcept { return m.payload_; }
};

namespace detail {

struct KindOps {
    MessageKind kind;
    json::Shape shape;
    void (*destroy)(void*) noexcept;
    void* (*clone)(const void*);
    bool (*equal)(const void*, const void*);
    // Reads the payload (the reader stands before it) and stores the message in `out`.
    bool (*read)(json::Reader& r, Message& out);
    void (*write)(json::Writer& w, const void* payload);
    void (*debug)(std::string& out, const void* payload);
    // The payload's "session_id" field, when it has one that holds a value.
    const SessionId* (*session_field)(const void* payload);
};

struct KindBlock {
    std::size_t first;
    std::size_t count;
    const KindOps* ops;
};

#include "core/protocol/kind_blocks.inc"

constexpr std::array<const KindOps*, kMessageKindCount> make_kind_table() {
    std::array<const KindOps*, kMessageKindCount> table{};
    for (const KindBlock& b : kKindBlocks)
        for (std::size_t i = 0; i < b.count; ++i)
            table[b.first + i] = b.ops + i;
    return table;
}

inline constexpr std::array<const KindOps*, kMessageKindCount> kKindOps = make_kind_table();

inline const KindOps& ops_of(MessageKind kind) {
    return *kKindOps[static_cast<std::size_t>(kind)];
}

}  // namespace detail
}  // namespace quarn::core::protocol
