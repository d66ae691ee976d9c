#pragma once
// The application's user-visible texts: one constant table per interface language, looked up by
// dotted key ("status.connected") in the current language with English as the fallback.
//
// The current language is one process-wide byte: start-up stores the configured one, the settings
// dialog and the language command change it. Lookups read it once per call and may run on any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::app::i18n {

// The numbers are fixed: the current-language byte holds them.
enum class Locale : std::uint8_t {
    ZhCn = 0,
    ZhTw = 1,
    En = 2,
    Ko = 3,
    Ja = 4,
    De = 5,
    Fr = 6,
    Es = 7,
    Pt = 8,
    Nl = 9,
    Ru = 10,
    Pl = 11,
    Uk = 12,
    Vi = 13,
    Th = 14,
    Ms = 15,
    Id = 16,
    Ar = 17,
};
inline constexpr std::size_t kLocaleCount = 18;

// Native display names, indexed by Locale number (the order of the settings' language list).
extern const std::array<std::string_view, kLocaleCount> kLocaleNames;

// The variant name ("ZhCn", "En"), as the configuration file spells it.
std::string_view locale_code(Locale locale);
// The Locale whose variant name is `code` exactly, or none.
std::optional<Locale> locale_from_code(std::string_view code);

// The Locale whose native display name equals `name` byte for byte; En when none does.
Locale locale_from_name(std::string_view name);

Locale current_locale();
void set_current_locale(Locale locale);
// The raw byte, for callers that stored a number; values above 17 count as En.
void set_current_locale_value(std::uint8_t value);

// The text of `key` in the current language, else in English, else the key itself. The view stays
// valid for the rest of the process; a hit allocates nothing.
std::string_view t(std::string_view key);
// t(key) with every "{0}" replaced by `value` (inserted text is not searched again).
std::string t_fmt1(std::string_view key, std::string_view value);
// t(key) with every "{0}" replaced by `first`, then every "{1}" of that result by `second`.
std::string t_fmt2(std::string_view key, std::string_view first, std::string_view second);

// Replaces every `marker` of `text` by `value`, left to right without overlap.
std::string replace_marker(std::string_view text, std::string_view marker, std::string_view value);

namespace en {
// The English table: the full key set.
std::optional<std::string_view> translate(std::string_view key);
}  // namespace en

}  // namespace quarn::app::i18n
