#pragma once
// The JSON rules of a record, kept as data beside the record's definition. A record is a plain struct
// described with QUARN_DESCRIBE (its members, in declaration order, and its name); QUARN_JSON_RECORD
// adds the rules of the fields that differ from the defaults:
//
//   - an optional field is left out when absent and reads as absent when missing (also from a short
//     array form);
//   - every other field is always written and required on read.
//
// Example:
//   struct FsWatchFileContent { std::string path; std::uint64_t max_size = 1048576; };
//   QUARN_DESCRIBE(FsWatchFileContent, (path, max_size))
//   QUARN_JSON_RECORD(FsWatchFileContent, json::plain, json::defaulted("max_size"))
//
// "Default" takes the value that a default-constructed record holds (the member initializer), or the
// value that a default_by() function makes at read time. Enumerations without data are described
// with QUARN_DESCRIBE_ENUM and take their enumerator names as wire names unless QUARN_JSON_ENUM_NAMES
// gives others. Tagged unions derive from std::variant and name their tags with QUARN_JSON_UNION.
//
// This header is light on purpose: record headers include it; only the codec's own .cpp files include
// codec.hpp, which holds the templates.

#include <array>
#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <cstdint>
#include <span>
#include <string_view>

namespace quarn::core::json {

// How a field is written.
enum class Write : std::uint8_t {
    Auto,        // optional: OmitAbsent; otherwise Always
    Always,      // the key is always written (an absent optional as null)
    OmitAbsent,  // an optional whose key is left out when it is absent
    OmitEmpty,   // a list, map or string whose key is left out when it is empty
    Skip,        // never on the wire (the value is only held in memory and shown in diagnostics)
};

// What reading does when the key is missing.
enum class Read : std::uint8_t {
    Auto,      // optional: Default (absent); otherwise Required
    Required,  // "missing field" error; also when a short array form leaves it out
    Optional,  // absent in the object form, but a short array form must still hold it
    Default,   // the default value, in the object form and at the end of a short array form
};

struct FieldRule {
    std::string_view field;  // the C++ member
    Write write = Write::Auto;
    Read read = Read::Auto;
    std::string_view json_key = {};                // the key, when it differs from the member name
    std::array<std::string_view, 2> aliases = {};  // other keys accepted on read
    bool is_secret = false;                        // diagnostics show only the first 8 characters
    bool is_flat = false;  // a tagged union whose tag and fields sit in the enclosing object
    void (*make_default)(void* field) = nullptr;  // computes the default at read time

    constexpr FieldRule key(std::string_view k) const {
        FieldRule r = *this;
        r.json_key = k;
        return r;
    }
    constexpr FieldRule alias(std::string_view a) const {
        FieldRule r = *this;
        (r.aliases[0].empty() ? r.aliases[0] : r.aliases[1]) = a;
        return r;
    }
    constexpr FieldRule secret() const {
        FieldRule r = *this;
        r.is_secret = true;
        return r;
    }
    constexpr FieldRule default_by(void (*fn)(void*)) const {
        FieldRule r = *this;
        r.make_default = fn;
        return r;
    }
};

// Rule makers for the common cases.
constexpr FieldRule field(std::string_view f) {
    return FieldRule{f};
}
constexpr FieldRule defaulted(std::string_view f) {
    return FieldRule{f, Write::Always, Read::Default};
}
constexpr FieldRule null_absent(std::string_view f) {
    return FieldRule{f, Write::Always, Read::Optional};
}
constexpr FieldRule omit_empty(std::string_view f) {
    return FieldRule{f, Write::OmitEmpty, Read::Default};
}
constexpr FieldRule skip(std::string_view f) {
    return FieldRule{f, Write::Skip, Read::Default};
}
constexpr FieldRule flatten(std::string_view f) {
    FieldRule r{f, Write::Always, Read::Required};
    r.is_flat = true;
    return r;
}

enum class KeyCase : std::uint8_t { AsIs, Camel };

enum class Shape : std::uint8_t {
    Struct,       // an object (or, on read, an array of the field values)
    Unit,         // a union alternative without data: written as its bare name
    Newtype,      // a union alternative whose payload is the record itself
    Transparent,  // a record of one field, written as that field's value
};

struct RecordOptions {
    KeyCase keys = KeyCase::AsIs;
    Shape shape = Shape::Struct;
};
inline constexpr RecordOptions plain{};
inline constexpr RecordOptions camel_keys{KeyCase::Camel, Shape::Struct};
inline constexpr RecordOptions unit{KeyCase::AsIs, Shape::Unit};
inline constexpr RecordOptions newtype{KeyCase::AsIs, Shape::Newtype};
inline constexpr RecordOptions transparent{KeyCase::AsIs, Shape::Transparent};

struct RecordRules {
    RecordOptions options;
    std::span<const FieldRule> fields;
};

enum class Tagging : std::uint8_t {
    External,  // {"Name": payload}, or the bare name of an alternative without data
    Internal,  // {"<tag key>": "<tag>", fields...}, or [tag, fields...] on read
};

struct UnionRules {
    Tagging tagging;
    std::string_view tag_key;                // Internal only
    std::span<const std::string_view> tags;  // Internal: one per alternative; External: empty (names)
};

}  // namespace quarn::core::json

// Describes a record: its members for the codec and diagnostics, and its name.
#define QUARN_DESCRIBE(Type, Members)                           \
    BOOST_DESCRIBE_STRUCT(Type, (), Members)                    \
    constexpr ::std::string_view quarn_type_name(const Type*) { \
        return #Type;                                           \
    }

// As QUARN_DESCRIBE, under another name (union alternatives named after their variant: "Git").
#define QUARN_DESCRIBE_AS(Type, Name, Members)                  \
    BOOST_DESCRIBE_STRUCT(Type, (), Members)                    \
    constexpr ::std::string_view quarn_type_name(const Type*) { \
        return Name;                                            \
    }

// The record's options and the rules of the fields that differ from the defaults.
#define QUARN_JSON_RECORD(Type, Options, ...)                                                            \
    inline constexpr ::quarn::core::json::FieldRule quarn_json_fields_##Type[] = {                       \
        ::quarn::core::json::FieldRule{} __VA_OPT__(, ) __VA_ARGS__};                                    \
    constexpr ::quarn::core::json::RecordRules quarn_json_record(const Type*) {                          \
        return {Options,                                                                                 \
                ::std::span<const ::quarn::core::json::FieldRule>(quarn_json_fields_##Type).subspan(1)}; \
    }

// An enumeration without data.
#define QUARN_DESCRIBE_ENUM(Type, ...)                          \
    BOOST_DESCRIBE_ENUM(Type, __VA_ARGS__)                      \
    constexpr ::std::string_view quarn_type_name(const Type*) { \
        return #Type;                                           \
    }

// Wire names of an enumeration, one per enumerator in declaration order.
#define QUARN_JSON_ENUM_NAMES(Type, ...)                                                 \
    inline constexpr ::std::string_view quarn_json_names_##Type[] = {__VA_ARGS__};       \
    constexpr ::std::span<const ::std::string_view> quarn_json_enum_names(const Type*) { \
        return quarn_json_names_##Type;                                                  \
    }

// A tagged union (a struct deriving from std::variant). Internal tagging lists one tag per
// alternative; external tagging uses the alternatives' names.
#define QUARN_JSON_UNION(Type, Name, Tagging, TagKey, ...)                                                  \
    inline constexpr ::std::string_view quarn_json_tags_##Type[] = {"" __VA_OPT__(, ) __VA_ARGS__};         \
    constexpr ::std::string_view quarn_type_name(const Type*) {                                             \
        return Name;                                                                                        \
    }                                                                                                       \
    constexpr ::quarn::core::json::UnionRules quarn_json_union(const Type*) {                               \
        return {Tagging, TagKey, ::std::span<const ::std::string_view>(quarn_json_tags_##Type).subspan(1)}; \
    }
