#pragma once
// MessageKind: the variants of Message in their fixed declaration order, and what each kind is: its
// name, its feature group, the server's route for it, the connections that may send it, and where the
// session it concerns comes from. All of it comes from the rows of message_kinds.inc.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarn::core::protocol {

enum class MessageKind : std::uint8_t {
#define QUARN_MESSAGE_KIND(name, group, route, admission, session) name,
#include "core/protocol/message_kinds.inc"
#undef QUARN_MESSAGE_KIND
};

inline constexpr std::size_t kMessageKindCount = 0
#define QUARN_MESSAGE_KIND(name, group, route, admission, session) +1
#include "core/protocol/message_kinds.inc"
#undef QUARN_MESSAGE_KIND
    ;

// The feature area of a kind: the header that declares its payload and the codec table that holds its
// operations.
#define QUARN_MESSAGE_GROUPS(X) \
    X(Handshake)                \
    X(Session) X(Workspace) X(Ai) X(Git) X(GitBranch) X(File) X(Debug) X(Relay) X(Stream) X(Screen)
enum class MessageGroup : std::uint8_t {
#define QUARN_GROUP_ENUMERATOR(group) group,
    QUARN_MESSAGE_GROUPS(QUARN_GROUP_ENUMERATOR)
#undef QUARN_GROUP_ENUMERATOR
};

// How many kinds a group has.
constexpr std::size_t group_size(MessageGroup group);

// Where the server hands a kind that a client sent.
enum class MessageRoute : std::uint8_t {
    Sessions,
    Git,
    Files,
    DebugTools,
    Simulators,
    Screens,
    Voice,
    AiConversations,
    RelayAdmin,
    ReverseProxies,
    Translation,
    Ping,
    Ignored,    // handshake messages arriving late, and ServerInfo: no reply
    Unhandled,  // the server's own replies and notifications, and requests answered before dispatch
};

// The connections that may send a kind. Primary (and RelayPrimary) connections take every kind that
// neither terminal nor request connections take.
enum class Admission : std::uint8_t { Primary, Terminal, Request, PrimaryDebug, TerminalDebug };

// Where the session that a message concerns comes from.
enum class SessionSource : std::uint8_t { None, Field, Target, Attention, Completion };

struct KindFacts {
    std::string_view name;  // as the JSON text form spells it ("HelloAck")
    MessageGroup group;
    MessageRoute route;
    Admission admission;
    SessionSource session;
};

inline constexpr std::array<KindFacts, kMessageKindCount> kKindFacts = {{
#define QUARN_MESSAGE_KIND(name, group, route, admission, session) \
    {#name, MessageGroup::group, MessageRoute::route, Admission::admission, SessionSource::session},
#include "core/protocol/message_kinds.inc"
#undef QUARN_MESSAGE_KIND
}};

constexpr const KindFacts& facts_of(MessageKind kind) {
    return kKindFacts[static_cast<std::size_t>(kind)];
}

// The variant's name as the JSON text form spells it ("HelloAck").
constexpr std::string_view message_kind_name(MessageKind kind) {
    return facts_of(kind).name;
}

constexpr MessageRoute route_of(MessageKind kind) {
    return facts_of(kind).route;
}

constexpr std::size_t group_size(MessageGroup group) {
    std::size_t n = 0;
    for (const auto& facts : kKindFacts)
        n += facts.group == group;
    return n;
}

}  // namespace quarn::core::protocol
