#pragma once
// Validation of an uploaded addon package: a zip whose top level holds a ".json" manifest and a ".js"
// source of the same file stem. Entries are read with a bound, so a small archive cannot inflate into
// unbounded memory.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "core/expected.hpp"
#include "server/addon/records.hpp"

namespace quarn::server::addon {

inline constexpr std::size_t kMaxManifestEntry = std::size_t{1} << 20;
inline constexpr std::size_t kMaxSourceEntry = std::size_t{16} << 20;

struct AddonPackage {
    AddonManifest manifest;
    std::string source;
};

// The package's manifest and source, or the reason it is refused. The manifest id need not equal the
// file stems here.
expected<AddonPackage, std::string> parse_addon_zip(std::span<const std::uint8_t> bytes);

// A file name's stem as the package rules see it: without its last extension; a name that starts with
// its only dot (".js") is all stem. Nothing for an empty name.
std::optional<std::string> file_stem(std::string_view name);

}  // namespace quarn::server::addon
