#pragma once
// The one generic JSON codec of described records: read_value, write_value and debug_value for every
// type that records hold. Only the codec's .cpp files include this header (it pulls in Describe and
// mp11); record headers carry their rules as data (rules.hpp).
//
// Supported shapes: bool, u8..u64, i32, i64, f32, f64, std::string, std::optional, std::vector (bytes as
// the compact list of 0..255), std::map<std::string, V>, Box<T>, described structs (object form; array
// form on read), described enumerations (a string, or {"Name":null} on read), tagged unions deriving
// from std::variant (external or internal tag, or flattened into the enclosing record), and types with
// their own json_read / json_write / json_debug found by argument-dependent lookup.
//
// Build time shapes the design: a record becomes a table of fields at run time (one accessor per member,
// one codec per distinct field type), and the record and union algorithms are ordinary functions in
// codec_support.cpp. Templates only bridge types to those tables.
//
// Reading into a value requires a freshly default-constructed value: fields that are missing keep what
// the default constructor put there.

#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/mp11/list.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/box.hpp"
#include "core/json/number_format.hpp"
#include "core/json/reader.hpp"
#include "core/json/rules.hpp"
#include "core/json/writer.hpp"

namespace quarn::core::json {

// ---- Type-erased machinery (codec_support.cpp) -----------------------------------------------------

// What a struct read expects, for error texts: "struct CursorFromEnd", "struct variant Message::Hello".
struct Expecting {
    std::string_view kind;
    std::string_view owner;
    std::string_view name;
    bool plural_always = false;  // "with 1 elements", as the message form spells it

    std::string text() const;
    std::string with_count(std::size_t fields) const;
};

struct UnionCodec;

// The operations of one value type, shared by every field of that type.
struct TypeCodec {
    bool (*read)(Reader& r, void* value);
    void (*write)(Writer& w, const void* value);
    void (*debug)(std::string& out, const void* value);
    bool (*absent)(const void* value);              // optionals; null for other types
    bool (*empty)(const void* value);               // strings and containers; null otherwise
    const std::string* (*text)(const void* value);  // strings and optional strings (for secrets)
    std::size_t (*byte_count)(const void* value);   // byte lists (content shown by length only)
    const UnionCodec& (*flat)();                    // tagged unions (flattening); null otherwise
};

struct FieldEntry {
    std::string key;        // the JSON key (empty for a flattened field)
    std::string_view name;  // the C++ member, shown in diagnostics
    std::array<std::string_view, 2> aliases;
    Write write;
    Read read;
    bool secret;
    bool flat;
    void (*make_default)(void*);
    void* (*address)(void* record);
    const TypeCodec* codec;

    void* in(void* record) const { return address(record); }
    const void* in(const void* record) const { return address(const_cast<void*>(record)); }
};

struct RecordTable {
    std::string_view name;
    Shape shape = Shape::Struct;
    std::vector<FieldEntry> fields;
    std::size_t wire_count = 0;  // fields that travel (all but skipped ones)
    bool array_form = true;      // records with a flattened field are read from objects only
    // Index of the field that `key` names (its key or an alias), or -1. Writers emit keys in
    // declaration order, so the field at `hint` (the one after the last key found) is tried first.
    int find(std::string_view key, std::size_t hint = 0) const;
};

struct UnionAlternative {
    std::string_view name;
    Shape shape;
    const RecordTable& (*table)();
    void* (*emplace)(void* u);  // makes this alternative current (default-constructed) and returns it
};

struct UnionCodec {
    std::string_view name;
    UnionRules rules;
    std::vector<UnionAlternative> alternatives;
    std::vector<std::string_view> names;  // alternatives' names (external tags)
    std::vector<Shape> shapes;
    std::size_t (*index)(const void* u);
    const void* (*current)(const void* u);  // the alternative held
};

struct EnumTable {
    std::string_view name;
    std::vector<std::string_view> wire;   // wire names
    std::vector<std::string_view> names;  // enumerator names (diagnostics)
    std::vector<std::int64_t> values;
    std::size_t index_of(std::int64_t value) const;
};

bool read_record(Reader& r, void* record, const RecordTable& table, const Expecting& expecting);
// Object form; `ignored_key` is a key to pass over (the tag of an internally tagged union).
bool read_record_object(Reader& r, void* record, const RecordTable& table, std::string_view ignored_key = {});
void write_record(Writer& w, const void* record, const RecordTable& table);
void debug_record(std::string& out, const void* record, const RecordTable& table);

bool read_union(Reader& r, void* u, const UnionCodec& codec);
void write_union(Writer& w, const void* u, const UnionCodec& codec);
void debug_union(std::string& out, const void* u, const UnionCodec& codec);

bool read_enum(Reader& r, const EnumTable& table, std::int64_t& value);

std::string camel_case(std::string_view snake);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);
int find_name(std::span<const std::string_view> names, std::string_view name);
void debug_quoted(std::string& out, std::string_view text);
void debug_secret(std::string& out, std::string_view text);

struct ExternalUnion {
    std::string_view owner;                   // "Message", "TempFileUsage", an enumeration's name
    std::span<const std::string_view> names;  // alternatives in order
    std::span<const Shape> shapes;            // empty: all alternatives are units
    int (*find)(std::string_view) = nullptr;  // faster lookup for long name lists
};
// Reads the tag of an externally tagged value: a bare name (an alternative without data) or an object
// with one member. Returns the alternative's index, or -1 after a fault. When `payload_follows` is
// set, the reader stands before the member's value; read it, then call finish_external.
int begin_external(Reader& r, const ExternalUnion& u, bool& payload_follows);
bool finish_external(Reader& r);

// ---- Traits ---------------------------------------------------------------------------------------

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class V, class C, class A>
struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct is_box : std::false_type {};
template <class T>
struct is_box<Box<T>> : std::true_type {};

template <class... A>
std::variant<A...> variant_of(const std::variant<A...>*);

template <class T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
}
}  // namespace detail

template <class T>
concept CustomJson = requires(Reader& r, Writer& w, std::string& s, T& v, const T& cv) {
    { json_read(r, v) } -> std::same_as<bool>;
    json_write(w, cv);
    json_debug(s, cv);
};
template <class T>
concept DescribedRecord = boost::describe::has_describe_members<T>::value;
template <class T>
concept DescribedEnum = std::is_enum_v<T> && boost::describe::has_describe_enumerators<T>::value;
template <class T>
concept TaggedUnion = requires(const T* p) {
    quarn_json_union(p);
};

template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
template <class U>
using VariantOf = decltype(detail::variant_of(static_cast<const U*>(nullptr)));

template <class T>
constexpr std::string_view type_name() {
    return quarn_type_name(static_cast<const T*>(nullptr));
}

template <class T>
constexpr RecordRules record_rules() {
    if constexpr (requires(const T* p) { quarn_json_record(p); }) {
        return quarn_json_record(static_cast<const T*>(nullptr));
    } else {
        return RecordRules{};
    }
}

// Every rule must name a member: a misspelt rule would otherwise be ignored silently.
template <class T>
constexpr bool rules_name_members() {
    constexpr RecordRules rules = record_rules<T>();
    if constexpr (rules.fields.empty()) {
        return true;
    } else {
        constexpr auto names = []<template <class...> class L, class... D>(L<D...>) {
            return std::array<std::string_view, sizeof...(D)>{std::string_view(D::name)...};
        }(Members<T>{});
        for (const FieldRule& rule : rules.fields) {
            bool found = false;
            for (std::string_view n : names)
                found = found || n == rule.field;
            if (!found) return false;
        }
        return true;
    }
}

// ---- Declarations ---------------------------------------------------------------------------------

template <class T>
bool read_value(Reader& r, T& out);
template <class T>
void write_value(Writer& w, const T& value);
template <class T>
void debug_value(std::string& out, const T& value);

template <class T>
const RecordTable& record_table();
template <class U>
const UnionCodec& union_codec();
template <class E>
const EnumTable& enum_table();

// ---- Type codecs ----------------------------------------------------------------------------------

namespace detail {

template <class F>
bool read_erased(Reader& r, void* p) {
    return read_value(r, *static_cast<F*>(p));
}
template <class F>
void write_erased(Writer& w, const void* p) {
    write_value(w, *static_cast<const F*>(p));
}
template <class F>
void debug_erased(std::string& out, const void* p) {
    debug_value(out, *static_cast<const F*>(p));
}
template <class F>
bool absent_erased(const void* p) {
    return !static_cast<const F*>(p)->has_value();
}
template <class F>
bool empty_erased(const void* p) {
    return static_cast<const F*>(p)->empty();
}
template <class F>
const std::string* text_erased(const void* p) {
    if constexpr (std::is_same_v<F, std::string>) {
        return static_cast<const F*>(p);
    } else {
        const auto& o = *static_cast<const F*>(p);
        return o ? &*o : nullptr;
    }
}

template <class F>
std::size_t byte_count_erased(const void* p) {
    return static_cast<const F*>(p)->size();
}

template <class F>
constexpr TypeCodec make_type_codec() {
    TypeCodec c{&read_erased<F>, &write_erased<F>, &debug_erased<F>, nullptr,
                nullptr,         nullptr,          nullptr,          nullptr};
    if constexpr (is_optional<F>::value) c.absent = &absent_erased<F>;
    if constexpr (std::is_same_v<F, std::string> || is_vector<F>::value || is_string_map<F>::value) {
        c.empty = &empty_erased<F>;
    }
    if constexpr (std::is_same_v<F, std::string> || std::is_same_v<F, std::optional<std::string>>) {
        c.text = &text_erased<F>;
    }
    if constexpr (std::is_same_v<F, std::vector<std::uint8_t>>) c.byte_count = &byte_count_erased<F>;
    if constexpr (TaggedUnion<F>) c.flat = &union_codec<F>;
    return c;
}

template <class F>
inline constexpr TypeCodec kTypeCodec = make_type_codec<F>();

template <class T, auto Member>
void* member_address(void* record) {
    return &(static_cast<T*>(record)->*Member);
}

}  // namespace detail

template <class T>
RecordTable make_record_table() {
    static_assert(rules_name_members<T>(), "a JSON rule names a member that the record does not have");
    static_assert(boost::mp11::mp_size<Members<T>>::value <= 64, "records have at most 64 fields");
    constexpr RecordRules rules = record_rules<T>();
    RecordTable table;
    table.name = type_name<T>();
    table.shape = rules.options.shape;
    boost::mp11::mp_for_each<Members<T>>([&](auto d) {
        using D = decltype(d);
        using F = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;
        const std::string_view name = D::name;
        FieldRule rule{name};
        for (const FieldRule& r : rules.fields)
            if (r.field == name) rule = r;
        constexpr bool optional = detail::is_optional<F>::value;
        FieldEntry e{};
        e.name = name;
        e.aliases = rule.aliases;
        e.secret = rule.is_secret;
        e.flat = rule.is_flat;
        e.make_default = rule.make_default;
        e.address = &detail::member_address<T, D::pointer>;
        e.codec = &detail::kTypeCodec<F>;
        e.write = rule.write != Write::Auto ? rule.write : optional ? Write::OmitAbsent : Write::Always;
        e.read = rule.read != Read::Auto ? rule.read : optional ? Read::Default : Read::Required;
        if (!e.flat) {
            e.key = !rule.json_key.empty()                 ? std::string(rule.json_key)
                    : rules.options.keys == KeyCase::Camel ? camel_case(name)
                                                           : std::string(name);
        }
        table.fields.push_back(std::move(e));
    });
    for (const auto& f : table.fields) {
        if (f.write != Write::Skip) ++table.wire_count;
        if (f.flat) table.array_form = false;
    }
    return table;
}

template <class T>
const RecordTable& record_table() {
    static const RecordTable table = make_record_table<T>();
    return table;
}

namespace detail {

template <class U, std::size_t I>
void* emplace_alternative(void* u) {
    return &static_cast<VariantOf<U>*>(static_cast<U*>(u))->template emplace<I>();
}

template <class U>
std::size_t union_index(const void* u) {
    return static_cast<const VariantOf<U>*>(static_cast<const U*>(u))->index();
}

template <class U>
const void* union_current(const void* u) {
    return std::visit([](const auto& alt) -> const void* { return &alt; },
                      *static_cast<const VariantOf<U>*>(static_cast<const U*>(u)));
}

}  // namespace detail

template <class U>
const UnionCodec& union_codec() {
    static const UnionCodec codec = [] {
        using V = VariantOf<U>;
        UnionCodec c;
        c.name = type_name<U>();
        c.rules = quarn_json_union(static_cast<const U*>(nullptr));
        c.index = &detail::union_index<U>;
        c.current = &detail::union_current<U>;
        boost::mp11::mp_for_each<boost::mp11::mp_iota_c<std::variant_size_v<V>>>([&](auto i) {
            using A = std::variant_alternative_t<decltype(i)::value, V>;
            c.alternatives.push_back(UnionAlternative{type_name<A>(), record_rules<A>().options.shape,
                                                      &record_table<A>,
                                                      &detail::emplace_alternative<U, decltype(i)::value>});
            c.names.push_back(type_name<A>());
            c.shapes.push_back(record_rules<A>().options.shape);
        });
        return c;
    }();
    return codec;
}

template <class E>
const EnumTable& enum_table() {
    static const EnumTable table = [] {
        EnumTable t;
        t.name = type_name<E>();
        boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
            t.names.push_back(decltype(d)::name);
            t.values.push_back(static_cast<std::int64_t>(decltype(d)::value));
        });
        if constexpr (requires(const E* p) { quarn_json_enum_names(p); }) {
            const auto wire = quarn_json_enum_names(static_cast<const E*>(nullptr));
            t.wire.assign(wire.begin(), wire.end());
        } else {
            t.wire = t.names;
        }
        return t;
    }();
    return table;
}

// ---- Values ---------------------------------------------------------------------------------------

template <class T>
bool read_value(Reader& r, T& out) {
    if constexpr (std::is_same_v<T, bool>) {
        return r.read_bool(out);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        std::uint64_t v = 0;
        if (!r.read_unsigned(std::numeric_limits<T>::max(), detail::integer_name<T>(), v)) return false;
        out = static_cast<T>(v);
        return true;
    } else if constexpr (std::is_integral_v<T>) {
        std::int64_t v = 0;
        if (!r.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                           detail::integer_name<T>(), v)) {
            return false;
        }
        out = static_cast<T>(v);
        return true;
    } else if constexpr (std::is_same_v<T, double>) {
        return r.read_double("f64", out);
    } else if constexpr (std::is_same_v<T, float>) {
        return r.read_float("f32", out);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return r.read_string(out);
    } else if constexpr (detail::is_optional<T>::value) {
        if (r.consume_null()) {
            out.reset();
            return true;
        }
        if (r.failed()) return false;
        out.emplace();
        return read_value(r, *out);
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        return r.read_byte_list(out);
    } else if constexpr (detail::is_vector<T>::value) {
        if (!r.begin_array()) return false;
        out.clear();
        for (bool first = true;; first = false) {
            const auto next = r.next_element(first);
            if (next == Reader::Next::Error) return false;
            if (next == Reader::Next::End) return true;
            r.push_index(out.size());
            if (!read_value(r, out.emplace_back())) return false;
            r.pop_path();
        }
    } else if constexpr (detail::is_string_map<T>::value) {
        if (!r.begin_object()) return false;
        out.clear();
        for (bool first = true;; first = false) {
            std::string_view key;
            const auto next = r.next_member(first, key);
            if (next == Reader::Next::Error) return false;
            if (next == Reader::Next::End) return true;
            std::string k(key);
            r.push_key(k);
            typename T::mapped_type v{};
            if (!read_value(r, v)) return false;
            r.pop_path();
            out.insert_or_assign(std::move(k), std::move(v));  // a repeated key keeps its last value
        }
    } else if constexpr (detail::is_box<T>::value) {
        return read_value(r, *out);
    } else if constexpr (CustomJson<T>) {
        return json_read(r, out);
    } else if constexpr (DescribedEnum<T>) {
        std::int64_t v = 0;
        if (!read_enum(r, enum_table<T>(), v)) return false;
        out = static_cast<T>(v);
        return true;
    } else if constexpr (TaggedUnion<T>) {
        return read_union(r, &out, union_codec<T>());
    } else if constexpr (DescribedRecord<T>) {
        if constexpr (record_rules<T>().options.shape == Shape::Transparent) {
            using M = Members<T>;
            static_assert(boost::mp11::mp_size<M>::value == 1, "a transparent record has one field");
            return read_value(r, out.*boost::mp11::mp_front<M>::pointer);
        } else {
            return read_record(r, &out, record_table<T>(), Expecting{"struct", {}, type_name<T>()});
        }
    } else {
        static_assert(sizeof(T) == 0, "no JSON form for this type");
        return false;
    }
}

template <class T>
void write_value(Writer& w, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        w.boolean(value);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        w.unsigned_integer(value);
    } else if constexpr (std::is_integral_v<T>) {
        w.signed_integer(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        w.number(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        w.string(value);
    } else if constexpr (detail::is_optional<T>::value) {
        if (value) {
            write_value(w, *value);
        } else {
            w.null();
        }
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        w.byte_list(value);
    } else if constexpr (detail::is_vector<T>::value) {
        w.begin_array();
        for (const auto& e : value)
            write_value(w, e);
        w.end_array();
    } else if constexpr (detail::is_string_map<T>::value) {
        w.begin_object();
        for (const auto& [k, v] : value) {
            w.key(k);
            write_value(w, v);
        }
        w.end_object();
    } else if constexpr (detail::is_box<T>::value) {
        write_value(w, *value);
    } else if constexpr (CustomJson<T>) {
        json_write(w, value);
    } else if constexpr (DescribedEnum<T>) {
        const EnumTable& t = enum_table<T>();
        w.string(t.wire[t.index_of(static_cast<std::int64_t>(value))]);
    } else if constexpr (TaggedUnion<T>) {
        write_union(w, &value, union_codec<T>());
    } else if constexpr (DescribedRecord<T>) {
        if constexpr (record_rules<T>().options.shape == Shape::Transparent) {
            write_value(w, value.*boost::mp11::mp_front<Members<T>>::pointer);
        } else {
            write_record(w, &value, record_table<T>());
        }
    } else {
        static_assert(sizeof(T) == 0, "no JSON form for this type");
    }
}

template <class T>
void debug_value(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        out += std::to_string(value);
    } else if constexpr (std::is_same_v<T, double>) {
        out += format_double(value);
    } else if constexpr (std::is_same_v<T, float>) {
        out += format_float(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        debug_quoted(out, value);
    } else if constexpr (detail::is_optional<T>::value) {
        if (value) {
            debug_value(out, *value);
        } else {
            out += "null";
        }
    } else if constexpr (detail::is_vector<T>::value) {
        out += '[';
        bool first = true;
        for (const auto& e : value) {
            if (!first) out += ", ";
            first = false;
            debug_value(out, e);
        }
        out += ']';
    } else if constexpr (detail::is_string_map<T>::value) {
        out += '{';
        bool first = true;
        for (const auto& [k, v] : value) {
            if (!first) out += ", ";
            first = false;
            debug_quoted(out, k);
            out += ": ";
            debug_value(out, v);
        }
        out += '}';
    } else if constexpr (detail::is_box<T>::value) {
        debug_value(out, *value);
    } else if constexpr (CustomJson<T>) {
        json_debug(out, value);
    } else if constexpr (DescribedEnum<T>) {
        const EnumTable& t = enum_table<T>();
        out += t.names[t.index_of(static_cast<std::int64_t>(value))];
    } else if constexpr (TaggedUnion<T>) {
        debug_union(out, &value, union_codec<T>());
    } else if constexpr (DescribedRecord<T>) {
        if constexpr (record_rules<T>().options.shape == Shape::Transparent) {
            debug_value(out, value.*boost::mp11::mp_front<Members<T>>::pointer);
        } else {
            debug_record(out, &value, record_table<T>());
        }
    } else {
        static_assert(sizeof(T) == 0, "no diagnostic form for this type");
    }
}

}  // namespace quarn::core::json
