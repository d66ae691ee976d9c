#pragma once
// Key events of a terminal view as the bytes a program in the terminal reads: xterm's encoding, or
// the kitty keyboard protocol when the program has switched it on. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ui/key_code.hpp"
#include "ui/types.hpp"

namespace quarn::app::input {

using Bytes = std::optional<std::string>;

// Kitty keyboard flags that change what is sent; every other bit is ignored.
inline constexpr std::uint16_t kKittyDisambiguate = 1;
inline constexpr std::uint16_t kKittyReportEvents = 2;
inline constexpr std::uint16_t kKittyAlternateKeys = 4;
inline constexpr std::uint16_t kKittyAllKeysAsEscapes = 8;

// The bytes written to the shell for one key event, or none. `character` is the key's character
// for character keys (Shift applied); `text` what the key typed.
Bytes convert_key_event(ui::KeyCode key, char32_t character, std::string_view text, ui::Modifiers mods,
                        bool application_cursor, std::uint16_t kitty_flags, bool release);

// xterm's bytes for a key-down.
Bytes legacy_key_event(ui::KeyCode key, std::string_view text, ui::Modifiers mods, bool application_cursor);
// Enter, keypad Enter, Tab, Backspace and Escape; none for every other key.
Bytes legacy_special_key(ui::KeyCode key, ui::Modifiers mods);
// CSI n ~ or CSI n ; p ~.
std::string modified_tilde_key(int n, ui::Modifiers mods);
// CSI 1 ; p L when modified, else SS3 L or CSI L.
std::string modified_application_key(char letter, bool ss3, ui::Modifiers mods);
// 1 + Shift 1 + Alt 2 + Control 4, only when one of them is held.
std::optional<int> xterm_modifier_parameter(ui::Modifiers mods);
std::string prefixed_escape(std::string_view bytes);

// The first character of the lower-case mapping of `c`.
char32_t unshifted_codepoint(char32_t c);
// 1 + Shift 1 + Alt 2 + Control 4 + Super 8.
int kitty_modifier_value(ui::Modifiers mods);
std::optional<std::uint32_t> kitty_key_number(ui::KeyCode key, char32_t character);
std::string kitty_tilde_key(int n, int m, bool release);
std::string kitty_letter_key(char letter, bool ss3, int m, bool release);
std::string csi_u(std::uint32_t n, std::optional<char32_t> alternate, int m, bool release);

}  // namespace quarn::app::input
