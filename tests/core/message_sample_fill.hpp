#pragma once
// The generic filler behind message_samples.hpp; included by the two units that build the samples.

#include <array>
#include <boost/json/parse.hpp>
#include <boost/mp11/algorithm.hpp>
#include <limits>
#include <string>

#include "core/json/codec.hpp"
#include "message_samples.hpp"
#include "message_type_list.hpp"

namespace quarn::core::protocol::testing {

template <class T>
constexpr bool skipped(std::string_view field) {
    for (const json::FieldRule& r : json::record_rules<T>().fields)
        if (r.field == field && r.write == json::Write::Skip) return true;
    return false;
}

template <class T>
void fill(T& v, std::string_view field, int depth);

template <class T>
void fill_record(T& record, int depth) {
    boost::mp11::mp_for_each<json::Members<T>>([&](auto d) {
        using D = decltype(d);
        if constexpr (!skipped<T>(D::name))
            fill(record.*D::pointer, D::name, depth);  // skipped: not on the wire
    });
}

template <class T>
void fill(T& v, std::string_view field, int depth) {
    if constexpr (std::is_same_v<T, bool>) {
        v = true;
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        v = std::numeric_limits<T>::max();
    } else if constexpr (std::is_integral_v<T>) {
        v = std::numeric_limits<T>::min();
    } else if constexpr (std::is_floating_point_v<T>) {
        v = static_cast<T>(0.1);
    } else if constexpr (std::is_same_v<T, std::string>) {
        v = std::string(field) + " \"q\" \\ / \x01 \xC3\xA9";
    } else if constexpr (std::is_same_v<T, SessionId>) {
        v = id_for(field);
    } else if constexpr (std::is_same_v<T, ByteData>) {
        v.bytes = {0, 127, 255};
    } else if constexpr (std::is_same_v<T, json::Value>) {
        v = json::Value(
            boost::json::parse(R"({"seq":1,"type":"request","arguments":{"b":[1,-2,1.5,"s",null,true]}})"));
    } else if constexpr (json::detail::is_optional<T>::value) {
        v.emplace();
        fill(*v, field, depth);
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        v = {0, 127, 255};
    } else if constexpr (json::detail::is_vector<T>::value) {
        fill(v.emplace_back(), field, depth);
    } else if constexpr (json::detail::is_string_map<T>::value) {
        v["KEY"] = "value \"quoted\"";
    } else if constexpr (json::detail::is_box<T>::value) {
        fill(*v, field, depth + 1);
    } else if constexpr (json::DescribedEnum<T>) {
        // The last enumerator: never the default one.
        boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>(
            [&](auto e) { v = decltype(e)::value; });
    } else if constexpr (json::TaggedUnion<T>) {
        // The last alternative at the top, the first below it, so that recursive unions end.
        using V = json::VariantOf<T>;
        constexpr std::size_t n = std::variant_size_v<V>;
        if (depth == 0) {
            fill_record(static_cast<V&>(v).template emplace<n - 1>(), depth + 1);
        } else {
            fill_record(static_cast<V&>(v).template emplace<0>(), depth + 1);
        }
    } else if constexpr (json::DescribedRecord<T>) {
        fill_record(v, depth);
    } else {
        static_assert(sizeof(T) == 0, "no filler for this type");
    }
}

// Appends the filled and default samples of the kinds [First, Last).
template <std::size_t First, std::size_t Last>
void add_samples(std::vector<Message>& filled, std::vector<Message>& defaults) {
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<Last - First>>([&](auto i) {
        using T = boost::mp11::mp_at_c<AllMessageTypes, First + decltype(i)::value>;
        static_assert(static_cast<std::size_t>(T::kind) == First + decltype(i)::value,
                      "type list in kind order");
        T payload{};
        fill_record(payload, 0);
        filled.emplace_back(std::move(payload));
        defaults.emplace_back(T{});
    });
}

}  // namespace quarn::core::protocol::testing
