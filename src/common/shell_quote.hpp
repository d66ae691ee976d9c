#pragma once
// Text typed into a shell on the user's behalf, and the characters that make a name unsafe to type or
// to show: control characters act on the shell's line even inside quotes (CR runs it, ^U erases it,
// ESC [ 2 0 1 ~ ends a bracketed paste), and bidirectional overrides make a name read as another.

#include <optional>
#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace quarn::common {

// For use between single quotes in sh, bash and zsh: every ' becomes '\''.
std::string shell_single_quote(std::string_view text);

// The first control character (C0, DEL or C1) of UTF-8 text; malformed bytes are not characters.
std::optional<char32_t> find_control_character(std::string_view text);
// The first control character or bidirectional embedding, override or isolate (U+202A-U+202E,
// U+2066-U+2069): what no file or session name may hold.
std::optional<char32_t> find_unsafe_name_character(std::string_view text);
// Why a name holding `c` is refused: "it holds the control character U+000D", "it holds the
// bidirectional control U+202E".
std::string unsafe_character_reason(char32_t c);
// The text for error messages and logs: each unsafe name character written as \u{XX}, malformed
// UTF-8 as U+FFFD.
std::string escape_unsafe_characters(std::string_view text);

// A path to type into a shell: in single quotes (' as '\''). Refused, with a sentence naming the
// character, when it holds a control character.
quarn::expected<std::string, std::string> shell_quoted_path(std::string_view path);

// A path typed into an interactive shell so that it arrives as one word: in single quotes (' as '\''),
// or, when it holds a control character (which acts on the line even inside quotes: a line feed ends
// it, a tab completes), in the $'...' form of bash and zsh with each control byte, ' and \ escaped
// (\n, \t, \xHH).
std::string shell_typed_path(std::string_view path);

}  // namespace quarn::common
