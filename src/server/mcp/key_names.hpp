#pragma once
// The named keys an agent may send to a terminal: a fixed table of editing and cursor keys, and
// Ctrl with one ASCII letter. Bytes are sent as they are, whatever cursor-key mode the program set.

#include <optional>
#include <string>
#include <string_view>

namespace quarn::server::mcp {

// The bytes of one named key ("Enter", "PgDn", "Ctrl+C", ...), or nothing for a name not known. Names
// are matched exactly, letter case included, except for the "ctrl" prefix.
std::optional<std::string> key_name_to_bytes(std::string_view name);

}  // namespace quarn::server::mcp
