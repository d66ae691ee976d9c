#pragma once
// make_ops<T>(): the operations of one payload type over the generic record codec, and
// make_group_ops<G>(): the table of one group. Only the codec_*.cpp units include this header.

#include <optional>
#include <type_traits>
#include <utility>

#include "core/json/codec.hpp"
#include "core/protocol/kind_ops.hpp"

namespace quarn::core::protocol {

#define QUARN_MESSAGE_KIND(name, group, route, admission, session) struct name;
#include "core/protocol/message_kinds.inc"
#undef QUARN_MESSAGE_KIND

namespace detail {

template <MessageKind K>
struct PayloadOf;
#define QUARN_MESSAGE_KIND(name, group, route, admission, session) \
    template <>                                                    \
    struct PayloadOf<MessageKind::name> {                          \
        using type = name;                                         \
    };
#include "core/protocol/message_kinds.inc"
#undef QUARN_MESSAGE_KIND

template <class T>
void destroy_payload(void* p) noexcept {
    delete static_cast<T*>(p);
}

template <class T>
void* clone_payload(const void* p) {
    return p ? new T(*static_cast<const T*>(p)) : nullptr;
}

template <class T>
bool equal_payload(const void* a, const void* b) {
    if (!a || !b) return a == b;
    return *static_cast<const T*>(a) == *static_cast<const T*>(b);
}

template <class T>
bool read_payload(json::Reader& r, Message& out) {
    T value{};
    constexpr bool newtype = json::record_rules<T>().options.shape == json::Shape::Newtype;
    const json::Expecting expecting =
        newtype ? json::Expecting{"struct", {}, json::type_name<T>()}
                : json::Expecting{"struct variant", "Message", json::type_name<T>(), true};
    if (!json::read_record(r, &value, json::record_table<T>(), expecting)) return false;
    out = Message(std::move(value));
    return true;
}

template <class T>
void write_payload(json::Writer& w, const void* p) {
    json::write_record(w, p, json::record_table<T>());
}

template <class T>
void debug_payload(std::string& out, const void* p) {
    json::debug_record(out, p, json::record_table<T>());
}

template <class T>
const SessionId* session_field(const void* p) {
    if constexpr (requires { T::session_id; }) {
        const auto& field = static_cast<const T*>(p)->session_id;
        using F = std::remove_cvref_t<decltype(field)>;
        if constexpr (std::is_same_v<F, SessionId>) {
            return &field;
        } else if constexpr (std::is_same_v<F, std::optional<SessionId>>) {
            return field ? &*field : nullptr;
        } else {
            return nullptr;
        }
    } else {
        return nullptr;
    }
}

template <class T>
constexpr KindOps make_ops() {
    constexpr json::Shape shape = json::record_rules<T>().options.shape;
    static_assert(shape != json::Shape::Unit || std::is_empty_v<T>,
                  "a kind without fields is an empty struct");
    static_assert(shape == json::Shape::Unit || !std::is_empty_v<T>, "an empty payload must be a unit kind");
    return KindOps{T::kind,
                   shape,
                   &destroy_payload<T>,
                   &clone_payload<T>,
                   &equal_payload<T>,
                   &read_payload<T>,
                   &write_payload<T>,
                   &debug_payload<T>,
                   &session_field<T>};
}

template <MessageGroup G, std::size_t I>
constexpr void add_group_ops(GroupOps<G>& table, std::size_t& next) {
    constexpr auto kind = static_cast<MessageKind>(I);
    if constexpr (facts_of(kind).group == G) {
        using T = typename PayloadOf<kind>::type;
        static_assert(T::kind == kind, "a payload names its own kind");
        table[next++] = make_ops<T>();
    }
}

// The operations of every kind of the group, in declaration order (the group's headers must be
// included).
template <MessageGroup G>
constexpr GroupOps<G> make_group_ops() {
    GroupOps<G> table{};
    std::size_t next = 0;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (add_group_ops<G, I>(table, next), ...);
    }
    (std::make_index_sequence<kMessageKindCount>{});
    return table;
}

}  // namespace detail
}  // namespace quarn::core::protocol
