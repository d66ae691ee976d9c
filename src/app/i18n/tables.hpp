#pragma once
// The constant text tables, one module per language. Their sources are generated at build time from
// po/app (cmake/i18n_tables.py); only t, the checker and the benchmark use this header.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "app/i18n/i18n.hpp"

namespace quarn::app::i18n {

struct TableEntry {
    std::string_view key;
    std::string_view text;
};

// Looks `key` up in entries sorted by (length, bytes): `starts[n]` is the first entry whose key is at
// least n bytes long, so the lengths need no comparison and the bytes are halved within one length.
std::optional<std::string_view> find_entry(std::span<const TableEntry> entries,
                                           std::span<const std::uint16_t> starts, std::string_view key);

// The entries of one language's table, in search order.
std::span<const TableEntry> table_entries(Locale locale);

#define QUARN_I18N_TABLE(module)                                     \
    namespace module {                                               \
    std::span<const TableEntry> entries();                           \
    std::optional<std::string_view> translate(std::string_view key); \
    }
QUARN_I18N_TABLE(zh_cn)
QUARN_I18N_TABLE(zh_tw)
QUARN_I18N_TABLE(ko)
QUARN_I18N_TABLE(ja)
QUARN_I18N_TABLE(de)
QUARN_I18N_TABLE(fr)
QUARN_I18N_TABLE(es)
QUARN_I18N_TABLE(pt)
QUARN_I18N_TABLE(nl)
QUARN_I18N_TABLE(ru)
QUARN_I18N_TABLE(pl)
QUARN_I18N_TABLE(uk)
QUARN_I18N_TABLE(vi)
QUARN_I18N_TABLE(th)
QUARN_I18N_TABLE(ms)
QUARN_I18N_TABLE(id)
QUARN_I18N_TABLE(ar)
#undef QUARN_I18N_TABLE

namespace en {
std::span<const TableEntry> entries();
}

}  // namespace quarn::app::i18n
