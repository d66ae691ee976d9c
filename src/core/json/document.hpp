#pragma once
// Whole JSON documents of one record type: the entry point for typed JSON outside the protocol
// (configuration files, IPC, the control socket). Include it from .cpp files only (it pulls in the
// codec templates); the record's rules live beside the record.
//
//   auto config = json::read_document<ServerConfig>(text, {.track_path = true});
//   if (!config) log(config.error().message() + " (" + config.error().path + ")");
//   std::string file = *json::write_document(*config, json::Style::Pretty);

#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "core/json/codec.hpp"

namespace quarn::core::json {

// Reads one value of T; only whitespace may follow it ("trailing characters" otherwise).
template <class T>
quarn::expected<T, Error> read_document(std::string_view text, ReadOptions options = {}) {
    Reader r(text, options);
    T value{};
    if (read_value(r, value) && !r.at_end()) r.fail_here("trailing characters");
    if (r.failed()) return quarn::unexpected(r.error());
    return value;
}

// Writes one value of T; fails (with the writer's description) only for strings that are not UTF-8.
template <class T>
quarn::expected<std::string, std::string> write_document(const T& value, Style style = Style::Compact) {
    std::string out;
    Writer w(out, style);
    write_value(w, value);
    if (w.failed()) return quarn::unexpected(w.error());
    return out;
}

}  // namespace quarn::core::json
