/*
 * Turns text keys into the words of the current language. t reads the language byte, asks that
 * language's table through kTables, then the English table, and at last hands back a retained copy
 * of the key; the t_fmt functions fill markers into what t returns. The names, the codes and
 * kTables are arrays in Locale number order, so a new language needs its place in each of them.
 * The language byte may hold any number, and it is checked when it is read, not when it is stored.
 */
#include "app/i18n/i18n.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

#include "app/i18n/tables.hpp"

namespace quarn::app::i18n {

const std::array<std::string_view, kLocaleCount> kLocaleNames = {
    "中文",       "繁體中文",   "English",   "한국어",        "日本語",           "Deutsch",
    "Français",   "Español",    "Português", "Nederlands",    "Русский",          "Polski",
    "Українська", "Tiếng Việt", "ไทย",       "Bahasa Melayu", "Bahasa Indonesia", "العربية",
};

namespace {

constexpr std::array<std::string_view, kLocaleCount> kLocaleCodes = {
    "ZhCn", "ZhTw", "En", "Ko", "Ja", "De", "Fr", "Es", "Pt",
    "Nl",   "Ru",   "Pl", "Uk", "Vi", "Th", "Ms", "Id", "Ar",
};

// Relaxed order is enough for this byte: no other data is published through it, and a lookup
// during a change sees either the old or the new language.
std::atomic<std::uint8_t> g_current_locale{static_cast<std::uint8_t>(Locale::En)};

struct Table {
    std::optional<std::string_view> (*translate)(std::string_view);
    std::span<const TableEntry> (*entries)();
};

// Indexed by Locale number.
constexpr std::array<Table, kLocaleCount> kTables = {{
    {zh_cn::translate, zh_cn::entries},
    {zh_tw::translate, zh_tw::entries},
    {en::translate, en::entries},
    {ko::translate, ko::entries},
    {ja::translate, ja::entries},
    {de::translate, de::entries},
    {fr::translate, fr::entries},
    {es::translate, es::entries},
    {pt::translate, pt::entries},
    {nl::translate, nl::entries},
    {ru::translate, ru::entries},
    {pl::translate, pl::entries},
    {uk::translate, uk::entries},
    {vi::translate, vi::entries},
    {th::translate, th::entries},
    {ms::translate, ms::entries},
    {id::translate, id::entries},
    {ar::translate, ar::entries},
}};

// A key that no table holds comes back as itself; one retained copy per distinct key.
std::string_view retained_key(std::string_view key) {
    static std::mutex mutex;
    // The transparent comparison lets find take the view as it is; a std::string is built just for
    // a key not seen before. A set's nodes do not move when it grows and nothing is erased, so
    // views handed out earlier stay valid.
    static std::set<std::string, std::less<>> keys;
    std::lock_guard lock(mutex);
    auto it = keys.find(key);
    if (it == keys.end()) it = keys.emplace(key).first;
    return *it;
}

}  // namespace

std::string_view locale_code(Locale locale) {
    auto index = static_cast<std::size_t>(locale);
    // An enum can carry a number outside its list, so the index is checked before the array is
    // read.
    return index < kLocaleCount ? kLocaleCodes[index] : kLocaleCodes[static_cast<std::size_t>(Locale::En)];
}

std::optional<Locale> locale_from_code(std::string_view code) {
    for (std::size_t i = 0; i < kLocaleCount; ++i) {
        if (kLocaleCodes[i] == code) return static_cast<Locale>(i);
    }
    return std::nullopt;
}

Locale locale_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kLocaleCount; ++i) {
        if (kLocaleNames[i] == name) return static_cast<Locale>(i);
    }
    return Locale::En;
}

Locale current_locale() {
    auto value = g_current_locale.load(std::memory_order_relaxed);
    // This check also covers raw bytes stored by set_current_locale_value, and t relies on it when
    // it indexes kTables without a check of its own.
    return value < kLocaleCount ? static_cast<Locale>(value) : Locale::En;
}

void set_current_locale(Locale locale) {
    g_current_locale.store(static_cast<std::uint8_t>(locale), std::memory_order_relaxed);
}

void set_current_locale_value(std::uint8_t value) {
    g_current_locale.store(value, std::memory_order_relaxed);
}

std::string_view t(std::string_view key) {
    Locale locale = current_locale();
    if (locale != Locale::En) {
        if (auto text = kTables[static_cast<std::size_t>(locale)].translate(key)) return *text;
    }
    if (auto text = en::translate(key)) return *text;
    return retained_key(key);
}

std::optional<std::string_view> find_entry(std::span<const TableEntry> entries,
                                           std::span<const std::uint16_t> starts, std::string_view key) {
    // `starts` needs one closing element after the longest key length, since the range of length n
    // ends at starts[n + 1]. With starts {0, 0, 2, 5}, a key of 2 bytes is searched in entries 2
    // to 4, and one of 3 bytes is turned away here.
    if (key.size() + 1 >= starts.size()) return std::nullopt;
    std::size_t low = starts[key.size()];
    std::size_t high = starts[key.size() + 1];
    while (low < high) {
        std::size_t mid = low + (high - low) / 2;
        // Entries in this range have the key's length, so one size serves both sides. memcmp
        // compares unsigned bytes, and the entries must be sorted in that same order.
        int order = std::memcmp(entries[mid].key.data(), key.data(), key.size());
        if (order == 0) return entries[mid].text;
        if (order < 0) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return std::nullopt;
}

std::span<const TableEntry> table_entries(Locale locale) {
    auto index = static_cast<std::size_t>(locale);
    return kTables[index < kLocaleCount ? index : static_cast<std::size_t>(Locale::En)].entries();
}

std::string replace_marker(std::string_view text, std::string_view marker, std::string_view value) {
    std::string out;
    out.reserve(text.size() + value.size());
    std::size_t pos = 0;
    while (true) {
        std::size_t found = text.find(marker, pos);
        // An empty marker would be found at the same place forever; the loop ends instead and the
        // text comes back unchanged.
        if (found == std::string_view::npos || marker.empty()) break;
        out.append(text.substr(pos, found - pos));
        out.append(value);
        pos = found + marker.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::string t_fmt1(std::string_view key, std::string_view value) {
    return replace_marker(t(key), "{0}", value);
}

std::string t_fmt2(std::string_view key, std::string_view first, std::string_view second) {
    // The passes run one after the other: for "Request {0} failed: {1}" with "7" and "timeout" the
    // inner one gives "Request 7 failed: {1}", the outer one "Request 7 failed: timeout".
    return replace_marker(replace_marker(t(key), "{0}", first), "{1}", second);
}

}  // namespace quarn::app::i18n
