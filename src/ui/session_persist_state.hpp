#pragma once
// Per-session UI state: dotted string keys ("left_panel.visible") to JSON values, saved by the
// components' save_state and written as one JSON file per terminal session.

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace quarn::ui {

class SessionPersistState {
public:
    std::map<std::string, boost::json::value, std::less<>> data;  // keys sorted

    // nullptr for a missing key.
    const boost::json::value* get(std::string_view key) const;
    void set(std::string key, boost::json::value value);
    // Typed reads: none for a missing key or a value of another JSON type.
    std::optional<std::string> get_str(std::string_view key) const;
    std::optional<std::uint64_t> get_u64(std::string_view key) const;  // whole numbers 0 … 2^64-1
    std::optional<bool> get_bool(std::string_view key) const;

    // {"data": {...}}
    boost::json::value to_json() const;
    std::string to_pretty_json() const;
    static quarn::expected<SessionPersistState, std::string> from_json(const boost::json::value& json);
    static quarn::expected<SessionPersistState, std::string> parse(std::string_view text);

    friend bool operator==(const SessionPersistState&, const SessionPersistState&) = default;
};

// Indented JSON text (two spaces per level), the form the session files are written in.
std::string to_pretty_json(const boost::json::value& value);

}  // namespace quarn::ui
