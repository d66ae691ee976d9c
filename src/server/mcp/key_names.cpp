#include "server/mcp/key_names.hpp"

#include <array>
#include <utility>

namespace quarn::server::mcp {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kNamedKeys{{
    {"Enter", "\r"},
    {"Return", "\r"},
    {"Tab", "\t"},
    {"Esc", "\x1b"},
    {"Escape", "\x1b"},
    {"Backspace", "\x7f"},
    {"Up", "\x1b[A"},
    {"Down", "\x1b[B"},
    {"Right", "\x1b[C"},
    {"Left", "\x1b[D"},
    {"Home", "\x1b[H"},
    {"End", "\x1b[F"},
    {"PgUp", "\x1b[5~"},
    {"PgDn", "\x1b[6~"},
}};

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::optional<std::string> key_name_to_bytes(std::string_view name) {
    for (const auto& [key, bytes] : kNamedKeys) {
        if (key == name) return std::string(bytes);
    }
    const std::size_t plus = name.find('+');
    if (plus == std::string_view::npos) return std::nullopt;
    const std::string_view prefix = name.substr(0, plus);
    const std::string_view rest = name.substr(plus + 1);
    if (prefix.size() != 4 || rest.size() != 1) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) {
        if (ascii_lower(prefix[i]) != "ctrl"[i]) return std::nullopt;
    }
    const char letter = ascii_lower(rest[0]);
    if (letter < 'a' || letter > 'z') return std::nullopt;
    return std::string(1, static_cast<char>(letter - 0x60));
}

}  // namespace quarn::server::mcp
