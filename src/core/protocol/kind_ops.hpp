#pragma once
// The per-kind operations behind Message. Each codec_*.cpp unit defines the table of one group
// (kGitOps), its kinds in declaration order; message.cpp and routing.cpp look kinds up in kKindOps.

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

template <MessageGroup G>
using GroupOps = std::array<KindOps, group_size(G)>;

#define QUARN_GROUP_TABLE(group) extern const GroupOps<MessageGroup::group> k##group##Ops;
QUARN_MESSAGE_GROUPS(QUARN_GROUP_TABLE)
#undef QUARN_GROUP_TABLE

// A kind's place in its group's table.
constexpr std::size_t rank_in_group(std::size_t index) {
    std::size_t rank = 0;
    for (std::size_t i = 0; i < index; ++i)
        rank += kKindFacts[i].group == kKindFacts[index].group;
    return rank;
}

constexpr const KindOps* group_entry(MessageGroup group, std::size_t rank) {
    switch (group) {
#define QUARN_GROUP_ENTRY(g) \
    case MessageGroup::g:    \
        return &k##g##Ops[rank];
        QUARN_MESSAGE_GROUPS(QUARN_GROUP_ENTRY)
#undef QUARN_GROUP_ENTRY
    }
    return nullptr;
}

constexpr std::array<const KindOps*, kMessageKindCount> make_kind_table() {
    std::array<const KindOps*, kMessageKindCount> table{};
    for (std::size_t i = 0; i < kMessageKindCount; ++i)
        table[i] = group_entry(kKindFacts[i].group, rank_in_group(i));
    return table;
}

inline constexpr std::array<const KindOps*, kMessageKindCount> kKindOps = make_kind_table();

inline const KindOps& ops_of(MessageKind kind) {
    return *kKindOps[static_cast<std::size_t>(kind)];
}

}  // namespace detail
}  // namespace quarn::core::protocol
